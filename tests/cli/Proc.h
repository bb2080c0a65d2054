#pragma once
// A child process with its three standard streams on pipes, read with poll
// against deadlines, for end-to-end runs of the tools.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace tkr740::clitest {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class Proc {
public:
    enum Stream { Out = 0, Err = 1 };

    // Starts argv[0] (a path) with argv; the environment is ours.
    explicit Proc(const std::vector<std::string>& argv);
    ~Proc(); // kills a child still running
    Proc(const Proc&) = delete;
    Proc& operator=(const Proc&) = delete;

    // Writes to the child's standard input.
    bool Send(std::string_view text);
    void CloseInput();
    void Signal(int sig);

    // The next complete line of the stream (after those already taken) that
    // contains part; lines passed over are taken too. nullopt at the deadline
    // or when the stream ends first.
    std::optional<std::string> WaitLine(Stream s, std::string_view part, Clock::duration timeout);
    // Waits for the exit and the end of both streams; -1 (and the child killed) at
    // the deadline, 128 + signal when a signal ended it.
    int Wait(Clock::duration timeout);

    const std::string& Text(Stream s) const { return m_buf[s]; }
    bool Running() const { return m_pid > 0 && !m_exited; }
    pid_t Pid() const { return m_pid; }

private:
    // Reads what is there within the deadline; false when nothing more can come.
    bool Pump(Clock::time_point deadline);
    bool Reap(bool block);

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
RunResult RunTool(const std::vector<std::string>& argv, Clock::duration timeout = 30s);

// The lines of a text, without their ends.
std::vector<std::string> Lines(const std::string& text);

// A flat JSON object of strings, numbers, booleans and null, as its members'
// decoded texts (\u00XX escapes become the byte XX); nullopt when the line is
// not exactly one such object.
std::optional<std::vector<std::pair<std::string, std::string>>> ParseFlatJson(std::string_view line);

} // namespace tkr740::clitest
