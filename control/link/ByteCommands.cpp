// SPDX-License-Identifier: MIT
#include <algorithm>
#include <cstdlib>
#include <utility>

#include "ScopeExit.h"
#include "platform/IPlatform.h"
#include "ucTKR740.h"

namespace tkr740 {

namespace {

// Every received byte restarts a wait's time-out, so a device that streams
// without ever ending a line would hold a wait for as long as it streams. A
// wait therefore ends, as a time-out, once this many times its time-out has
// passed since it began, bytes or not.
constexpr int64_t kWaitBoundFactor = 10;

// Milliseconds between two tick readings; a wrap of the 32-bit tick counts
// as the short step it is.
int64_t Elapsed(uint32_t tNow, uint32_t tLast)
{
    return std::llabs(static_cast<int64_t>(static_cast<int32_t>(tNow - tLast)));
}

// The time of one wait, read from the millisecond tick: what is left of its
// time-out, which a received byte starts again, and what is left of its
// bound, which nothing starts again.
class WaitTime {
public:
    WaitTime(IClock& clock, int32_t lTime)
        : m_clock(clock)
        , m_tLast(clock.GetTickCount())
        , m_time(lTime)
        , m_remaining(lTime)
        , m_boundLeft(kWaitBoundFactor * std::max<int64_t>(lTime, 0))
    {
    }

    // How long the pump may block before the wait looks again. In its last
    // millisecond the wait pumps without blocking, until the tick moves on.
    uint32_t BlockMs() const
    {
        if (m_remaining <= 1)
            return 0;
        return static_cast<uint32_t>(std::min(m_remaining, m_boundLeft));
    }

    // Counts the time since the last look; bReceived starts the time-out again.
    void Look(bool bReceived)
    {
        const uint32_t tNow = m_clock.GetTickCount();
        const int64_t elapsed = Elapsed(tNow, m_tLast);
        m_tLast = tNow;
        m_boundLeft -= elapsed;
        m_remaining = bReceived ? m_time : m_remaining - elapsed;
    }

    bool Over() const { return m_remaining <= 0 || m_boundLeft <= 0; }

private:
    IClock& m_clock;
    uint32_t m_tLast;
    int64_t m_time;
    int64_t m_remaining;
    int64_t m_boundLeft;
};

} // namespace

bool ucTKR740::SendByte(uint8_t bCMD)
{
    const uint8_t abyCmd[1] = {bCMD};
    if (!MSComm->PortOpen())
        return false;
    MSComm->Output(abyCmd, 1);
    return true;
}

// The waits block in the event loop until something happens (a byte, a
// timer tick, a host event) or their time is up, and look at their state
// after each wake-up; the handlers that run meanwhile may call the control.
std::string ucTKR740::WaitReply(int32_t lTimeout)
{
    std::string szResult;
    ++m_nBusy;
    ScopeExit busy([this] { --m_nBusy; }); // the count must fall again even if the pump throws
    m_bCancel = false;
    m_bRxEvent = false;
    m_bTimeout = true;
    WaitTime time(m_platform.Clock(), lTimeout);

    for (;;) {
        m_platform.Pump().WaitEvents(time.BlockMs());
        if (m_bRxDone) {
            if (!m_bRxChkSum || m_bRxChkOK) {
                szResult = GetRxString();
                m_bSkipLF = false;
                m_lRxLen = 0;
            }
            m_bTimeout = false;
            break;
        }
        time.Look(std::exchange(m_bRxEvent, false));
        if (time.Over() || m_bCancel || m_bShutdown)
            break;
    }
    return szResult;
}

void ucTKR740::WaitQuiet(int32_t lTime)
{
    m_bRxEvent = false;
    WaitTime time(m_platform.Clock(), lTime);
    // Also one started after a shutdown (a beep asked for on the way out) ends at once.
    while (!m_bShutdown) {
        m_platform.Pump().WaitEvents(time.BlockMs());
        time.Look(std::exchange(m_bRxEvent, false));
        if (time.Over())
            break;
    }
}

} // namespace tkr740
