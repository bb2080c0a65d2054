// SPDX-License-Identifier: MIT
// Port churn and shutdown in real time: controls on the Linux/Qt platform
// and the tkr740 tool against the emulator program, over pseudo-terminals
// linked into a private port directory. System ports are always off. Bounds
// are generous (the machine is shared); the measured figures are printed.
#include <gtest/gtest.h>

#include <QTimer>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "RobustSupport.h"
#include "control/link/ucTKR740.h"
#include "tests/support/Proc.h"
#include "tests/support/ucTKR740Probe.h"

namespace tkr740::test {
namespace {

using namespace std::chrono_literals;
using testsupport::Clock;
using testsupport::Proc;

constexpr auto kStart = 20s;
constexpr auto kTakeUp = 20s; // 4 s of quiet, the name query, a loaded machine

long long MsSince(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// Lines of the output that contain part.
int CountLines(const std::string& text, const std::string& part)
{
    int n = 0;
    for (const std::string& line : SplitLines(text))
        n += line.find(part) != std::string::npos ? 1 : 0;
    return n;
}

// Name queries the emulated reader has received, as its log shows them.
int NameQueries(Proc& sim)
{
    sim.WaitLine(Proc::Err, "\x01", 200ms); // takes in what has come meanwhile
    int n = 0;
    static const std::string kName = "tkr740-sim: N";
    for (const std::string& line : SplitLines(sim.Text(Proc::Err)))
        n += line.size() >= kName.size() && line.compare(line.size() - kName.size(), kName.size(), kName) == 0;
    return n;
}

// What a control sees of the device watch 300 ms after a change: whether it
// is taking a port up, and what it has queued. The wait it may be in is ended
// by shutting the control down.
struct Seen {
    bool bDone = false;
    bool bInPoll = false;
    std::vector<EventItem> events;
};

Seen LookAfter300Ms(ucTKR740& ctl)
{
    ucTKR740Probe probe(ctl);
    Seen seen;
    QTimer::singleShot(300, [&] {
        seen.bInPoll = probe.InPoll();
        seen.events.assign(probe.Events().begin(), probe.Events().end());
        seen.bDone = true;
        ctl.UserControl_Terminate();
    });
    EXPECT_TRUE(SpinUntil([&] { return seen.bDone; }, 10000));
    return seen;
}

// A link that appeared while no control existed is no news to a control
// created afterwards, though the device watch of the platform lives on.
TEST(Lifecycle, AControlActsOnlyOnChangesDuringItsOwnLife)
{
    PtyPorts ports;
    LinuxQtPlatform& platform = ports.Platform();
    Pty before, during;
    {
        ucTKR740 first(platform);
        first.UserControl_ReadProperties(true);
        SpinFor(50);
    }
    ASSERT_TRUE(ports.Link(7, before));
    {
        ucTKR740 ctl(platform);
        ctl.UserControl_ReadProperties(true);
        const Seen seen = LookAfter300Ms(ctl);
        EXPECT_FALSE(seen.bInPoll);
        EXPECT_TRUE(seen.events.empty()) << seen.events.front().aValues.at(0);
    }
    // One that appears during its life is taken up.
    ucTKR740 ctl(platform);
    ctl.UserControl_ReadProperties(true);
    SpinFor(50);
    ASSERT_TRUE(ports.Link(8, during));
    const Seen seen = LookAfter300Ms(ctl);
    EXPECT_TRUE(seen.bInPoll);
    ASSERT_EQ(seen.events.size(), 1u);
    EXPECT_EQ(seen.events.front().aValues, (std::vector<std::string>{"COM8", "Insert"}));
}

class WatchTool : public ::testing::Test {
protected:
    std::vector<std::string> Tool(std::initializer_list<std::string> args) const
    {
        std::vector<std::string> argv{TKR740_CLI_PATH, "--no-system-ports", "--ports-dir", m_ports};
        argv.insert(argv.end(), args);
        return argv;
    }

    // The emulator's line, not linked: the test links it itself.
    void StartReader()
    {
        m_sim = std::make_unique<Proc>(std::vector<std::string>{TKR740_SIM_PATH, "-v"});
        auto path = m_sim->WaitLine(Proc::Out, "/", kStart);
        ASSERT_TRUE(path) << m_sim->Text(Proc::Err);
        m_device = *path;
    }
    void StartWatch()
    {
        m_watch = std::make_unique<Proc>(Tool({"watch"}));
        ASSERT_TRUE(m_watch->WaitLine(Proc::Err, "waiting", kStart)) << m_watch->Text(Proc::Err);
    }
    std::string Link() const { return m_ports + "/COM7"; }
    void Relink() const
    {
        ::unlink(Link().c_str());
        ASSERT_EQ(::symlink(m_device.c_str(), Link().c_str()), 0);
    }

    TempDir m_tmp{"tkr740-lifecycle"};
    std::string m_ports = m_tmp / "ports";
    std::unique_ptr<Proc> m_sim;
    std::unique_ptr<Proc> m_watch;
    std::string m_device;
};

// Ten links of the same reader within two seconds: `watch` takes it up once,
// within the quiet period and a second after the last.
TEST_F(WatchTool, TakesUpAReaderOnceSoonAfterTenRelinks)
{
    StartReader();
    StartWatch();
    for (int i = 0; i < 10; ++i) {
        if (i > 0)
            std::this_thread::sleep_for(200ms);
        Relink();
    }
    const auto tLast = Clock::now();
    auto line = m_watch->WaitLine(Proc::Out, "port COM7", kTakeUp);
    const long long ms = MsSince(tLast);
    ASSERT_TRUE(line) << m_watch->Text(Proc::Out) << m_watch->Text(Proc::Err);
    EXPECT_NE(line->find("port COM7 Insert"), std::string::npos) << *line;
    std::printf("taken up %lld ms after the last of 10 relinks (quiet period 4000 ms)\n", ms);
    EXPECT_GE(ms, 4000);
    EXPECT_LE(ms, 4000 + 1000 + 1500); // the goal is 1 s over the quiet period; the rest is load

    std::this_thread::sleep_for(1s);
    m_watch->Signal(SIGTERM);
    EXPECT_EQ(m_watch->Wait(kStart), 0) << m_watch->Text(Proc::Err);
    EXPECT_EQ(CountLines(m_watch->Text(Proc::Out), "port COM7"), 1) << m_watch->Text(Proc::Out);
    EXPECT_EQ(NameQueries(*m_sim), 1) << m_sim->Text(Proc::Err);
}

// A stop signal while `watch` is in a take-up's quiet wait ends it at once,
// and the reader hears nothing.
TEST_F(WatchTool, StopSignalDuringATakeUpEndsWatchAtOnce)
{
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
        StartReader();
        StartWatch();
        Relink();
        std::this_thread::sleep_for(1s); // the arrival is noticed; 3 s of quiet wait remain
        const auto t0 = Clock::now();
        m_watch->Signal(sig);
        const int rc = m_watch->Wait(10s);
        const long long ms = MsSince(t0);
        EXPECT_EQ(rc, 0) << m_watch->Text(Proc::Err);
        std::printf("%s during a take-up: watch ended after %lld ms\n", sig == SIGTERM ? "SIGTERM" : "SIGINT", ms);
        EXPECT_LE(ms, 2000); // the goal is 500 ms; the rest is load
        EXPECT_EQ(m_watch->Text(Proc::Out), "");
        EXPECT_EQ(NameQueries(*m_sim), 0) << m_sim->Text(Proc::Err);
        ::unlink(Link().c_str());
        m_sim.reset();
    }
}

} // namespace
} // namespace tkr740::test
