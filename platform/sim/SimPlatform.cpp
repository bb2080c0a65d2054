// SPDX-License-Identifier: MIT
#include "SimPlatform.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>
#include <utility>

#include "SimComm.h"
#include "SimPlatformImpl.h"
#include "SimTimer.h"
#include "platform/PortName.h"

namespace tkr740::sim {

namespace {

// The number after the first "COM" (any case); 0 when there is none.
int16_t NumberOfName(const std::string& name)
{
    // Only the first "COM", in any case, counts: "ttyCOM12" gives 12, "COMx COM3" gives 0 because
    // no digit follows the first match, and "COM40000" gives 0 because it passes 32767.
    for (std::size_t i = 0; i + 3 <= name.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(name[i])) == 'C'
            && std::toupper(static_cast<unsigned char>(name[i + 1])) == 'O'
            && std::toupper(static_cast<unsigned char>(name[i + 2])) == 'M') {
            int n = 0;
            for (std::size_t j = i + 3; j < name.size() && std::isdigit(static_cast<unsigned char>(name[j])); ++j) {
                n = n * 10 + (name[j] - '0');
                // Checking inside the loop stops n before it can overflow, however many digits
                // follow.
                if (n > 32767)
                    return 0;
            }
            return static_cast<int16_t>(n);
        }
    }
    return 0;
}

} // namespace

class SimSysInfo : public ISysInfo {
public:
    // Registering lets Notify's deliveries find this object; the destructor removes it, so a
    // SysInfo destroyed before its turn is skipped.
    explicit SimSysInfo(SimPlatform& p)
        : m_plat(p)
        , m_id(p.m_impl->nextId++)
    {
        p.m_impl->sysInfos[m_id] = this;
    }
    ~SimSysInfo() override { m_plat.m_impl->sysInfos.erase(m_id); }

    SimPlatform& m_plat;
    uint64_t m_id;
};

// ---------------------------------------------------------------------------

SimComm* SimPlatform::Impl::CommByHandle(int32_t hCom) const
{
    // Only an open component whose device is still present matches, so after LoseDevice or Close
    // both line-rate calls fail for that handle.
    for (const auto& [id, c] : comms)
        if (c->PortOpen() && c->Device() != nullptr && c->Handle() == hCom)
            return c;
    return nullptr;
}

bool SimPlatform::Impl::LineRate::GetCommState(int32_t hCom, DCB& dcb)
{
    SimComm* c = plat.m_impl->CommByHandle(hCom);
    if (c == nullptr)
        return false;
    // Only BaudRate is filled in; the other DCB fields keep what the caller passed.
    dcb.BaudRate = c->Device()->m_baud;
    return true;
}

bool SimPlatform::Impl::LineRate::SetCommState(int32_t hCom, const DCB& dcb)
{
    SimComm* c = plat.m_impl->CommByHandle(hCom);
    // A zero baud rate is refused and leaves the device's rate unchanged.
    if (c == nullptr || dcb.BaudRate == 0)
        return false;
    c->Device()->m_baud = dcb.BaudRate;
    return true;
}

std::vector<PortEntry> SimPlatform::Impl::PortList::Ports()
{
    std::vector<PortEntry> out;
    // Every listed name appears, with or without a device; the device string is the name prefixed,
    // e.g. "COM3" gives "sim:COM3".
    for (const auto& l : plat.m_impl->listed) {
        PortEntry e;
        e.szName = l.szName;
        e.nNumber = l.nNumber;
        e.szDevice = "sim:" + l.szName;
        out.push_back(std::move(e));
    }
    return out;
}

// ---------------------------------------------------------------------------

SimPlatform::SimPlatform(uint32_t startTick)
    : m_impl(std::make_unique<Impl>(*this))
    , m_startTick(startTick)
{
}

SimPlatform::~SimPlatform() = default;

IClock& SimPlatform::Clock()
{
    return m_impl->clock;
}
IMessagePump& SimPlatform::Pump()
{
    return m_impl->pump;
}
ILineRate& SimPlatform::LineRate()
{
    return m_impl->lineRate;
}
IPortList& SimPlatform::PortList()
{
    return m_impl->portList;
}

std::unique_ptr<ITimer> SimPlatform::CreateTimer()
{
    return std::make_unique<SimTimer>(*this);
}
std::unique_ptr<IMSComm> SimPlatform::CreateComm()
{
    return std::make_unique<SimComm>(*this);
}
std::unique_ptr<ISysInfo> SimPlatform::CreateSysInfo()
{
    return std::make_unique<SimSysInfo>(*this);
}

std::optional<OpenFailure> SimPlatform::LastOpenFailure(int16_t nPort) const
{
    auto it = m_impl->openFailures.find(nPort);
    if (it == m_impl->openFailures.end())
        return std::nullopt;
    return it->second;
}

uint32_t SimPlatform::Tick() const
{
    // Both terms wrap as 32-bit values; with the default start of 1000, at virtual time 500 the
    // tick is 1500.
    return m_startTick + static_cast<uint32_t>(m_now);
}

SimSerialDevice& SimPlatform::AddPort(int16_t nPort, const std::string& szName)
{
    SimSerialDevice& dev = Device(nPort);
    // Adding a port already listed replaces its name instead of adding a second entry.
    std::string name = szName.empty() ? ComName(nPort) : szName;
    auto& listed = m_impl->listed;
    auto it = std::find_if(listed.begin(), listed.end(), [&](const Impl::Listed& l) { return l.nNumber == nPort; });
    if (it != listed.end())
        it->szName = name;
    else
        listed.push_back({name, nPort});
    return dev;
}

SimSerialDevice& SimPlatform::Device(int16_t nPort)
{
    // operator[] makes an empty slot that is filled once; later calls return the same device, so
    // references stay valid while the platform lives.
    auto& slot = m_impl->devices[nPort];
    if (!slot) {
        slot = std::make_unique<SimSerialDevice>();
        slot->m_platform = this;
    }
    return *slot;
}

void SimPlatform::RemoveFromList(int16_t nPort)
{
    auto& listed = m_impl->listed;
    // Only the listing goes; the device stays, so the port can still be opened.
    listed.erase(
        std::remove_if(listed.begin(), listed.end(), [&](const Impl::Listed& l) { return l.nNumber == nPort; }),
        listed.end());
}

void SimPlatform::SetPortList(std::vector<std::string> aNames)
{
    m_impl->listed.clear();
    for (auto& n : aNames) {
        // An entry whose name has no COM number is listed with number 0.
        int16_t num = NumberOfName(n);
        m_impl->listed.push_back({std::move(n), num});
    }
}

void SimPlatform::Arrive(const std::string& szDevName, int32_t lDevType)
{
    Notify(true, lDevType, szDevName);
}

void SimPlatform::Remove(const std::string& szDevName, int32_t lDevType)
{
    Notify(false, lDevType, szDevName);
}

void SimPlatform::Notify(bool bArrival, int32_t lDevType, const std::string& szName)
{
    // Scheduled at the current instant, so delivery waits for the next pump rather than happening
    // during this call.
    m_impl->scheduler.Schedule(m_now, [this, bArrival, lDevType, szName] {
        // To every SysInfo alive now that is still alive when its turn comes.
        std::vector<uint64_t> ids;
        // The ids are collected first so handlers may create or destroy SysInfos during delivery:
        // new ones are not told, destroyed ones are skipped.
        for (const auto& [id, s] : m_impl->sysInfos)
            ids.push_back(id);
        for (uint64_t id : ids) {
            auto it = m_impl->sysInfos.find(id);
            if (it == m_impl->sysInfos.end())
                continue;
            // The handler is copied so it survives if running it destroys its SysInfo.
            ISysInfo::Handler h = bArrival ? it->second->DeviceArrival : it->second->DeviceRemoveComplete;
            // Each handler gets its own Dispatch, so one that throws does not stop delivery to the
            // rest.
            if (h)
                Dispatch([&] { h(lDevType, 0, szName, 0); });
        }
    });
}

void SimPlatform::Post(uint32_t atMs, std::function<void()> fn)
{
    // Wrapping in Dispatch records anything the action throws instead of letting it escape the
    // pump.
    m_impl->scheduler.Schedule(atMs, [this, fn = std::move(fn)] { Dispatch(fn); });
}

void SimPlatform::SetTimerReentry(bool bReentry)
{
    m_impl->timerReentry = bReentry;
}

const std::vector<std::string>& SimPlatform::UnhandledErrors() const
{
    return m_impl->unhandled;
}

void SimPlatform::Advance(uint32_t ms)
{
    // Moves time without pumping: nothing due runs until the next DoEvents.
    m_now += ms;
}

void SimPlatform::RunFor(uint32_t ms)
{
    // RunFor(3) pumps at now, now+1, now+2 and finally now+3: four pumps, three milliseconds.
    for (uint32_t i = 0; i < ms; ++i) {
        DoEvents();
        m_now += 1;
    }
    DoEvents();
}

bool SimPlatform::RunUntil(const std::function<bool()>& pred, uint32_t maxMs)
{
    // pred is tested before any pump; RunUntil(pred, 0) then pumps once and returns false if pred
    // still fails, and RunUntil(pred, 2) pumps at most three times over 2 ms.
    if (pred())
        return true;
    for (uint32_t i = 0;; ++i) {
        DoEvents();
        if (pred())
            return true;
        if (i >= maxMs)
            return false;
        m_now += 1;
    }
}

void SimPlatform::Dispatch(const std::function<void()>& fn)
{
    // Nothing can catch an error thrown out of an event loop's handler; the
    // host hears of it and the loop goes on.
    std::string what;
    try {
        fn();
        return;
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
        what = "unknown exception";
    }
    // Every error is recorded, whether or not a handler also hears of it.
    m_impl->unhandled.push_back(what);
    if (OnUnhandledError)
        OnUnhandledError(what);
    else
        std::fprintf(stderr, "unhandled error in an event handler: %s\n", what.c_str());
}

// ---------------------------------------------------------------------------
// The pump

void SimPlatform::DoEvents()
{
    // Order matters: bytes reach the input buffers before any timer of this pump runs.
    ++m_pumps;
    AdvanceIfSpinning();
    DeliverArrivedBytes();
    RunDueItems();
}

void SimPlatform::WaitEvents(uint32_t nMaxWaitMs)
{
    if (nMaxWaitMs > 0) {
        // Time jumps to the earlier of the next due item and the deadline and never moves back: at
        // 100 with a 50 ms wait, an item due at 120 gives 120, nothing due gives 150.
        const uint64_t deadline = m_now + nMaxWaitMs;
        const uint64_t next = NextDue().value_or(deadline);
        if (next > m_now)
            m_now = std::min(next, deadline);
    }
    DoEvents();
}

void SimPlatform::AdvanceIfSpinning()
{
    // m_spinAt starts at UINT64_MAX, so the first pump always resets; after that, with the default
    // of 100, the 100th further pump at one instant moves time 1 ms.
    if (m_now != m_spinAt) {
        m_spinAt = m_now;
        m_spinCount = 0;
    } else if (m_spinPumpsPerMs > 0 && ++m_spinCount >= m_spinPumpsPerMs) {
        // The new instant counts as already seen, so counting restarts from zero there.
        m_spinAt = ++m_now;
        m_spinCount = 0;
    }
}

// Like a descriptor watch before the timers of a real event loop: what has
// arrived is in the input buffers before any timer of this pump runs, and
// each port raises one notification for all of it.
void SimPlatform::DeliverArrivedBytes()
{
    std::vector<uint64_t> received;
    for (auto& [n, dev] : m_impl->devices) {
        SimComm* comm = dev->m_comm;
        // Bytes on a device nobody holds are taken with a null buffer and so are discarded; only
        // components that received something are noted.
        if (dev->TakeArrived(comm ? &comm->InBuffer() : nullptr) > 0 && comm)
            received.push_back(comm->Id());
    }
    for (uint64_t id : received) {
        // Looked up again by id because an earlier OnComm handler may have destroyed this
        // component.
        auto it = m_impl->comms.find(id);
        if (it == m_impl->comms.end())
            continue;
        SimComm* c = it->second;
        // Skipped if an earlier handler closed the port or already read the buffer.
        if (!c->PortOpen() || c->InBuffer().empty())
            continue;
        c->NoteReceived();
        if (c->OnComm) {
            auto handler = c->OnComm; // the handler may destroy the component
            Dispatch(handler);
        }
    }
}

// Timers, notifications and posted actions due when the pump started, in
// the scheduler's order; what they schedule waits for the next pump.
void SimPlatform::RunDueItems()
{
    SimScheduler& scheduler = m_impl->scheduler;
    // Now is captured once, so a handler that moves virtual time forward does not make more items
    // due in this same pump.
    const uint64_t now = m_now;
    const uint64_t mark = scheduler.Mark();
    while (auto action = scheduler.TakeDue(now, mark))
        (*action)();
}

std::optional<uint64_t> SimPlatform::NextDue() const
{
    std::optional<uint64_t> next = m_impl->scheduler.NextDue();
    for (const auto& [n, dev] : m_impl->devices) {
        if (dev->m_comm == nullptr)
            continue; // nobody listens: nothing to wake for
        // The earliest of the next scheduled item and any pending arrival on a device that has a
        // listener.
        if (auto at = dev->NextArrival(); at && (!next || *at < *next))
            next = at;
    }
    return next;
}

} // namespace tkr740::sim
