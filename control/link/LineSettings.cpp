// SPDX-License-Identifier: MIT
#include <limits>

#include "Codec.h"
#include "platform/IPlatform.h"
#include "ucTKR740.h"

namespace tkr740 {

int32_t ucTKR740::GetBaudRate(int32_t hCom) const
{
    DCB dcb{};
    // A failed state read gives 0, and a rate above INT32_MAX is clamped to INT32_MAX rather than
    // wrapping negative.
    if (!m_platform.LineRate().GetCommState(hCom, dcb))
        return 0;
    if (dcb.BaudRate > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(dcb.BaudRate);
}

bool ucTKR740::SetBaudRate(int32_t hCom, int32_t lBaud)
{
    // Reads the current state first, so only the rate changes. A rate outside the accepted list,
    // including any negative one, is refused before anything is written.
    DCB dcb{};
    if (!m_platform.LineRate().GetCommState(hCom, dcb))
        return false;
    if (!codec::IsAcceptedRate(lBaud))
        return false;
    dcb.BaudRate = static_cast<uint32_t>(lBaud);
    return m_platform.LineRate().SetCommState(hCom, dcb);
}

} // namespace tkr740
