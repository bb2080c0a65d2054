// SPDX-License-Identifier: MIT
#pragma once
// A child process with its standard input, and the output streams asked for,
// on pipes; read with poll against deadlines.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tkr740::testsupport {

using Clock = std::chrono::steady_clock;

class Proc {
public:
    enum Stream { Out = 0, Err = 1 };
    // Which output streams come to us; the others stay ours (the terminal).
    enum Capture { CaptureOut = 1, CaptureErr = 2, CaptureBoth = 3 };

    // Starts argv[0] (a path) with argv; the environment is ours. Throws when
    // it cannot be started.
    explicit Proc(const std::vector<std::string>& argv, int capture = CaptureBoth)
    {
        std::signal(SIGPIPE, SIG_IGN); // a child that died must not take us with it
        int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
        if (pipe2(in, O_CLOEXEC) || ((capture & CaptureOut) && pipe2(out, O_CLOEXEC))
            || ((capture & CaptureErr) && pipe2(err, O_CLOEXEC))) {
            for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
                if (fd >= 0)
                    ::close(fd);
            throw std::runtime_error("pipe2 failed");
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        if (out[1] >= 0)
            posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        if (err[1] >= 0)
            posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const int rc = posix_spawn(&m_pid, args[0], &fa, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        for (int fd : {in[0], out[1], err[1]})
            if (fd >= 0)
                ::close(fd);
        m_in = in[1];
        m_fd[Out] = out[0];
        m_fd[Err] = err[0];
        for (int fd : {m_fd[Out], m_fd[Err]})
            if (fd >= 0)
                fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        if (rc != 0) {
            m_pid = -1;
            m_exited = true;
            CloseAll();
            throw std::runtime_error("cannot start " + argv[0]);
        }
    }
    ~Proc() // kills a child still running
    {
        if (Running()) {
            ::kill(m_pid, SIGKILL);
            Reap(true);
        }
        CloseAll();
    }
    Proc(const Proc&) = delete;
    Proc& operator=(const Proc&) = delete;

    // Writes to the child's standard input.
    bool Send(std::string_view text)
    {
        while (!text.empty()) {
            const ssize_t n = ::write(m_in, text.data(), text.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            text.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    void CloseInput()
    {
        if (m_in >= 0)
            ::close(m_in);
        m_in = -1;
    }
    void Signal(int sig)
    {
        if (Running())
            ::kill(m_pid, sig);
    }

    // The next complete line of the stream (after those already taken) that
    // contains part; lines passed over are taken too. nullopt at the deadline
    // or when the stream ends first.
    std::optional<std::string> WaitLine(Stream s, std::string_view part, Clock::duration timeout)
    {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            for (;;) {
                const std::size_t end = m_buf[s].find('\n', m_taken[s]);
                if (end == std::string::npos)
                    break;
                std::string line = m_buf[s].substr(m_taken[s], end - m_taken[s]);
                m_taken[s] = end + 1;
                if (line.find(part) != std::string::npos)
                    return line;
            }
            if (Clock::now() >= deadline || m_fd[s] < 0)
                return std::nullopt;
            Pump(deadline);
        }
    }

    // Waits for the exit and the end of the captured streams; the exit code,
    // 128 + signal when a signal ended it. -1 at the deadline, with the child
    // killed unless told to leave it running.
    int Wait(Clock::duration timeout, bool killAtDeadline = true)
    {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            const bool streamsOpen = Pump(deadline);
            if (Reap(false) && !streamsOpen)
                break;
            if (!streamsOpen)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!Reap(false)) {
            if (!killAtDeadline)
                return -1;
            ::kill(m_pid, SIGKILL);
            Reap(true);
            return -1;
        }
        // The streams may still hold the last words.
        while (Pump(Clock::now() + std::chrono::milliseconds(200)) && (m_fd[Out] >= 0 || m_fd[Err] >= 0)) { }
        if (WIFEXITED(m_status))
            return WEXITSTATUS(m_status);
        return WIFSIGNALED(m_status) ? 128 + WTERMSIG(m_status) : -1;
    }

    // Asks the child to end (SIGTERM), then kills it after grace; as Wait.
    int Stop(Clock::duration grace)
    {
        Signal(SIGTERM);
        return Wait(grace);
    }

    const std::string& Text(Stream s) const { return m_buf[s]; }
    bool Running() const { return m_pid > 0 && !m_exited; }
    pid_t Pid() const { return m_pid; }

private:
    // Reads what is there within the deadline; false when nothing more can come.
    bool Pump(Clock::time_point deadline)
    {
        pollfd pfd[2];
        nfds_t n = 0;
        for (int s : {Out, Err})
            if (m_fd[s] >= 0)
                pfd[n++] = {m_fd[s], POLLIN, 0};
        if (n == 0)
            return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return true;
        const int pr = poll(pfd, n, static_cast<int>(std::min<long long>(left, 100)));
        if (pr <= 0)
            return true;
        for (nfds_t i = 0; i < n; ++i) {
            if (!(pfd[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const int s = pfd[i].fd == m_fd[Out] ? Out : Err;
            char buf[4096];
            const ssize_t got = ::read(m_fd[s], buf, sizeof buf);
            if (got > 0) {
                m_buf[s].append(buf, static_cast<std::size_t>(got));
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                ::close(m_fd[s]);
                m_fd[s] = -1;
            }
        }
        return true;
    }
    bool Reap(bool block)
    {
        if (m_exited)
            return true;
        int status = 0;
        pid_t r;
        do {
            r = waitpid(m_pid, &status, block ? 0 : WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r == m_pid) {
            m_exited = true;
            m_status = status;
        }
        return m_exited;
    }
    void CloseAll()
    {
        for (int* fd : {&m_in, &m_fd[Out], &m_fd[Err]}) {
            if (*fd >= 0)
                ::close(*fd);
            *fd = -1;
        }
    }

    pid_t m_pid = -1;
    int m_in = -1;
    int m_fd[2] = {-1, -1};
    std::string m_buf[2];
    std::size_t m_taken[2] = {0, 0};
    bool m_exited = false;
    int m_status = 0;
};

struct RunResult {
    int rc = -1;
    std::string out, err;
};

// Runs to the end (killed after timeout: rc -1).
inline RunResult RunTool(const std::vector<std::string>& argv, Clock::duration timeout = std::chrono::seconds(30))
{
    Proc p(argv);
    p.CloseInput();
    RunResult r;
    r.rc = p.Wait(timeout);
    r.out = p.Text(Proc::Out);
    r.err = p.Text(Proc::Err);
    return r;
}

} // namespace tkr740::testsupport
