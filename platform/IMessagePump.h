// SPDX-License-Identifier: MIT
#pragma once
#include <cstdint>

#include <tkr740/Export.h>

namespace tkr740 {

// Runs what is pending (timer ticks, port and device notifications, the
// host's own events), then returns. May be called from inside a handler.
class TKR740_EXPORT IMessagePump {
public:
    virtual ~IMessagePump() = default;
    virtual void DoEvents() = 0;
    // Blocks until something is pending (a port or device notification, a due
    // timer, a host event) or nMaxWaitMs has passed, then runs what is
    // pending as DoEvents does. nMaxWaitMs 0 is DoEvents.
    virtual void WaitEvents(uint32_t nMaxWaitMs) = 0;
};

} // namespace tkr740
