// The watch under a service manager (its notification socket, the journal's
// priorities) and read --wait, against emulated readers.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "tests/support/Proc.h"
#include "tests/support/TempDir.h"

using namespace tkr740::testsupport;
using namespace std::chrono_literals;

namespace {

constexpr auto kStart = 30s;
constexpr auto kEvent = 15s;

// A datagram socket as the service manager's, bound to a path or (with a
// leading '@') an abstract name; NOTIFY_SOCKET names it while it lives.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& name)
        : m_name(name)
    {
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, name.data(), name.size());
        if (name[0] == '@')
            a.sun_path[0] = '\0';
        const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), len) != 0)
            throw std::runtime_error("cannot bind " + name);
        ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
    }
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
        if (::poll(&p, 1, static_cast<int>(ms)) != 1)
            return std::nullopt;
        char buf[4096];
        const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
        return n < 0 ? std::nullopt : std::optional<std::string>(std::string(buf, static_cast<std::size_t>(n)));
    }
    // The next datagram that contains part, passing over the others.
    std::optional<std::string> WaitFor(const std::string& part, Clock::duration timeout)
    {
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

class Service : public ::testing::Test {
protected:
    std::vector<std::string> Tool(std::initializer_list<std::string> args) const
    {
        std::vector<std::string> argv{TKR740_CLI_PATH, "--no-system-ports", "--ports-dir", m_ports};
        argv.insert(argv.end(), args);
        return argv;
    }
    Proc& Sim(int n)
    {
        auto& p = *m_sims.emplace_back(std::make_unique<Proc>(std::vector<std::string>{
            TKR740_SIM_PATH, "--ports-dir", m_ports, "--link", "COM" + std::to_string(n), "-v"}));
        EXPECT_TRUE(p.WaitLine(Proc::Out, "/COM" + std::to_string(n), kEvent)) << p.Text(Proc::Err);
        return p;
    }

    TempDir m_tmp{"tkr740-service-test"};
    std::string m_ports = m_tmp / "ports";
    std::vector<std::unique_ptr<Proc>> m_sims;
};

TEST_F(Service, NotifiesReadyWatchdogAndStopping)
{
    Sim(3);
    const std::string names[] = {m_tmp / "notify", "@tkr740-test-notify-" + std::to_string(getpid())};
    for (const std::string& name : names) {
        NotifySocket manager(name);
        ::setenv("WATCHDOG_USEC", "200000", 1);
        Proc watch(Tool({"--port", "COM3", "watch"}));
        ::unsetenv("WATCHDOG_USEC");

        auto ready = manager.WaitFor("READY=1", kStart);
        ASSERT_TRUE(ready) << name << ": " << watch.Text(Proc::Err);
        EXPECT_NE(ready->find("STATUS=watching COM3"), std::string::npos) << *ready;
        // Half the watchdog's period: several within a second.
        const auto start = Clock::now();
        int pings = 0;
        while (Clock::now() - start < 1s)
            if (auto d = manager.Next(1s); d && *d == "WATCHDOG=1")
                ++pings;
        EXPECT_GE(pings, 3) << name;
        EXPECT_LE(pings, 12) << name;

        watch.Signal(SIGTERM);
        EXPECT_TRUE(manager.WaitFor("STOPPING=1", kEvent)) << name;
        EXPECT_EQ(watch.Wait(kEvent), 0) << watch.Text(Proc::Err);
    }
}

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
    auto stream = [](const std::string& path) {
        struct stat st { };
        ::stat(path.c_str(), &st);
        return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    };
    struct Case {
        std::string journalStream;
        std::string prefix;
    };
    const Case cases[] = {{stream(errFile), "<3>error: "}, {stream(other), "error: "}, {"garbage", "error: "}};
    for (const Case& c : cases) {
        ::setenv("JOURNAL_STREAM", c.journalStream.c_str(), 1);
        // The shell gives the tool the file itself as standard error, as the journal would its stream.
        std::string cmd;
        for (const auto& a : Tool({"--port", "COM9", "read"}))
            cmd += "'" + a + "' ";
        RunResult r = RunTool({"/bin/sh", "-c", "exec " + cmd + "2>" + errFile}, kStart);
        ::unsetenv("JOURNAL_STREAM");
        EXPECT_EQ(r.rc, 3);
        std::ifstream in(errFile);
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_EQ(text.str().rfind(c.prefix + "COM9 could not be opened", 0), 0u) << c.journalStream << ": " << text.str();
    }
}

TEST_F(Service, ReadWaitsForACardOrForTheTime)
{
    Proc& sim = Sim(4);
    // No card: the time runs out.
    const auto start = Clock::now();
    RunResult r = RunTool(Tool({"--port", "COM4", "read", "--wait", "1"}), kStart);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: no card presented at COM4 within 1 s\n");
    EXPECT_GE(Clock::now() - start, 2s) << "a 1 s request, then 1 s of waiting";

    // A card presented while it waits.
    Proc read(Tool({"--json", "--port", "COM4", "read", "--wait", "60"}));
    ASSERT_TRUE(sim.WaitLine(Proc::Err, "tkr740-sim: R", kEvent));
    std::this_thread::sleep_for(1500ms);
    sim.Send("present 1234ABCD\n");
    EXPECT_EQ(read.Wait(kEvent), 0) << read.Text(Proc::Err);
    EXPECT_NE(read.Text(Proc::Out).find("\"event\":\"card\",\"port\":\"COM4\",\"card\":\"*1234ABCD\""),
        std::string::npos)
        << read.Text(Proc::Out);

    // A card already there is read at once, as without --wait.
    r = RunTool(Tool({"--port", "COM4", "read", "--wait", "60"}), kStart);
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "*1234ABCD\n");

    for (const char* bad : {"-1", "x", "1.5", ""}) {
        r = RunTool({TKR740_CLI_PATH, "read", "--wait", bad}, kStart);
        EXPECT_EQ(r.rc, 2) << bad;
    }
}

} // namespace
