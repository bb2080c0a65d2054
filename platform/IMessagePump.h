#pragma once

#include <tkr740/Export.h>

namespace tkr740 {

// Runs what is pending (timer ticks, port and device notifications, the
// host's own events), then returns. May be called from inside a handler.
class TKR740_EXPORT IMessagePump {
public:
    virtual ~IMessagePump() = default;
    virtual void DoEvents() = 0;
};

} // namespace tkr740
