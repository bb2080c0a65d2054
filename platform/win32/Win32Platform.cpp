// SPDX-License-Identifier: MIT
#include "Win32Platform.h"

// clang-format off
#include <windows.h>
#include <dbt.h>
#include <winioctl.h>
// clang-format on

#include <algorithm>
#include <climits>
#include <cstdio>
#include <exception>

#include "Win32Comm.h"

namespace tkr740::win32_platform {

namespace {

// The class name registered for the platform's message-only window; every Win32Platform creates
// its window with it.
constexpr char kWindowClass[] = "tkr740.platform";
// GUID_DEVINTERFACE_COMPORT: serial port interfaces come and go with their devices.
constexpr GUID kComPortInterface = {0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};
// Messages handled per DoEvents: a timer due again before its handler ends
// must not keep one DoEvents from returning.
constexpr int kMaxMessagesPerPass = 256;

// CreateWindowExA passes the platform pointer, which arrives with WM_NCCREATE and is kept in the
// window's user data. Messages that come before it is stored, or after the destructor clears it,
// go straight to DefWindowProcA.
LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg == WM_NCCREATE) {
        auto* cs = reinterpret_cast<CREATESTRUCTA*>(lParam);
        SetWindowLongPtrA(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* platform = reinterpret_cast<Win32Platform*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
    if (platform) {
        bool bHandled = false;
        // HandleMessage sets bHandled only for WM_TIMER and WM_DEVICECHANGE. Every other message
        // gets default processing.
        LRESULT r = platform->HandleMessage(msg, wParam, lParam, bHandled);
        if (bHandled)
            return r;
    }
    return DefWindowProcA(hwnd, msg, wParam, lParam);
}

void RegisterWindowClass()
{
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = kWindowClass;
    RegisterClassExA(&wc); // fails harmlessly when already registered
}

// An ITimer on a Windows timer. The id from AddTimer is both the key of the platform's callback
// map and the SetTimer id on the shared window, so WM_TIMER finds the callback through wParam.
class Win32Timer final : public ITimer {
public:
    // The registered lambda reads OnTimer at each tick, so a handler assigned after construction
    // is still called.
    explicit Win32Timer(Win32Platform& platform)
        : m_platform(platform)
        , m_id(platform.AddTimer([this] {
            // Copied: the handler may disable or destroy this timer.
            if (auto handler = OnTimer)
                handler();
        }))
    {
    }
    // KillTimer stops the ticks. Erasing the id from the map then makes any tick still delivered
    // find no callback, and HandleMessage ignores it.
    ~Win32Timer() override
    {
        KillTimer(m_platform.Window(), m_id);
        m_platform.RemoveTimer(m_id);
    }
    // A changed interval restarts the countdown. Setting the same value leaves a running timer
    // untouched.
    void Interval(uint32_t ms) override
    {
        bool bChanged = ms != m_interval;
        m_interval = ms;
        Apply(bChanged);
    }
    uint32_t Interval() const override { return m_interval; }
    void Enabled(bool bEnabled) override
    {
        // Enabling a running timer keeps its countdown.
        m_enabled = bEnabled;
        Apply(false);
    }
    bool Enabled() const override { return m_enabled; }

private:
    // Keeps m_active equal to whether a system timer runs. A disabled timer or an interval of 0
    // kills it. Otherwise SetTimer starts the timer when it is not running, or restarts it when
    // asked, because SetTimer with an existing id replaces that timer.
    void Apply(bool bRestart)
    {
        if (!m_enabled || m_interval == 0) {
            if (m_active)
                KillTimer(m_platform.Window(), m_id);
            m_active = false;
            return;
        }
        if (bRestart || !m_active) {
            SetTimer(m_platform.Window(), m_id, m_interval, nullptr);
            m_active = true;
        }
    }

    Win32Platform& m_platform;
    // Handed out by AddTimer from an increasing counter starting at 1, so it is never 0 and never
    // reused within one platform.
    unsigned m_id;
    uint32_t m_interval = 0;
    bool m_enabled = false;
    // True while SetTimer is in effect. Apply uses it to avoid resetting a running countdown.
    bool m_active = false;
};

// Reads the name of a port broadcast without relying on its NUL: the scan stops at the end that
// dbch_size gives. Example: a dbch_size five bytes past the name's offset allows at most five
// characters.
std::string PortNameOf(const DEV_BROADCAST_HDR* hdr)
{
    const auto* port = reinterpret_cast<const DEV_BROADCAST_PORT_A*>(hdr);
    // A header no longer than the name's offset gives nMax 0 and therefore an empty name.
    const std::size_t nMax = hdr->dbch_size > offsetof(DEV_BROADCAST_PORT_A, dbcp_name)
        ? hdr->dbch_size - offsetof(DEV_BROADCAST_PORT_A, dbcp_name)
        : 0;
    std::size_t n = 0;
    while (n < nMax && port->dbcp_name[n] != '\0')
        ++n;
    return std::string(port->dbcp_name, n);
}

} // namespace

uint32_t Win32Clock::GetTickCount()
{
    // The 64-bit millisecond count is truncated to 32 bits, so the value wraps to 0 after 2^32 ms,
    // about 49.7 days.
    return static_cast<uint32_t>(::GetTickCount64());
}

void Win32Clock::Sleep(uint32_t ms)
{
    ::Sleep(ms);
}

// Runs the signalled port callbacks, then at most kMaxMessagesPerPass queued messages, then the
// port callbacks again, so events signalled by those messages' handlers are served within the same
// pass.
void Win32Pump::DoEvents()
{
    m_platform.RunSignaledHandles();
    MSG msg;
    for (int i = 0; i < kMaxMessagesPerPass && PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE); ++i) {
        // WM_QUIT is recorded, not dispatched, and the loop goes on with the rest of the queue.
        if (msg.message == WM_QUIT) {
            m_bQuit = true;
            continue;
        }
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    m_platform.RunSignaledHandles();
}

// Waits on the ports' events and on any input for this thread. MWMO_INPUTAVAILABLE makes messages
// already queued end the wait too, not only new ones. The wait's result is ignored because
// DoEvents polls every source anyway.
void Win32Pump::WaitEvents(uint32_t nMaxWaitMs)
{
    if (nMaxWaitMs != 0) {
        std::vector<void*> handles = m_platform.WaitHandles();
        // The call accepts at most MAXIMUM_WAIT_OBJECTS - 1 handles besides the queue. Handles
        // past that limit do not end the wait, but RunSignaledHandles still polls them.
        if (handles.size() > MAXIMUM_WAIT_OBJECTS - 1)
            handles.resize(MAXIMUM_WAIT_OBJECTS - 1);
        MsgWaitForMultipleObjectsEx(
            static_cast<DWORD>(handles.size()), handles.data(), nMaxWaitMs, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    }
    DoEvents();
}

namespace {

// The serial driver's own rate requests (ntddser.h), for drivers whose
// GetCommState fails because they cannot report their modem lines.
constexpr DWORD kIoctlSetBaudRate = CTL_CODE(FILE_DEVICE_SERIAL_PORT, 1, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD kIoctlGetBaudRate = CTL_CODE(FILE_DEVICE_SERIAL_PORT, 20, METHOD_BUFFERED, FILE_ANY_ACCESS);

} // namespace

// Accepts only handles registered with AddLine. It fills only dcb.BaudRate: from GetCommState when
// that works, otherwise from the driver's own rate request.
bool Win32LineRate::GetCommState(int32_t hCom, tkr740::DCB& dcb)
{
    HANDLE h = HandleOf(hCom);
    if (!m_platform.IsLine(h))
        return false;
    ::DCB sys{};
    sys.DCBlength = sizeof sys;
    if (::GetCommState(h, &sys)) {
        dcb.BaudRate = sys.BaudRate;
        return true;
    }
    ULONG lBaud = 0;
    if (!SerialIoctl(h, kIoctlGetBaudRate, nullptr, 0, &lBaud, sizeof lBaud))
        return false;
    dcb.BaudRate = lBaud;
    return true;
}

// Reads the whole system DCB so that only the rate changes. When the driver cannot report its
// state, it sets the rate alone through the driver request.
bool Win32LineRate::SetCommState(int32_t hCom, const tkr740::DCB& dcb)
{
    HANDLE h = HandleOf(hCom);
    if (!m_platform.IsLine(h))
        return false;
    ::DCB sys{};
    sys.DCBlength = sizeof sys;
    if (::GetCommState(h, &sys)) {
        // Every other field goes back as the driver gave it.
        sys.BaudRate = dcb.BaudRate;
        return ::SetCommState(h, &sys) != 0;
    }
    ULONG lBaud = dcb.BaudRate;
    return SerialIoctl(h, kIoctlSetBaudRate, &lBaud, sizeof lBaud, nullptr, 0);
}

// m_pump and m_lineRate keep a reference to *this, which is only partly built at this point; they
// store it and do not use it here.
Win32Platform::Win32Platform()
    : m_pump(*this)
    , m_lineRate(*this)
{
    RegisterWindowClass();
    // HWND_MESSAGE makes a window that is never shown. It exists to receive this thread's timers
    // and the registered device notifications. this travels as the create parameter to WindowProc.
    m_hwnd
        = CreateWindowExA(0, kWindowClass, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, GetModuleHandleA(nullptr), this);
    if (!m_hwnd)
        throw std::runtime_error("cannot create the platform's message window: " + std::to_string(GetLastError()));

    DEV_BROADCAST_DEVICEINTERFACE_A filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = kComPortInterface;
    // The window must exist before this call. A failure leaves m_hDevNotify null, which
    // DeviceNotificationsRegistered reports; construction still succeeds.
    m_hDevNotify = RegisterDeviceNotificationA(m_hwnd, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
}

Win32Platform::~Win32Platform()
{
    if (m_hDevNotify)
        UnregisterDeviceNotification(m_hDevNotify);
    if (m_hwnd) {
        // Clearing the user data first stops WindowProc from calling into this object for the
        // messages that DestroyWindow sends.
        SetWindowLongPtrA(m_hwnd, GWLP_USERDATA, 0);
        DestroyWindow(m_hwnd);
    }
}

std::unique_ptr<ITimer> Win32Platform::CreateTimer()
{
    return std::make_unique<Win32Timer>(*this);
}

std::unique_ptr<IMSComm> Win32Platform::CreateComm()
{
    return std::make_unique<Win32Comm>(*this);
}

// The known-port set is rebuilt from the registry only while m_sysInfos reports Empty. Later
// SysInfos share the set that notifications have been updating since then.
std::unique_ptr<ISysInfo> Win32Platform::CreateSysInfo()
{
    if (m_sysInfos.Empty()) {
        m_knownPorts.clear();
        for (const PortEntry& e : m_ports.Ports())
            if (!e.szName.empty())
                m_knownPorts.insert(e.szName);
    }
    return m_sysInfos.Create();
}

// Returns a copy of what RecordFailure last stored for nPort, or nullopt when nothing was recorded
// or ClearFailure removed it.
std::optional<OpenFailure> Win32Platform::LastOpenFailure(int16_t nPort) const
{
    auto it = m_failures.find(nPort);
    if (it == m_failures.end())
        return std::nullopt;
    return it->second;
}

// Ids start at 1 and only grow, so an id that has been removed is never handed out again.
int Win32Platform::AddWaitHandle(void* hEvent, std::function<void()> onSignal)
{
    const int id = m_nextWait++;
    m_waits[id] = WaitEntry{hEvent, std::move(onSignal)};
    return id;
}

void Win32Platform::RemoveWaitHandle(int id)
{
    m_waits.erase(id);
}

std::vector<void*> Win32Platform::WaitHandles() const
{
    std::vector<void*> v;
    for (const auto& [id, w] : m_waits)
        v.push_back(w.hEvent);
    return v;
}

// Works on a snapshot of ids because a callback may add or remove entries. Each event is polled
// with a zero timeout, so only events already signalled run. The callback is copied so that
// removing its own entry does not destroy it mid-call.
void Win32Platform::RunSignaledHandles()
{
    std::vector<int> ids;
    for (const auto& [id, w] : m_waits)
        ids.push_back(id);
    for (int id : ids) {
        auto it = m_waits.find(id); // an earlier callback may have removed it
        if (it == m_waits.end())
            continue;
        if (WaitForSingleObject(it->second.hEvent, 0) != WAIT_OBJECT_0)
            continue;
        std::function<void()> fn = it->second.onSignal;
        RunGuarded(fn);
    }
}

unsigned Win32Platform::AddTimer(std::function<void()> onTick)
{
    const unsigned id = m_nextTimer++;
    m_timers[id] = std::move(onTick);
    return id;
}

void Win32Platform::RemoveTimer(unsigned id)
{
    m_timers.erase(id);
}

// No exception escapes. When the OnUnhandledError handler itself throws, or none is set, the text
// goes to standard error as "tkr740: " followed by the message.
void Win32Platform::RunGuarded(const std::function<void()>& fn)
{
    auto report = [this](const std::string& szError) {
        if (auto handler = OnUnhandledError) {
            try {
                handler(szError);
                return;
            } catch (...) {
                // fall through to the plain report
            }
        }
        std::fprintf(stderr, "tkr740: %s\n", szError.c_str());
    };
    try {
        fn();
    } catch (const std::exception& e) {
        report(e.what());
    } catch (...) {
        report("unknown exception");
    }
}

intptr_t Win32Platform::HandleMessage(unsigned msg, uintptr_t wParam, intptr_t lParam, bool& bHandled)
{
    switch (msg) {
    case WM_TIMER: {
        bHandled = true;
        auto it = m_timers.find(static_cast<unsigned>(wParam));
        if (it != m_timers.end()) {
            // Copied because a tick may destroy its own timer, which erases this map entry.
            std::function<void()> fn = it->second;
            RunGuarded(fn);
        }
        return 0;
    }
    case WM_DEVICECHANGE:
        bHandled = true;
        OnDeviceChange(wParam, lParam);
        // TRUE answers WM_DEVICECHANGE, which also grants any query request it carries.
        return TRUE;
    default:
        return 0;
    }
}

// There are three routes. DBT_DEVNODES_CHANGED rescans in both directions. A port broadcast names
// the port itself. An interface broadcast rescans only in its own direction. Other events, and a
// zero lParam, are ignored.
void Win32Platform::OnDeviceChange(uintptr_t wParam, intptr_t lParam)
{
    const bool bArrival = wParam == DBT_DEVICEARRIVAL;
    const bool bRemoval = wParam == DBT_DEVICEREMOVECOMPLETE;
    if (wParam == DBT_DEVNODES_CHANGED) {
        RescanPorts(true, true);
        return;
    }
    if ((!bArrival && !bRemoval) || lParam == 0)
        return;
    const auto* hdr = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
    if (hdr->dbch_devicetype == DBT_DEVTYP_PORT) {
        // The set is updated before delivery, as RescanPorts does, so a later rescan does not
        // report the same port again.
        const std::string szName = PortNameOf(hdr);
        if (bArrival)
            m_knownPorts.insert(szName);
        else
            m_knownPorts.erase(szName);
        DeliverDeviceChange(bArrival, szName);
    } else if (hdr->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
        // The interface path names no COM port: the registry's list tells
        // which one came or went.
        RescanPorts(bArrival, bRemoval);
    }
}

// Compares the registry's names with m_knownPorts. Example: known {COM3, COM4} and registry {COM4,
// COM7} give a removal of COM3 and an arrival of COM7. With bArrivals alone, only COM7 is reported
// and COM3 stays known.
void Win32Platform::RescanPorts(bool bArrivals, bool bRemovals)
{
    std::set<std::string> now;
    for (const PortEntry& e : m_ports.Ports())
        if (!e.szName.empty())
            now.insert(e.szName);
    std::vector<std::pair<bool, std::string>> changes;
    if (bRemovals)
        for (const std::string& s : m_knownPorts)
            if (!now.count(s))
                changes.emplace_back(false, s);
    if (bArrivals)
        for (const std::string& s : now)
            if (!m_knownPorts.count(s))
                changes.emplace_back(true, s);
    // Every change is applied to the set before any is delivered, so a handler that causes another
    // rescan sees the new state and does not repeat these changes.
    for (const auto& [bArrival, s] : changes) {
        if (bArrival)
            m_knownPorts.insert(s);
        else
            m_knownPorts.erase(s);
    }
    for (const auto& [bArrival, s] : changes)
        DeliverDeviceChange(bArrival, s);
}

void Win32Platform::DeliverDeviceChange(bool bArrival, const std::string& szName)
{
    // Deliver receives RunGuarded as the way to run callbacks, so an exception is reported instead
    // of leaving the window procedure.
    m_sysInfos.Deliver(bArrival, szName, [this](const std::function<void()>& fn) { RunGuarded(fn); });
}

} // namespace tkr740::win32_platform
