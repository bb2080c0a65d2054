// SPDX-License-Identifier: MIT
// The event poller: raises the queued notifications to the host, oldest
// first, and takes up a port that arrived while none was open.
#include <algorithm>
#include <string_view>

#include "control/link/Codec.h"
#include "control/link/ScopeExit.h"
#include "control/link/ucTKR740.h"
#include "platform/IPlatform.h"

namespace tkr740 {

namespace {

const std::string& Value(const EventItem& item, std::size_t i)
{
    static const std::string kEmpty;
    return i < item.aValues.size() ? item.aValues[i] : kEmpty;
}

// The number written after "COM" in a queued port name. Out-of-range values
// are pinned to the edges of the property's range, where the component
// refuses them and CommPort reports it.
int16_t ArrivedPortNumber(const std::string& szPort)
{
    if (szPort.size() < 3)
        return 0;
    const int32_t n = codec::RoundHalfEven(codec::LeadingNumber(std::string_view(szPort).substr(3)));
    return static_cast<int16_t>(std::clamp<int32_t>(n, INT16_MIN, INT16_MAX));
}

constexpr int32_t kArrivalQuietMs = 4000;

} // namespace

void ucTKR740::TimerEvent_Timer()
{
    // A tick from inside a handler's wait: the running pass owns the front
    // item; a second pass would raise it again.
    if (m_bInPoll || m_bShutdown)
        return;
    if (MSComm->RThreshold() != 1)
        return;
    if (m_colEvents.empty()) {
        TimerEvent->Enabled(false);
        return;
    }
    m_bInPoll = true;
    ScopeExit inPoll([this] { m_bInPoll = false; });
    // Handlers and the waits inside them may queue more; those are handled
    // in this same pass.
    while (!m_colEvents.empty() && !m_bShutdown) {
        // A copy: handlers may append to the queue while this item is in use.
        const EventItem item = m_colEvents.front();
        // A take-up switches the port: never under a running command, whose
        // wait this tick may be nested in. It and the items behind it wait
        // for a later tick.
        if (item.nCode == 4 && Value(item, 1) == "Insert" && m_bCmdBusy)
            return;
        // Dropped once handled, also when a handler threw: an item left in
        // place would fail again on every later tick.
        ScopeExit pop([this] {
            if (!m_colEvents.empty())
                m_colEvents.pop_front();
        });
        switch (item.nCode) {
        case 1:
            if (OnCard)
                OnCard(Value(item, 0));
            break;
        case 2:
            if (OnCardRemove)
                OnCardRemove();
            break;
        case 3:
            if (OnKeyPress)
                OnKeyPress();
            break;
        case 4:
            if (Value(item, 1) == "Insert")
                HandleArrival(Value(item, 0));
            else if (OnPort)
                OnPort(Value(item, 0), Value(item, 1));
            break;
        default:
            break;
        }
    }
}

bool ucTKR740::PortListed(int16_t nPort)
{
    const std::vector<PortEntry> ports = m_platform.PortList().Ports();
    return std::any_of(ports.begin(), ports.end(), [nPort](const PortEntry& e) { return e.nNumber == nPort; });
}

// Whether an arrival of szPort waits in the queue to be taken up; bErase
// takes it out. The front item is left alone while a pass is handling it.
bool ucTKR740::PendingArrival(const std::string& szPort, bool bErase)
{
    const auto first = m_colEvents.begin() + (m_bInPoll && !m_colEvents.empty() ? 1 : 0);
    const auto it = std::find_if(first, m_colEvents.end(),
        [&](const EventItem& e) { return e.nCode == 4 && Value(e, 0) == szPort && Value(e, 1) == "Insert"; });
    if (it == m_colEvents.end())
        return false;
    if (bErase)
        m_colEvents.erase(it);
    return true;
}

void ucTKR740::HandleArrival(const std::string& szPort)
{
    const int16_t nPort = ArrivedPortNumber(szPort);
    // Gone again before its turn, its removal not yet noticed: nothing to
    // wait for.
    if (!PortListed(nPort))
        return;
    // Let the new device settle before speaking to it. A removal or a new
    // arrival of the same port during the wait is folded into this take-up.
    m_nTakeUpPort = nPort;
    m_bTakeUpGone = false;
    {
        ScopeExit takeUp([this] { m_nTakeUpPort = 0; });
        WaitQuiet(kArrivalQuietMs);
    }
    if (m_bShutdown || m_bTakeUpGone || !PortListed(nPort))
        return;
    std::string szName;
    try {
        PortOpen(false);
        CommPort(nPort);
        PortOpen(true);
        szName = GetModuleName();
    } catch (const CommError&) {
        // The device went away under the query: the arrival is dropped like
        // one where nothing answers.
        szName.clear();
    }
    if (m_bShutdown)
        return;
    if (szName.find("TKR740") != std::string::npos) {
        if (OnPort)
            OnPort(szPort, "Insert");
        return;
    }
    PortOpen(false);
}

} // namespace tkr740
