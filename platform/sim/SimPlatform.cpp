#include "SimPlatform.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <utility>

#include "../SettingsText.h"

namespace tkr740::sim {

namespace {

// Ten bits per byte (start, eight data, stop) at the line's rate.
double ByteMs(uint32_t baud)
{
    return baud == 0 ? 10000.0 / 9600.0 : 10000.0 / static_cast<double>(baud);
}

// The number after the first "COM" (any case); 0 when there is none.
int16_t NumberOfName(const std::string& name)
{
    for (std::size_t i = 0; i + 3 <= name.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(name[i])) == 'C'
            && std::toupper(static_cast<unsigned char>(name[i + 1])) == 'O'
            && std::toupper(static_cast<unsigned char>(name[i + 2])) == 'M') {
            int n = 0;
            for (std::size_t j = i + 3; j < name.size() && std::isdigit(static_cast<unsigned char>(name[j])); ++j) {
                n = n * 10 + (name[j] - '0');
                if (n > 32767)
                    return 0;
            }
            return static_cast<int16_t>(n);
        }
    }
    return 0;
}

} // namespace

class SimTimer;
class SimComm;
class SimSysInfo;

struct SimPlatform::Impl {
    explicit Impl(SimPlatform& p)
        : clock(p)
        , pump(p)
        , lineRate(p)
        , portList(p)
    {
    }

    struct Clock : IClock {
        explicit Clock(SimPlatform& p)
            : plat(p)
        {
        }
        uint32_t GetTickCount() override { return plat.Tick(); }
        void Sleep(uint32_t ms) override
        {
            plat.m_now += ms;
            plat.m_sleptMs += ms;
        }
        SimPlatform& plat;
    };
    struct Pump : IMessagePump {
        explicit Pump(SimPlatform& p)
            : plat(p)
        {
        }
        void DoEvents() override { plat.DoEvents(); }
        SimPlatform& plat;
    };
    struct LineRate : ILineRate {
        explicit LineRate(SimPlatform& p)
            : plat(p)
        {
        }
        bool GetCommState(int32_t hCom, DCB& dcb) override;
        bool SetCommState(int32_t hCom, const DCB& dcb) override;
        SimPlatform& plat;
    };
    struct PortList : IPortList {
        explicit PortList(SimPlatform& p)
            : plat(p)
        {
        }
        std::vector<PortEntry> Ports() override;
        SimPlatform& plat;
    };
    struct Notification {
        bool bArrival;
        int32_t lDevType;
        std::string szName;
    };
    struct Posted {
        uint64_t at;
        uint64_t seq;
        std::function<void()> fn;
    };
    struct Listed {
        std::string szName;
        int16_t nNumber;
    };

    Clock clock;
    Pump pump;
    LineRate lineRate;
    PortList portList;

    // Live components by id; handlers may destroy them, so every dispatch
    // looks its target up again.
    uint64_t nextId = 1;
    std::map<uint64_t, SimTimer*> timers;
    std::map<uint64_t, SimComm*> comms;
    std::map<uint64_t, SimSysInfo*> sysInfos;

    std::map<int16_t, std::unique_ptr<SimSerialDevice>> devices;
    std::vector<Listed> listed;
    std::vector<Notification> notifications;
    std::vector<Posted> posted;
    uint64_t postSeq = 0;
    std::map<int16_t, OpenFailure> openFailures;
    int32_t nextHandle = 1000;
    bool timerReentry = false;
    std::vector<std::string> unhandled;

    SimComm* CommByHandle(int32_t hCom);
};

// ---------------------------------------------------------------------------

class SimTimer : public ITimer {
public:
    explicit SimTimer(SimPlatform& p)
        : m_plat(p)
        , m_id(p.m_impl->nextId++)
    {
        p.m_impl->timers[m_id] = this;
    }
    ~SimTimer() override { m_plat.m_impl->timers.erase(m_id); }

    void Interval(uint32_t ms) override
    {
        m_interval = ms;
        if (m_enabled)
            m_due = m_plat.m_now + m_interval;
    }
    uint32_t Interval() const override { return m_interval; }
    void Enabled(bool bEnabled) override
    {
        // Enabling a running timer keeps its due time: a stream of enables
        // (one per received chunk) must not postpone the tick for ever.
        if (bEnabled && !m_enabled)
            m_due = m_plat.m_now + m_interval;
        m_enabled = bEnabled;
    }
    bool Enabled() const override { return m_enabled; }

    SimPlatform& m_plat;
    uint64_t m_id;
    uint32_t m_interval = 0;
    bool m_enabled = false;
    uint64_t m_due = 0;
    int m_running = 0;
};

class SimSysInfo : public ISysInfo {
public:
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

class SimComm : public IMSComm {
public:
    explicit SimComm(SimPlatform& p)
        : m_plat(p)
        , m_id(p.m_impl->nextId++)
    {
        p.m_impl->comms[m_id] = this;
    }
    ~SimComm() override
    {
        Close();
        m_plat.m_impl->comms.erase(m_id);
    }

    bool PortOpen() const override { return m_open; }
    void PortOpen(bool bOpen) override
    {
        if (!bOpen) {
            Close();
            return;
        }
        if (m_open)
            throw CommError(CommErrc::PortAlreadyOpen);
        auto& impl = *m_plat.m_impl;
        std::string device = "sim:COM" + std::to_string(m_port);
        auto fail = [&](CommErrc code, int err, const char* reason) {
            impl.openFailures[m_port] = OpenFailure{m_port, device, err, reason};
            throw CommError(code, reason);
        };
        auto it = impl.devices.find(m_port);
        if (it == impl.devices.end() || !it->second->m_present)
            fail(CommErrc::PortNotFound, ENOENT, "no such device");
        SimSerialDevice& dev = *it->second;
        if (dev.m_refuseErrno == EBUSY)
            fail(CommErrc::PortBusy, EBUSY, "device or resource busy");
        if (dev.m_refuseErrno == EACCES)
            fail(CommErrc::PermissionDenied, EACCES, "permission denied");
        if (dev.m_refuseErrno != 0)
            fail(CommErrc::OpenFailed, dev.m_refuseErrno, "open refused");
        if (dev.m_comm != nullptr)
            fail(CommErrc::PortBusy, EBUSY, "held by another port component");
        auto ls = ParseSettings(m_settings);
        if (!ls)
            fail(CommErrc::InvalidSettings, 0, "settings text refused");
        impl.openFailures.erase(m_port);

        m_plat.DropDue(dev); // what came while nobody listened is gone
        dev.m_comm = this;
        dev.m_open = true;
        dev.m_baud = ls->lBaud;
        dev.m_settings = m_settings;
        dev.m_dtr = m_dtr;
        dev.m_rts = m_rts;
        ++dev.m_openCount;
        m_device = &dev;
        m_open = true;
        m_handle = impl.nextHandle++;
        m_in.clear();
    }

    int16_t CommPort() const override { return m_port; }
    void CommPort(int16_t nPort) override
    {
        if (nPort < 1 || nPort > 255)
            throw CommError(CommErrc::InvalidPortNumber);
        if (m_open)
            throw CommError(CommErrc::PortAlreadyOpen);
        m_port = nPort;
    }

    std::string Settings() const override { return m_settings; }
    void Settings(const std::string& szSettings) override
    {
        auto ls = ParseSettings(szSettings);
        if (!ls)
            throw CommError(CommErrc::InvalidSettings);
        m_settings = szSettings;
        if (m_device) { // an open line takes the new settings at once
            m_device->m_baud = ls->lBaud;
            m_device->m_settings = szSettings;
        }
    }

    int32_t CommID() const override { return m_open ? m_handle : -1; }

    int16_t InputMode() const override { return m_inputMode; }
    void InputMode(int16_t nMode) override { m_inputMode = nMode; }
    int16_t RThreshold() const override { return m_threshold; }
    void RThreshold(int16_t nThreshold) override { m_threshold = nThreshold; }

    bool DTREnable() const override { return m_dtr; }
    void DTREnable(bool b) override
    {
        m_dtr = b;
        if (m_device)
            m_device->m_dtr = b;
    }
    bool RTSEnable() const override { return m_rts; }
    void RTSEnable(bool b) override
    {
        m_rts = b;
        if (m_device)
            m_device->m_rts = b;
    }

    int32_t InBufferCount() const override { return static_cast<int32_t>(m_in.size()); }
    void InBufferCount(int32_t nCount) override
    {
        if (nCount == 0)
            m_in.clear();
    }

    void Input(std::vector<uint8_t>& abyData) override
    {
        abyData.clear();
        abyData.insert(abyData.end(), m_in.begin(), m_in.end());
        m_in.clear();
    }

    void Output(const uint8_t* pData, std::size_t nLen) override
    {
        if (!m_open)
            throw CommError(CommErrc::PortNotOpen);
        if (m_device == nullptr)
            throw CommError(CommErrc::DeviceRemoved);
        SimSerialDevice& dev = *m_device;
        if (dev.m_failWrites)
            throw CommError(CommErrc::WriteFailed, "Input/output error");
        auto t = static_cast<uint32_t>(m_plat.m_now);
        for (std::size_t i = 0; i < nLen; ++i) {
            dev.m_written.push_back(pData[i]);
            dev.m_writeTimes.push_back(t);
        }
        if (dev.OnWrite)
            dev.OnWrite(pData, nLen);
    }

    int16_t CommEvent() const override { return m_commEvent; }

    // The device went away under an open component.
    void LoseDevice()
    {
        m_device = nullptr;
        m_in.clear();
    }

    void Close()
    {
        if (!m_open)
            return;
        if (m_device) {
            m_plat.DropDue(*m_device);
            m_device->m_comm = nullptr;
            m_device->m_open = false;
            m_device->m_dtr = false;
            m_device->m_rts = false;
            m_device = nullptr;
        }
        m_open = false;
        m_in.clear();
    }

    SimPlatform& m_plat;
    uint64_t m_id;
    int16_t m_port = 1;
    std::string m_settings = "9600,N,8,1";
    bool m_open = false;
    int16_t m_inputMode = 0;
    int16_t m_threshold = 0;
    bool m_dtr = false, m_rts = false;
    int16_t m_commEvent = 0;
    int32_t m_handle = -1;
    SimSerialDevice* m_device = nullptr; // null when closed or the device is lost
    std::vector<uint8_t> m_in;
};

// ---------------------------------------------------------------------------

SimComm* SimPlatform::Impl::CommByHandle(int32_t hCom)
{
    for (auto& [id, c] : comms)
        if (c->m_open && c->m_device != nullptr && c->m_handle == hCom)
            return c;
    return nullptr;
}

bool SimPlatform::Impl::LineRate::GetCommState(int32_t hCom, DCB& dcb)
{
    SimComm* c = plat.m_impl->CommByHandle(hCom);
    if (c == nullptr)
        return false;
    dcb.BaudRate = c->m_device->m_baud;
    return true;
}

bool SimPlatform::Impl::LineRate::SetCommState(int32_t hCom, const DCB& dcb)
{
    SimComm* c = plat.m_impl->CommByHandle(hCom);
    if (c == nullptr || dcb.BaudRate == 0)
        return false;
    c->m_device->m_baud = dcb.BaudRate;
    return true;
}

std::vector<PortEntry> SimPlatform::Impl::PortList::Ports()
{
    std::vector<PortEntry> out;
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

void SimSerialDevice::Send(std::string_view bytes, std::optional<uint32_t> atMs)
{
    Send(std::vector<uint8_t>(bytes.begin(), bytes.end()), atMs);
}

void SimSerialDevice::Send(const std::vector<uint8_t>& bytes, std::optional<uint32_t> atMs)
{
    if (bytes.empty() || m_platform == nullptr)
        return;
    double now = static_cast<double>(m_platform->m_now);
    double start = std::max(atMs ? static_cast<double>(*atMs) : now, std::max(now, m_wireFreeAt));
    Chunk c;
    c.at = static_cast<uint32_t>(start);
    c.bytes = bytes;
    c.start = start;
    c.byteMs = ByteMs(m_baud);
    m_wireFreeAt = start + c.byteMs * static_cast<double>(bytes.size());
    m_queue.push_back(std::move(c));
}

std::size_t SimSerialDevice::Pending() const
{
    std::size_t n = 0;
    for (const auto& c : m_queue)
        n += c.bytes.size() - c.delivered;
    return n;
}

void SimSerialDevice::Disappear()
{
    m_present = false;
    m_queue.clear();
    if (m_platform)
        m_wireFreeAt = static_cast<double>(m_platform->m_now);
    if (m_comm) {
        m_comm->LoseDevice();
        m_comm = nullptr;
    }
    m_open = false;
    m_dtr = m_rts = false;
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
    return m_startTick + static_cast<uint32_t>(m_now);
}

SimSerialDevice& SimPlatform::AddPort(int16_t nPort, const std::string& szName)
{
    SimSerialDevice& dev = Device(nPort);
    std::string name = szName.empty() ? "COM" + std::to_string(nPort) : szName;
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
    listed.erase(
        std::remove_if(listed.begin(), listed.end(), [&](const Impl::Listed& l) { return l.nNumber == nPort; }),
        listed.end());
}

void SimPlatform::SetPortList(std::vector<std::string> aNames)
{
    m_impl->listed.clear();
    for (auto& n : aNames) {
        int16_t num = NumberOfName(n);
        m_impl->listed.push_back({std::move(n), num});
    }
}

void SimPlatform::Arrive(const std::string& szDevName, int32_t lDevType)
{
    m_impl->notifications.push_back({true, lDevType, szDevName});
}

void SimPlatform::Remove(const std::string& szDevName, int32_t lDevType)
{
    m_impl->notifications.push_back({false, lDevType, szDevName});
}

void SimPlatform::Post(uint32_t atMs, std::function<void()> fn)
{
    m_impl->posted.push_back({atMs, m_impl->postSeq++, std::move(fn)});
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
    m_now += ms;
}

void SimPlatform::RunFor(uint32_t ms)
{
    for (uint32_t i = 0; i < ms; ++i) {
        DoEvents();
        m_now += 1;
    }
    DoEvents();
}

bool SimPlatform::RunUntil(const std::function<bool()>& pred, uint32_t maxMs)
{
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

void SimPlatform::DropDue(SimSerialDevice& dev)
{
    double now = static_cast<double>(m_now);
    auto& q = dev.m_queue;
    while (!q.empty()) {
        auto& c = q.front();
        while (c.delivered < c.bytes.size() && c.start + c.byteMs * static_cast<double>(c.delivered + 1) <= now)
            ++c.delivered;
        if (c.delivered < c.bytes.size())
            break;
        q.erase(q.begin());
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
    m_impl->unhandled.push_back(what);
    if (OnUnhandledError)
        OnUnhandledError(what);
    else
        std::fprintf(stderr, "unhandled error in an event handler: %s\n", what.c_str());
}

void SimPlatform::DoEvents()
{
    ++m_pumps;
    if (m_now != m_spinAt) {
        m_spinAt = m_now;
        m_spinCount = 0;
    } else if (m_spinPumpsPerMs > 0 && ++m_spinCount >= m_spinPumpsPerMs) {
        m_spinAt = ++m_now;
        m_spinCount = 0;
    }
    Impl& impl = *m_impl;
    const double now = static_cast<double>(m_now);

    // Bytes whose wire time has passed.
    std::vector<uint64_t> received;
    for (auto& [n, dev] : impl.devices) {
        auto& q = dev->m_queue;
        SimComm* comm = dev->m_comm;
        bool got = false;
        while (!q.empty()) {
            auto& c = q.front();
            while (c.delivered < c.bytes.size() && c.start + c.byteMs * static_cast<double>(c.delivered + 1) <= now) {
                if (comm) {
                    comm->m_in.push_back(c.bytes[c.delivered]);
                    got = true;
                }
                ++c.delivered;
            }
            if (c.delivered < c.bytes.size())
                break;
            q.erase(q.begin());
        }
        if (got)
            received.push_back(comm->m_id);
    }
    for (uint64_t id : received) {
        auto it = impl.comms.find(id);
        if (it == impl.comms.end())
            continue;
        SimComm* c = it->second;
        if (!c->m_open || c->m_in.empty())
            continue;
        c->m_commEvent = comEvReceive;
        if (c->OnComm) {
            auto handler = c->OnComm; // the handler may destroy the component
            Dispatch(handler);
        }
    }

    // Device notifications.
    if (!impl.notifications.empty()) {
        auto notes = std::move(impl.notifications);
        impl.notifications.clear();
        for (const auto& note : notes) {
            std::vector<uint64_t> ids;
            for (auto& [id, s] : impl.sysInfos)
                ids.push_back(id);
            for (uint64_t id : ids) {
                auto it = impl.sysInfos.find(id);
                if (it == impl.sysInfos.end())
                    continue;
                ISysInfo::Handler h = note.bArrival ? it->second->DeviceArrival : it->second->DeviceRemoveComplete;
                if (h)
                    Dispatch([&] { h(note.lDevType, 0, note.szName, 0); });
            }
        }
    }

    // Host actions that are due, oldest first.
    if (!impl.posted.empty()) {
        std::vector<Impl::Posted> due;
        auto& p = impl.posted;
        for (auto it = p.begin(); it != p.end();) {
            if (it->at <= m_now) {
                due.push_back(std::move(*it));
                it = p.erase(it);
            } else {
                ++it;
            }
        }
        std::stable_sort(due.begin(), due.end(),
            [](const Impl::Posted& a, const Impl::Posted& b) { return a.at != b.at ? a.at < b.at : a.seq < b.seq; });
        for (auto& d : due)
            Dispatch(d.fn);
    }

    // Timers that are due, each once.
    std::vector<uint64_t> dueTimers;
    for (auto& [id, t] : impl.timers)
        if (t->m_enabled && t->m_due <= m_now)
            dueTimers.push_back(id);
    for (uint64_t id : dueTimers) {
        auto it = impl.timers.find(id);
        if (it == impl.timers.end())
            continue;
        SimTimer* t = it->second;
        if (!t->m_enabled || t->m_due > m_now || (t->m_running > 0 && !impl.timerReentry))
            continue;
        t->m_due = m_now + t->m_interval;
        if (!t->OnTimer)
            continue;
        auto handler = t->OnTimer;
        ++t->m_running;
        Dispatch(handler);
        auto again = impl.timers.find(id);
        if (again != impl.timers.end())
            --again->second->m_running;
    }
}

} // namespace tkr740::sim
