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
    if (m_bInPoll)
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
    while (!m_colEvents.empty()) {
        // A copy: handlers may append to the queue while this item is in use.
        const EventItem item = m_colEvents.front();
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

void ucTKR740::HandleArrival(const std::string& szPort)
{
    // Let the new device settle before speaking to it.
    WaitQuiet(kArrivalQuietMs);
    std::string szName;
    try {
        PortOpen(false);
        CommPort(ArrivedPortNumber(szPort));
        PortOpen(true);
        szName = GetModuleName();
    } catch (const CommError&) {
        // The device went away under the query: the arrival is dropped like
        // one where nothing answers.
        szName.clear();
    }
    if (szName.find("TKR740") != std::string::npos) {
        if (OnPort)
            OnPort(szPort, "Insert");
        return;
    }
    PortOpen(false);
}

} // namespace tkr740
