// SPDX-License-Identifier: MIT
// The tool's host on Linux: Qt's event loop, and SIGINT and SIGTERM through a
// self-pipe watched by that loop.
#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "CliHost.h"
#include "CliPlatform.h"

namespace tkr740::cli {
namespace {

// Self-pipe: the signal handler only writes a byte; the event loop does the rest.
int g_sigPipe[2] = {-1, -1};

extern "C" void OnStopSignal(int)
{
    const int saved = errno;
    const char c = 1;
    [[maybe_unused]] auto n = write(g_sigPipe[1], &c, 1);
    errno = saved;
}

class LinuxHost final : public CliHost {
public:
    explicit LinuxHost(char* argv0)
        : m_argv{argv0, nullptr}
        , m_app(m_argc, m_argv) // Qt gets no arguments of ours to interpret
    {
        // A closed output pipe shows up as a failed write, not as a killed
        // process that leaves the port open.
        std::signal(SIGPIPE, SIG_IGN);
    }
    ~LinuxHost() override { UnwatchStopRequests(); }

    std::string Refusal(const Invocation&) const override { return {}; }

    CliPlatform MakePlatform(const Invocation& inv, std::function<void(const std::string&)> onNotice) override
    {
        return cli::MakePlatform(inv, std::move(onNotice));
    }

    bool WatchStopRequests(std::function<void()> onStop, std::string& szError) override
    {
        UnwatchStopRequests();
        if (pipe2(g_sigPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
            szError = std::string("signal pipe: ") + std::strerror(errno);
            return false;
        }
        struct sigaction sa { };
        sa.sa_handler = OnStopSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
        m_notifier = std::make_unique<QSocketNotifier>(g_sigPipe[0], QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [fn = std::move(onStop)] {
            char buf[16];
            while (read(g_sigPipe[0], buf, sizeof buf) > 0) { }
            fn();
        });
        return true;
    }

    void UnwatchStopRequests() override
    {
        if (g_sigPipe[0] < 0)
            return;
        m_notifier.reset();
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
        close(g_sigPipe[0]);
        close(g_sigPipe[1]);
        g_sigPipe[0] = g_sigPipe[1] = -1;
    }

    void Exec() override { QCoreApplication::exec(); }
    void Quit() override { QCoreApplication::quit(); }

    void EndAsClosedPipeWriter() override
    {
        std::signal(SIGPIPE, SIG_DFL);
        std::raise(SIGPIPE);
    }

private:
    int m_argc = 1;
    char* m_argv[2];
    QCoreApplication m_app;
    std::unique_ptr<QSocketNotifier> m_notifier;
};

} // namespace

std::unique_ptr<CliHost> MakeHost(char* argv0)
{
    return std::make_unique<LinuxHost>(argv0);
}

} // namespace tkr740::cli
