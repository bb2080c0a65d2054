/*
 * Runs a child program with its standard input, output and error on pipes, and gathers what it
 * writes into one buffer per stream. Pump is the only place that reads: it polls the non-blocking
 * read ends for at most 100 ms and closes a stream at end of file. WaitLine and Wait loop over
 * Pump against their own deadlines, and Reap records the exit status once so that later kills and
 * signals stop. RunTool runs a child to the end and returns its buffers. Lines splits text, and
 * ParseFlatJson reads one flat JSON object per line with a small cursor-based reader.
 */
#include "Proc.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// The child is given the current environment through this global, as the POSIX spawn interface
// requires.
extern char** environ;

namespace tkr740::clitest {

Proc::Proc(const std::vector<std::string>& argv)
{
    // With SIGPIPE ignored, a write to a pipe whose reader has gone fails with EPIPE, so Send
    // returns false instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN); // a child that died must not take the test with it
    int in[2], out[2], err[2];
    // Every end is close-on-exec, so the child keeps only the copies dup2'd onto 0, 1 and 2. Those
    // copies do not carry the flag, and no stray write end can keep Pump from ever seeing end of
    // file.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe2 failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // These actions run in the child before exec: the read end of the input pipe becomes stdin,
    // and the write ends of the other two pipes become stdout and stderr.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // The pointers borrow the strings in argv and are only needed during posix_spawn. argv[0] is
    // used as a path, with no PATH search.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int rc = posix_spawn(&m_pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent closes the child's ends; while out[1] or err[1] stays open here, reads on the
    // matching stream would never reach end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    m_in = in[1];
    m_fd[Out] = out[0];
    m_fd[Err] = err[0];
    // Only the read ends are non-blocking, so a read after poll returns EAGAIN rather than
    // stalling. The stdin end stays blocking, so Send can wait on a full pipe.
    for (int fd : {m_fd[Out], m_fd[Err]})
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (rc != 0) {
        m_pid = -1;
        m_exited = true;
        throw std::runtime_error("cannot start " + argv[0]);
    }
}

Proc::~Proc()
{
    // SIGKILL followed by a blocking reap leaves no zombie behind. A child that was already reaped
    // is not signalled, since its pid may have been reused.
    if (Running()) {
        kill(m_pid, SIGKILL);
        Reap(true);
    }
    for (int fd : {m_in, m_fd[Out], m_fd[Err]})
        if (fd >= 0)
            close(fd);
}

// Loops over partial writes and retries EINTR. It returns false on a zero-byte write or any other
// error, including EPIPE once the child has closed its stdin, and EBADF after CloseInput.
bool Proc::Send(std::string_view text)
{
    while (!text.empty()) {
        const ssize_t n = write(m_in, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Closing the write end gives the child end of file on stdin; a second call only sets -1 again.
void Proc::CloseInput()
{
    if (m_in >= 0)
        close(m_in);
    m_in = -1;
}

void Proc::Signal(int sig)
{
    if (Running())
        kill(m_pid, sig);
}

// Once the exit is recorded, the cached answer is returned without calling waitpid again. With
// WNOHANG a running child makes waitpid return 0, so m_exited stays false. Only a result equal to
// m_pid stores the status.
bool Proc::Reap(bool block)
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

// Returns false only when both streams are closed. A timeout, a poll error or a successful read
// all return true, and callers recheck their deadline and the exit status. For example, with 250
// ms left, poll waits 100 ms.
bool Proc::Pump(Clock::time_point deadline)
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
        // POLLHUP and POLLERR are read too, so that the read returns 0 or an error and the stream
        // is closed here.
        if (!(pfd[i].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        const int s = pfd[i].fd == m_fd[Out] ? Out : Err;
        char buf[4096];
        const ssize_t got = read(m_fd[s], buf, sizeof buf);
        if (got > 0) {
            m_buf[s].append(buf, static_cast<std::size_t>(got));
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            close(m_fd[s]);
            m_fd[s] = -1;
        }
    }
    return true;
}

// Complete lines past m_taken are consumed in order, whether or not they match, and the first one
// containing part is returned; an empty part matches any line. A trailing partial line stays for
// later. The stream-closed test comes after the scan, so lines read before end of file still
// count, but closed text without a final newline is never returned.
std::optional<std::string> Proc::WaitLine(Stream s, std::string_view part, Clock::duration timeout)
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

// The loop ends early only when the child is reaped and both streams are closed. When no stream is
// open, Pump returns at once, so the 5 ms sleep keeps the loop from spinning.
int Proc::Wait(Clock::duration timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        const bool streamsOpen = Pump(deadline);
        if (Reap(false) && !streamsOpen)
            break;
        if (!streamsOpen)
            std::this_thread::sleep_for(5ms);
    }
    // The exit status is checked once more after the deadline, so a child that exited at the last
    // moment is not killed.
    if (!Reap(false)) {
        kill(m_pid, SIGKILL);
        Reap(true);
        return -1;
    }
    // The streams may still hold the last words.
    while (Pump(Clock::now() + 200ms) && (m_fd[Out] >= 0 || m_fd[Err] >= 0)) { }
    // A normal exit gives its status. A signal gives 128 plus its number, so SIGKILL (9) gives
    // 137. Anything else gives -1.
    if (WIFEXITED(m_status))
        return WEXITSTATUS(m_status);
    return WIFSIGNALED(m_status) ? 128 + WTERMSIG(m_status) : -1;
}

RunResult RunTool(const std::vector<std::string>& argv, Clock::duration timeout)
{
    Proc p(argv);
    // Stdin is closed first, so a tool that reads its input sees end of file instead of waiting.
    p.CloseInput();
    RunResult r;
    r.rc = p.Wait(timeout);
    r.out = p.Text(Proc::Out);
    r.err = p.Text(Proc::Err);
    return r;
}

// Splits on '\n' only: "a\n\nb\n" gives "a", "", "b", with no empty entry after the final newline.
// Empty text gives no lines, and a '\r' stays in its line.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

namespace {

// A cursor i over s. Each reader advances i as it consumes, and on failure it returns nullopt with
// i left mid-text; ParseFlatJson then gives up.
struct JsonReader {
    std::string_view s;
    std::size_t i = 0;

    // Only spaces and tabs are skipped, so a line that still ends in '\n' fails ParseFlatJson's
    // end-of-line check.
    void Space()
    {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
            ++i;
    }
    bool Eat(char c)
    {
        Space();
        if (i < s.size() && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    }
    static int Hex(char c)
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }
    std::optional<std::string> String()
    {
        if (!Eat('"'))
            return std::nullopt;
        std::string out;
        while (i < s.size()) {
            const char c = s[i++];
            if (c == '"')
                return out;
            if (static_cast<unsigned char>(c) < 0x20)
                return std::nullopt; // raw control characters are not JSON
            if (c != '\\') {
                out += c;
                continue;
            }
            if (i >= s.size())
                return std::nullopt;
            const char e = s[i++];
            switch (e) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                if (i + 4 > s.size())
                    return std::nullopt;
                int v = 0;
                for (int k = 0; k < 4; ++k) {
                    const int h = Hex(s[i++]);
                    if (h < 0)
                        return std::nullopt;
                    v = v * 16 + h;
                }
                if (v > 0xFF)
                    return std::nullopt; // the tool writes only \u00XX
                out += static_cast<char>(v);
                break;
            }
            default:
                return std::nullopt;
            }
        }
        return std::nullopt;
    }
    // Strings go to String. Any other token runs until ',', '}' or a space; a tab does not end it.
    // Apart from true, false and null, only the character set is checked, and the token is
    // returned as written.
    std::optional<std::string> Value()
    {
        Space();
        if (i < s.size() && s[i] == '"')
            return String();
        const std::size_t start = i;
        while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ' ')
            ++i;
        const std::string_view word = s.substr(start, i - start);
        if (word == "true" || word == "false" || word == "null")
            return std::string(word);
        if (word.empty())
            return std::nullopt;
        for (std::size_t k = 0; k < word.size(); ++k) {
            const char c = word[k];
            if (!((c >= '0' && c <= '9') || (k == 0 && c == '-') || c == '.' || c == 'e' || c == 'E' || c == '+'))
                return std::nullopt;
        }
        return std::string(word);
    }
};

} // namespace

// Members keep their order of appearance, and repeated keys are all kept. For example, {"a":1,
// "b":"x"} gives (a,"1") and (b,"x"). After the closing brace, only spaces and tabs may follow.
std::optional<std::vector<std::pair<std::string, std::string>>> ParseFlatJson(std::string_view line)
{
    JsonReader r{line};
    std::vector<std::pair<std::string, std::string>> members;
    if (!r.Eat('{'))
        return std::nullopt;
    // An empty object "{}" gives an empty list.
    if (!r.Eat('}')) {
        do {
            auto key = r.String();
            if (!key || !r.Eat(':'))
                return std::nullopt;
            auto value = r.Value();
            if (!value)
                return std::nullopt;
            members.emplace_back(std::move(*key), std::move(*value));
        } while (r.Eat(','));
        if (!r.Eat('}'))
            return std::nullopt;
    }
    r.Space();
    if (r.i != line.size())
        return std::nullopt;
    return members;
}

} // namespace tkr740::clitest
