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

std::atomic<bool> g_stopRequested{false};
std::atomic<DWORD> g_loopThread{0};

BOOL WINAPI OnConsoleEvent(DWORD dwCtrlType)
{
    switch (dwCtrlType) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        // Runs on a thread of its own: only note it and wake the loop.
        g_stopRequested = true;
        PostThreadMessageA(g_loopThread, WM_NULL, 0, 0);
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
        g_loopThread = GetCurrentThreadId();
        g_stopRequested = false;
        if (!SetConsoleCtrlHandler(OnConsoleEvent, TRUE)) {
            szError = "cannot catch Ctrl-C: error " + std::to_string(GetLastError());
            return false;
        }
        m_onStop = std::move(onStop);
        m_watching = true;
        return true;
    }

    void UnwatchStopRequests() override
    {
        if (!m_watching)
            return;
        SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
        m_onStop = nullptr;
        m_watching = false;
    }

    void Exec() override
    {
        m_quit = false;
        while (!m_quit && m_platform) {
            if (g_stopRequested.exchange(false) && m_onStop) {
                std::function<void()> fn = m_onStop;
                fn();
                continue;
            }
            // Woken by the port, a timer, a device change or a stop request.
            m_platform->Win32MessagePump().WaitEvents(1000);
            if (m_platform->Win32MessagePump().QuitSeen())
                m_quit = true;
        }
    }

    void Quit() override { m_quit = true; }

    // Windows has no SIGPIPE: the exit status tells.
    void EndAsClosedPipeWriter() override { }

private:
    win32_platform::Win32Platform* m_platform = nullptr;
    std::function<void()> m_onStop;
    bool m_watching = false;
    bool m_quit = false;
};

} // namespace

std::unique_ptr<CliHost> MakeHost(char*)
{
    return std::make_unique<Win32Host>();
}

} // namespace tkr740::cli
