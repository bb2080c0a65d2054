// SPDX-License-Identifier: MIT
#include "LinuxLineRate.h"

#include "LineTermios.h"

namespace tkr740::linux_platform {

LinuxLineRate::LinuxLineRate(const CommRegistry& registry, std::shared_ptr<const SysCalls> sys)
    : m_registry(registry)
    , m_sys(sys ? std::move(sys) : RealSysCalls())
{
}

bool LinuxLineRate::GetCommState(int32_t hCom, DCB& dcb)
{
    if (!m_registry.IsLine(hCom))
        return false;
    uint32_t lBaud = 0;
    if (ReadLineRate(*m_sys, hCom, lBaud) != 0)
        return false;
    dcb.BaudRate = lBaud;
    return true;
}

bool LinuxLineRate::SetCommState(int32_t hCom, const DCB& dcb)
{
    if (!m_registry.IsLine(hCom))
        return false;
    return WriteLineRate(*m_sys, hCom, dcb.BaudRate) == 0;
}

} // namespace tkr740::linux_platform
