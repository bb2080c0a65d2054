// SPDX-License-Identifier: MIT
#pragma once
// The platform on the Windows API: the serial port over overlapped I/O, the
// port list from the registry, device notifications and timers through a
// message-only window, and the pump as the thread's message loop. Everything
// it delivers arrives on the thread that created it, from inside DoEvents or
// WaitEvents (or any message loop of that thread).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Win32PortList.h"
#include "platform/IPlatform.h"
#include "platform/SysInfoHub.h"

// <windows.h> stays out of this header: handles are passed as void*.
struct HWND__;

namespace tkr740::win32_platform {

class Win32Platform;

class Win32Clock final : public IClock {
public:
    uint32_t GetTickCount() override;
    void Sleep(uint32_t ms) override;
};

class Win32Pump final : public IMessagePump {
public:
    explicit Win32Pump(Win32Platform& platform)
        : m_platform(platform)
    {
    }
    void DoEvents() override;
    // Blocks until a message, a port's signal or nMaxWaitMs has passed, then
    // runs what is pending as DoEvents does. 0 is DoEvents.
    void WaitEvents(uint32_t nMaxWaitMs) override;
    // WM_QUIT was seen (it is left for the host's own loop too).
    bool QuitSeen() const { return m_bQuit; }

private:
    Win32Platform& m_platform;
    bool m_bQuit = false;
};

class Win32LineRate final : public ILineRate {
public:
    explicit Win32LineRate(const Win32Platform& platform)
        : m_platform(platform)
    {
    }
    bool GetCommState(int32_t hCom, DCB& dcb) override;
    bool SetCommState(int32_t hCom, const DCB& dcb) override;

private:
    const Win32Platform& m_platform;
};

class Win32Platform final : public IPlatform {
public:
    Win32Platform();
    ~Win32Platform() override;
    Win32Platform(const Win32Platform&) = delete;
    Win32Platform& operator=(const Win32Platform&) = delete;

    IClock& Clock() override { return m_clock; }
    IMessagePump& Pump() override { return m_pump; }
    Win32Pump& Win32MessagePump() { return m_pump; }
    ILineRate& LineRate() override { return m_lineRate; }
    IPortList& PortList() override { return m_ports; }
    std::unique_ptr<ITimer> CreateTimer() override;
    std::unique_ptr<IMSComm> CreateComm() override;
    std::unique_ptr<ISysInfo> CreateSysInfo() override;
    std::optional<OpenFailure> LastOpenFailure(int16_t nPort) const override;

    // The message-only window that receives timer ticks and WM_DEVICECHANGE.
    HWND__* Window() const { return m_hwnd; }
    // Whether RegisterDeviceNotification accepted the window.
    bool DeviceNotificationsRegistered() const { return m_hDevNotify != nullptr; }

    // For the components: signalled handles whose callbacks the pump runs,
    // timers by id, open lines, open failures.
    int AddWaitHandle(void* hEvent, std::function<void()> onSignal);
    void RemoveWaitHandle(int id);
    std::vector<void*> WaitHandles() const;
    void RunSignaledHandles();
    unsigned AddTimer(std::function<void()> onTick);
    void RemoveTimer(unsigned id);
    void AddLine(void* hCom) { m_lines.insert(hCom); }
    void RemoveLine(void* hCom) { m_lines.erase(hCom); }
    bool IsLine(void* hCom) const { return m_lines.count(hCom) != 0; }
    void RecordFailure(const OpenFailure& f) { m_failures[f.nPort] = f; }
    void ClearFailure(int16_t nPort) { m_failures.erase(nPort); }

    // Runs fn; what it throws goes to OnUnhandledError (or standard error).
    void RunGuarded(const std::function<void()>& fn);

    // Delivers a port's arrival or removal to every live SysInfo.
    void DeliverDeviceChange(bool bArrival, const std::string& szName);

    // The window procedure's work, public for the procedure only.
    intptr_t HandleMessage(unsigned msg, uintptr_t wParam, intptr_t lParam, bool& bHandled);

private:
    void OnDeviceChange(uintptr_t wParam, intptr_t lParam);
    void RescanPorts(bool bArrivals, bool bRemovals);

    Win32Clock m_clock;
    Win32Pump m_pump;
    Win32LineRate m_lineRate;
    Win32PortList m_ports;
    HWND__* m_hwnd = nullptr;
    void* m_hDevNotify = nullptr;

    struct WaitEntry {
        void* hEvent;
        std::function<void()> onSignal;
    };
    std::map<int, WaitEntry> m_waits;
    int m_nextWait = 1;
    std::map<unsigned, std::function<void()>> m_timers;
    unsigned m_nextTimer = 1;
    std::set<void*> m_lines;
    std::map<int16_t, OpenFailure> m_failures;
    SysInfoHub m_sysInfos;
    std::set<std::string> m_knownPorts; // names in the registry as last seen
};

} // namespace tkr740::win32_platform
