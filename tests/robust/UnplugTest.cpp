// SPDX-License-Identifier: MIT
// Adapters pulled in the middle of a reply wait, over pseudo-terminals: the
// link leaves the port directory and the line hangs up. Ten controls run
// their waits nested in one another, so a hundred unplugs take ten rounds of
// about a second each.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTimer>

#include "RobustSupport.h"
#include "control/link/ucTKR740.h"

namespace tkr740::test {
namespace {

constexpr int kControls = 10;
constexpr int kRounds = 10;

struct Slot {
    std::unique_ptr<Pty> pty;
    std::unique_ptr<ucTKR740> ctl;
    std::vector<std::string> ports;
    std::string result = "unset";
    bool timeout = false;
    bool openAfter = true;
    qint64 unpluggedAt = 0, endedAt = 0;
};

TEST(Unplug, DuringReplyWaitsEndsEachByTimeoutClosesThePortAndLeaksNothing)
{
    PtyPorts ports;
    LinuxQtPlatform& platform = ports.Platform();
    platform.StartDeviceWatch();
    SpinFor(20);
    const int fds0 = OpenFds();
    const double cpu0 = CpuSeconds();
    QElapsedTimer clock;
    clock.start();

    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        std::vector<Slot> units(kControls);
        for (int i = 0; i < kControls; ++i) {
            Slot& s = units[i];
            s.pty = std::make_unique<Pty>();
            ASSERT_TRUE(ports.Link(i + 1, *s.pty));
        }
        SpinFor(30); // the arrivals of the links, before any control watches
        for (int i = 0; i < kControls; ++i) {
            Slot& s = units[i];
            s.ctl = std::make_unique<ucTKR740>(platform);
            s.ctl->UserControl_ReadProperties(true);
            s.ctl->OnPort = [&s](const std::string& p, const std::string& st) { s.ports.push_back(p + " " + st); };
            s.ctl->CommPort(static_cast<int16_t>(i + 1));
            s.ctl->PortOpen(true);
            ASSERT_TRUE(s.ctl->PortOpen());
        }

        // Each control asks for a card; 20 ms into its wait its adapter is
        // pulled. Control i+1 starts inside control i's wait.
        std::function<void(int)> start = [&](int i) {
            Slot& s = units[i];
            QTimer::singleShot(20, [&, i] {
                ports.Unlink(i + 1);
                units[i].pty->CloseMaster();
                units[i].unpluggedAt = clock.elapsed();
            });
            if (i + 1 < kControls)
                QTimer::singleShot(5, [&, i] { start(i + 1); });
            s.result = s.ctl->Request();
            s.endedAt = clock.elapsed();
            s.timeout = s.ctl->Timeout();
            s.openAfter = s.ctl->PortOpen();
        };
        QTimer::singleShot(0, [&] { start(0); });
        ASSERT_TRUE(SpinUntil([&] { return units.back().endedAt != 0 && units.front().endedAt != 0; }, 20000));
        SpinUntil(
            [&] {
                for (const Slot& s : units)
                    if (s.ports.empty())
                        return false;
                return true;
            },
            2000);

        for (int i = 0; i < kControls; ++i) {
            const Slot& s = units[i];
            SCOPED_TRACE(i);
            EXPECT_EQ(s.result, "");
            EXPECT_TRUE(s.timeout);
            EXPECT_FALSE(s.openAfter);
            ASSERT_GT(s.unpluggedAt, 0);
            // Its own time-out ended it (outer waits also sit out the inner ones).
            EXPECT_GE(s.endedAt - s.unpluggedAt, 1000 - 20 - 60); // the wait began 20 ms before the unplug
            EXPECT_LT(s.endedAt - s.unpluggedAt, 1000 + 120 * kControls);
            const std::string own = "COM" + std::to_string(i + 1) + " Remove";
            EXPECT_NE(std::find(s.ports.begin(), s.ports.end(), own), s.ports.end());
        }
        units.clear(); // controls, then the pseudo-terminals
        SpinFor(30);
    }

    const double wall = static_cast<double>(clock.elapsed()) / 1000.0;
    const double cpu = CpuSeconds() - cpu0;
    RecordProperty("wall_s", std::to_string(wall));
    RecordProperty("cpu_s", std::to_string(cpu));
    // The waits sleep between pumps: well under half a core, even with ten nested.
    EXPECT_LT(cpu, 0.5 * wall) << "cpu " << cpu << " s in " << wall << " s";
    EXPECT_EQ(OpenFds(), fds0);
}

} // namespace
} // namespace tkr740::test
