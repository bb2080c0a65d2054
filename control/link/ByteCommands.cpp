#include <cstdlib>

#include "ScopeExit.h"
#include "platform/IPlatform.h"
#include "ucTKR740.h"

namespace tkr740 {

namespace {

// Milliseconds between two tick readings; a wrap of the 32-bit tick counts
// as the short step it is.
int64_t Elapsed(uint32_t tNow, uint32_t tLast)
{
    return std::llabs(static_cast<int64_t>(static_cast<int32_t>(tNow - tLast)));
}

} // namespace

bool ucTKR740::SendByte(uint8_t bCMD)
{
    const uint8_t abyCmd[1] = {bCMD};
    if (!MSComm->PortOpen())
        return false;
    MSComm->Output(abyCmd, 1);
    return true;
}

std::string ucTKR740::WaitReply(int32_t lTimeout)
{
    IClock& clock = m_platform.Clock();
    std::string szResult;
    uint32_t tLast = clock.GetTickCount();

    ++m_nBusy;
    ScopeExit busy([this] { --m_nBusy; }); // the count must fall again even if the pump throws
    m_bCancel = false;
    m_bRxEvent = false;
    m_bTimeout = true;
    int64_t remaining = lTimeout;

    for (;;) {
        if (remaining > 1)
            clock.Sleep(1);
        m_platform.Pump().DoEvents();
        if (m_bRxDone) {
            if (!m_bRxChkSum || m_bRxChkOK) {
                szResult = GetRxString();
                m_bSkipLF = false;
                m_lRxLen = 0;
            }
            m_bTimeout = false;
            break;
        }
        if (m_bRxEvent) {
            m_bRxEvent = false;
            remaining = lTimeout;
        } else {
            remaining -= Elapsed(clock.GetTickCount(), tLast);
        }
        tLast = clock.GetTickCount();
        if (remaining <= 0 || m_bCancel || m_bShutdown)
            break;
    }
    return szResult;
}

void ucTKR740::WaitQuiet(int32_t lTime)
{
    IClock& clock = m_platform.Clock();
    uint32_t tLast = clock.GetTickCount();
    m_bRxEvent = false;
    int64_t remaining = lTime;
    do {
        if (remaining > 1)
            clock.Sleep(1);
        m_platform.Pump().DoEvents();
        const uint32_t tNow = clock.GetTickCount();
        if (m_bRxEvent) {
            m_bRxEvent = false;
            remaining = lTime;
        } else {
            remaining -= Elapsed(tNow, tLast);
        }
        tLast = tNow;
    } while (remaining > 0 && !m_bShutdown);
}

} // namespace tkr740
