// SPDX-License-Identifier: MIT
#pragma once
#include <cstdint>

#include <tkr740/Export.h>

namespace tkr740 {

// The part of a line's configuration the control uses.
struct DCB {
    uint32_t BaudRate = 0;
};

// Rate of an open line, by its system handle (IMSComm::CommID).
// Both return false when the handle is not an open line or the system
// refuses; the line is then unchanged.
class TKR740_EXPORT ILineRate {
public:
    virtual ~ILineRate() = default;
    virtual bool GetCommState(int32_t hCom, DCB& dcb) = 0;
    virtual bool SetCommState(int32_t hCom, const DCB& dcb) = 0;
};

} // namespace tkr740
