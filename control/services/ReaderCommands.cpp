// SPDX-License-Identifier: MIT
// The reader's one-byte commands: three queries that return the reply line
// and two signals that only make the reader act.
#include "control/link/Codec.h"
#include "control/link/ScopeExit.h"
#include "control/link/ucTKR740.h"

namespace tkr740 {

namespace {

constexpr uint8_t kCmdModuleName = 'N';
constexpr uint8_t kCmdVersion = 'V';
constexpr uint8_t kCmdRequest = 'R';
constexpr uint8_t kCmdAlarm = 'A';
constexpr uint8_t kCmdBeep = 'B';
constexpr int32_t kReplyWaitMs = 1000;
constexpr int32_t kSignalQuietMs = 250;

} // namespace

std::string ucTKR740::Query(uint8_t bCMD)
{
    m_bTimeout = false;
    // Another exchange is running (we are inside its wait): its line is not ours.
    if (m_bCmdBusy)
        return {};
    // Cleared on every way out, a write error included: a flag left set
    // would refuse every later query and scan.
    m_bCmdBusy = true;
    ScopeExit busy([this] { m_bCmdBusy = false; });
    ResetReceive();
    if (!SendByte(bCMD))
        return {};
    return WaitReply(kReplyWaitMs);
}

void ucTKR740::Signal(uint8_t bCMD)
{
    SendByte(bCMD);
    // Whatever the reader says back goes through the receive engine as usual.
    WaitQuiet(kSignalQuietMs);
}

std::string ucTKR740::GetModuleName()
{
    m_bTimeout = false;
    // A scan already asked this reader: hand its answer out once.
    if (m_bFound && !m_szModuleName.empty()) {
        std::string szName;
        szName.swap(m_szModuleName);
        m_bFound = false;
        return szName;
    }
    return Query(kCmdModuleName);
}

std::string ucTKR740::GetVersion()
{
    return Query(kCmdVersion);
}

std::string ucTKR740::Request()
{
    return codec::DecodeLine(Query(kCmdRequest));
}

void ucTKR740::Alarm()
{
    Signal(kCmdAlarm);
}

void ucTKR740::Beep()
{
    Signal(kCmdBeep);
}

bool ucTKR740::Escape() const
{
    return m_bEscape;
}

} // namespace tkr740
