// SPDX-License-Identifier: MIT
// The watch under a service manager (its notification socket, the journal's
// priorities) and read --wait, against emulated readers.
#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "tests/mqtt/ToolWithReaders.h"
#include "tests/support/Proc.h"
#include "tests/support/TempDir.h"

using namespace tkr740::testsupport;
using tkr740::test::ToolWithReaders;
using namespace std::chrono_literals;

namespace {

// Bounds on real-time waiting: kStart for the tool to start and report, kEvent for each later step
// once it runs.
constexpr auto kStart = 30s;
constexpr auto kEvent = 15s;

// A datagram socket as the service manager's, bound to a path or (with a
// leading '@') an abstract name; NOTIFY_SOCKET names it while it lives.
class NotifySocket {
public:
    // Binds before it sets NOTIFY_SOCKET, so a tool started after construction inherits a name
    // that already has a listener; throws if either socket() or bind() fails.
    explicit NotifySocket(const std::string& name)
        : m_name(name)
    {
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // Copies the name's bytes with no terminating NUL; the length below is what marks the end
        // of the address.
        std::memcpy(a.sun_path, name.data(), name.size());
        if (name[0] == '@')
            a.sun_path[0] = '\0';
        // The length covers only the name's bytes, so "@x" becomes the abstract address "\0x" of
        // offsetof(sockaddr_un, sun_path) + 2 bytes.
        const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), len) != 0)
            throw std::runtime_error("cannot bind " + name);
        ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
    }
    // Unsets the variable before closing, so processes started later are not told to notify a
    // socket that is gone.
    ~NotifySocket()
    {
        ::unsetenv("NOTIFY_SOCKET");
        ::close(m_fd);
    }

    // The next datagram within the time; nullopt when none came.
    std::optional<std::string> Next(Clock::duration timeout)
    {
        pollfd p{m_fd, POLLIN, 0};
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
        // poll returns 1 only when a datagram is ready; a timeout (0) or an error (-1) both give
        // nullopt.
        if (::poll(&p, 1, static_cast<int>(ms)) != 1)
            return std::nullopt;
        char buf[4096];
        // One recv takes exactly one datagram; a datagram longer than the buffer is cut to 4096
        // bytes.
        const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
        return n < 0 ? std::nullopt : std::optional<std::string>(std::string(buf, static_cast<std::size_t>(n)));
    }
    // The next datagram that contains part, passing over the others.
    std::optional<std::string> WaitFor(const std::string& part, Clock::duration timeout)
    {
        // Datagrams without part are read and dropped, so WATCHDOG=1 pings arriving before
        // STOPPING=1 do not end the wait early.
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            auto d = Next(deadline - Clock::now());
            if (d && d->find(part) != std::string::npos)
                return d;
        }
        return std::nullopt;
    }

private:
    std::string m_name;
    int m_fd = -1;
};

class Service : public ToolWithReaders {
protected:
    Service()
        : ToolWithReaders("tkr740-service-test")
    {
    }
};

TEST_F(Service, NotifiesReadyWatchdogAndStopping)
{
    Sim(3);
    // Two socket names: a path inside the temp dir, and an abstract name made unique by the pid so
    // concurrent runs do not collide.
    const std::string names[] = {m_tmp / "notify", "@tkr740-test-notify-" + std::to_string(getpid())};
    for (const std::string& name : names) {
        // Created before the tool starts, so NOTIFY_SOCKET is already in the environment the child
        // inherits.
        NotifySocket manager(name);
        ::setenv("WATCHDOG_USEC", "200000", 1);
        Proc watch(Tool({"--port", "COM3", "watch"}));
        ::unsetenv("WATCHDOG_USEC");

        auto ready = manager.WaitFor("READY=1", kStart);
        ASSERT_TRUE(ready) << name << ": " << watch.Text(Proc::Err);
        EXPECT_NE(ready->find("STATUS=watching COM3"), std::string::npos) << *ready;
        // Half the watchdog's period: several within a second.
        const auto start = Clock::now();
        // Only datagrams exactly "WATCHDOG=1" count; at one per 0.1 s about 10 arrive, and the
        // range 3 to 12 allows for scheduling delays.
        int pings = 0;
        while (Clock::now() - start < 1s)
            if (auto d = manager.Next(1s); d && *d == "WATCHDOG=1")
                ++pings;
        EXPECT_GE(pings, 3) << name;
        EXPECT_LE(pings, 12) << name;

        // SIGTERM must produce STOPPING=1 and then a clean exit with status 0.
        watch.Signal(SIGTERM);
        EXPECT_TRUE(manager.WaitFor("STOPPING=1", kEvent)) << name;
        EXPECT_EQ(watch.Wait(kEvent), 0) << watch.Text(Proc::Err);
    }
}

// No emulated reader and no --port: the tool still reports READY=1, with a status that says it is
// searching.
TEST_F(Service, ReadyWhileSearchingWithoutAReader)
{
    NotifySocket manager(m_tmp / "notify");
    Proc watch(Tool({"watch"}));
    auto ready = manager.WaitFor("READY=1", kStart);
    ASSERT_TRUE(ready) << watch.Text(Proc::Err);
    EXPECT_NE(ready->find("STATUS=searching"), std::string::npos) << *ready;
    EXPECT_EQ(watch.Stop(kEvent), 0);
}

TEST_F(Service, ErrorLinesCarryTheJournalPriorityOnlyOnTheJournalStream)
{
    const std::string errFile = m_tmp / "stderr";
    const std::string other = m_tmp / "other";
    std::ofstream(errFile).flush();
    std::ofstream(other).flush();
    // Builds "device:inode" from stat, the form JOURNAL_STREAM takes; both files are created first
    // so stat finds them.
    auto stream = [](const std::string& path) {
        struct stat st { };
        ::stat(path.c_str(), &st);
        return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    };
    struct Case {
        std::string journalStream;
        std::string prefix;
    };
    // Only a JOURNAL_STREAM naming the very file stderr points to gives the "<3>" prefix; another
    // file or an unparsable value leaves plain "error: ".
    const Case cases[] = {{stream(errFile), "<3>error: "}, {stream(other), "error: "}, {"garbage", "error: "}};
    for (const Case& c : cases) {
        ::setenv("JOURNAL_STREAM", c.journalStream.c_str(), 1);
        // The shell gives the tool the file itself as standard error, as the journal would its stream.
        std::string cmd;
        // Each argument is wrapped in single quotes so the shell passes it through unchanged.
        for (const auto& a : Tool({"--port", "COM9", "read"}))
            cmd += "'" + a + "' ";
        // With exec the tool replaces the shell, so its stderr is the file itself, with the same
        // device and inode as the first case.
        RunResult r = RunTool({"/bin/sh", "-c", "exec " + cmd + "2>" + errFile}, kStart);
        ::unsetenv("JOURNAL_STREAM");
        // COM9 has no link in the private port directory, so opening it fails with status 3.
        EXPECT_EQ(r.rc, 3);
        std::ifstream in(errFile);
        std::stringstream text;
        text << in.rdbuf();
        // rfind(…, 0) == 0 checks that the file's text starts with the prefix and message.
        EXPECT_EQ(text.str().rfind(c.prefix + "COM9 could not be opened", 0), 0u)
            << c.journalStream << ": " << text.str();
    }
}

TEST_F(Service, ReadWaitsForACardOrForTheTime)
{
    Proc& sim = Sim(4);
    // No card: the time runs out.
    const auto start = Clock::now();
    // A 1 s wait with no card: status 1, nothing on stdout, and the message on stderr.
    RunResult r = RunTool(Tool({"--port", "COM4", "read", "--wait", "1"}), kStart);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: no card presented at COM4 within 1 s\n");
    EXPECT_GE(Clock::now() - start, 2s) << "a 1 s request, then 1 s of waiting";

    // A card presented while it waits.
    Proc read(Tool({"--json", "--port", "COM4", "read", "--wait", "60"}));
    // The sim's "R" log line shows the read has reached the reader; the extra 1.5 s makes the card
    // arrive during --wait rather than at the first request.
    ASSERT_TRUE(sim.WaitLine(Proc::Err, "tkr740-sim: R", kEvent));
    std::this_thread::sleep_for(1500ms);
    sim.Send("present 1234ABCD\n");
    EXPECT_EQ(read.Wait(kEvent), 0) << read.Text(Proc::Err);
    EXPECT_NE(
        read.Text(Proc::Out).find("\"event\":\"card\",\"port\":\"COM4\",\"card\":\"*1234ABCD\""), std::string::npos)
        << read.Text(Proc::Out);

    // A card already there is read at once, as without --wait.
    r = RunTool(Tool({"--port", "COM4", "read", "--wait", "60"}), kStart);
    // The card presented above is still there, so the read succeeds at once even with a 60 s wait.
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "*1234ABCD\n");

    // Negative, non-numeric, fractional and empty values are each refused with status 2.
    for (const char* bad : {"-1", "x", "1.5", ""}) {
        r = RunTool({TKR740_CLI_PATH, "read", "--wait", bad}, kStart);
        EXPECT_EQ(r.rc, 2) << bad;
    }
}

// The unit's command line as systemd runs it: "$$" is "$", %i the instance,
// the EnvironmentFile's variables in the environment.
TEST(ServiceUnit, CommandLineForEachInstance)
{
    std::ifstream in(TKR740_UNIT_PATH);
    std::string unit((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(unit.empty());
    // The unit must be Type=notify, matching the notifications tested above.
    EXPECT_NE(unit.find("\nType=notify\n"), std::string::npos);
    const auto start = unit.find("\nExecStart=");
    ASSERT_NE(start, std::string::npos);
    std::string exec;
    // 11 is the length of "\nExecStart="; a backslash followed by a newline is dropped entirely,
    // joining the continued line, and any other newline ends the command.
    for (std::size_t i = start + 11; i < unit.size() && unit[i] != '\n'; ++i) {
        if (unit[i] == '\\' && i + 1 < unit.size() && unit[i + 1] == '\n') {
            ++i; // a continued line
            continue;
        }
        exec += unit[i];
    }
    auto replaceAll = [](std::string s, const std::string& from, const std::string& to) {
        // The next search starts after the inserted text, so a replacement that contains from is
        // not replaced again.
        for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
            s.replace(p, from.size(), to);
        return s;
    };
    // systemd's own expansion: "$$" is "$", $NAME and ${NAME} its value (empty when unset).
    auto expand = [](const std::string& line) {
        std::string out;
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (line[i] != '$') {
                out += line[i];
                continue;
            }
            if (i + 1 < line.size() && line[i + 1] == '$') {
                out += '$';
                ++i;
                continue;
            }
            const bool braced = i + 1 < line.size() && line[i + 1] == '{';
            std::size_t j = i + (braced ? 2 : 1);
            std::string name;
            // A variable name is letters, digits and underscores; the next character ends it.
            while (j < line.size() && (std::isalnum(static_cast<unsigned char>(line[j])) || line[j] == '_'))
                name += line[j++];
            if (const char* v = std::getenv(name.c_str()))
                out += v;
            // Braced: i lands on the '}' and the loop's ++i steps past it. Unbraced: i lands on
            // the name's last character, so "$A x" keeps the space.
            i = j - (braced ? 0 : 1);
        }
        return out;
    };
    // The tool prints its arguments one a line instead.
    const std::string tool = std::string(TKR740_INSTALLED_TOOL);
    // The unit must name the installed tool path, or the substitution would leave the real tool in
    // place.
    ASSERT_NE(exec.find(tool), std::string::npos) << exec;
    exec = replaceAll(exec, tool, "printf '%s\\n'");

    struct Case {
        std::string instance, mqtt, watchOptions, want;
    };
    // The instance COM5 gives --port COM5 while "scan" gives no port. An MQTT URL adds --mqtt and
    // a --spool under STATE_DIRECTORY/instance, and the watch options are split into separate
    // words.
    const Case cases[] = {
        {"COM5", "", "", "--port\nCOM5\nwatch\n"},
        {"scan", "", "", "watch\n"},
        {"COM12", "mqtt://door@broker:1884", "--mqtt-prefix site/door",
            "--port\nCOM12\nwatch\n--mqtt\nmqtt://door@broker:1884\n--spool\n/var/lib/tkr740/"
            "COM12\n--mqtt-prefix\nsite/"
            "door\n"},
        {"scan", "mqtts://b", "", "watch\n--mqtt\nmqtts://b\n--spool\n/var/lib/tkr740/scan\n"},
    };
    for (const Case& c : cases) {
        ::setenv("TKR740_MQTT", c.mqtt.c_str(), 1);
        ::setenv("TKR740_WATCH_OPTIONS", c.watchOptions.c_str(), 1);
        ::setenv("STATE_DIRECTORY", "/var/lib/tkr740", 1);
        // The command line is split by systemd, not by a shell: sh -c SCRIPT NAME INSTANCE.
        const std::string line = expand(exec);
        // The script is the text between the expanded line's first and last single quote.
        const std::string script = line.substr(line.find('\'') + 1, line.rfind('\'') - line.find('\'') - 1);
        RunResult r = RunTool({"/bin/sh", "-c", script, "tkr740-watch", c.instance}, kEvent);
        // Unset so these values do not leak into later tests.
        for (const char* v : {"TKR740_MQTT", "TKR740_WATCH_OPTIONS", "STATE_DIRECTORY"})
            ::unsetenv(v);
        EXPECT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(r.out, c.want) << c.instance << " " << c.mqtt;
    }
}

} // namespace
