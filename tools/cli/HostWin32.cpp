// SPDX-License-Identifier: MIT
// The tool's host on Windows: the Win32 platform's own message pump as the
// event loop, and Ctrl-C, Ctrl-Break and closing the console as stop requests.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <io.h>

#include "CliHost.h"
#include "platform/win32/Win32Platform.h"

namespace tkr740::cli {
namespace {

// Lines end in LF as on Linux, also in pipes and files: scripts read the
// same output everywhere. Set before main, so that --help is the same too.
const bool g_binaryStdio = [] {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    return true;
}();

constexpr char kStopWindowClass[] = "tkr740.cli.stop";
constexpr UINT kStopMessage = WM_APP + 1;

// The window that stop requests are posted to; every message loop of the
// thread delivers them, also one inside a wait of the control.
std::atomic<HWND> g_stopWindow{nullptr};

BOOL WINAPI OnConsoleEvent(DWORD dwCtrlType)
{
    switch (dwCtrlType) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        // Runs on a thread of its own: hand it to the loop's thread.
        if (HWND hwnd = g_stopWindow)
            PostMessageA(hwnd, kStopMessage, 0, 0);
        return TRUE;
    default:
        return FALSE;
    }
}

class Win32Host final : public CliHost {
public:
    ~Win32Host() override { UnwatchStopRequests(); }

    std::string Refusal(const Invocation& inv) const override
    {
        if (!inv.portsDir.empty() || inv.noSystemPorts)
            return "there is no port directory on Windows: the ports are the registry's "
                   "(HARDWARE\\DEVICEMAP\\SERIALCOMM)";
        return {};
    }

    CliPlatform MakePlatform(const Invocation&, std::function<void(const std::string&)>) override
    {
        auto platform = std::make_unique<win32_platform::Win32Platform>();
        m_platform = platform.get();
        CliPlatform out;
        out.platform = std::move(platform);
        return out;
    }

    bool WatchStopRequests(std::function<void()> onStop, std::string& szError) override
    {
        UnwatchStopRequests();
        WNDCLASSEXA wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = StopWindowProc;
        wc.hInstance = GetModuleHandleA(nullptr);
        wc.lpszClassName = kStopWindowClass;
        RegisterClassExA(&wc); // fails harmlessly when already registered
        m_onStop = std::move(onStop);
        m_hwnd = CreateWindowExA(
            0, kStopWindowClass, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, GetModuleHandleA(nullptr), this);
        if (!m_hwnd) {
            szError = "cannot make a window for stop requests: error " + std::to_string(GetLastError());
            return false;
        }
        g_stopWindow = m_hwnd;
        if (!SetConsoleCtrlHandler(OnConsoleEvent, TRUE)) {
            szError = "cannot catch Ctrl-C: error " + std::to_string(GetLastError());
            UnwatchStopRequests();
            return false;
        }
        return true;
    }

    void UnwatchStopRequests() override
    {
        if (!m_hwnd)
            return;
        SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
        g_stopWindow = nullptr;
        DestroyWindow(m_hwnd);
        m_hwnd = nullptr;
        m_onStop = nullptr;
    }

    void Exec() override
    {
        m_quit = false;
        while (!m_quit && m_platform) {
            // Woken by the port, a timer, a device change or a stop request.
            m_platform->Win32MessagePump().WaitEvents(INFINITE);
            if (m_platform->Win32MessagePump().QuitSeen())
                m_quit = true;
        }
    }

    void Quit() override { m_quit = true; }

    // Windows has no SIGPIPE: the exit status tells.
    void EndAsClosedPipeWriter() override { }

private:
    static LRESULT CALLBACK StopWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
    {
        if (msg == WM_NCCREATE) {
            auto* cs = reinterpret_cast<CREATESTRUCTA*>(lParam);
            SetWindowLongPtrA(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
        } else if (msg == kStopMessage) {
            auto* host = reinterpret_cast<Win32Host*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
            if (host && host->m_onStop) {
                std::function<void()> fn = host->m_onStop;
                fn();
            }
            return 0;
        }
        return DefWindowProcA(hwnd, msg, wParam, lParam);
    }

    win32_platform::Win32Platform* m_platform = nullptr;
    std::function<void()> m_onStop;
    HWND m_hwnd = nullptr;
    bool m_quit = false;
};

} // namespace

std::unique_ptr<CliHost> MakeHost(char*)
{
    return std::make_unique<Win32Host>();
}

} // namespace tkr740::cli
