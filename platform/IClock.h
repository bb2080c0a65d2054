// SPDX-License-Identifier: MIT
#pragma once
#include <cstdint>

#include <tkr740/Export.h>

namespace tkr740 {

// Millisecond tick and the plain pause. Sleep pumps nothing: no timer,
// notification or handler runs while it lasts.
class TKR740_EXPORT IClock {
public:
    virtual ~IClock() = default;
    virtual uint32_t GetTickCount() = 0; // milliseconds, wraps at 2^32
    virtual void Sleep(uint32_t ms) = 0;
};

} // namespace tkr740
