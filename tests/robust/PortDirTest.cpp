// SPDX-License-Identifier: MIT
// A port directory that others meddle with while the control watches it:
// removed, replaced, holding links that loop, dangle or point at no device.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <QTimer>

#include "RobustSupport.h"
#include "control/link/ucTKR740.h"

namespace tkr740::test {
namespace {

TEST(PortDir, OddLinksAreLeftOutAndTheWatchCarriesOnThroughRemovalAndReplacement)
{
    PtyPorts ports;
    Pty a, b;
    const std::string& dir = ports.Dir();
    // Only COM4 is a usable port.
    ASSERT_TRUE(ports.Link(1, ports.LinkPath(1))); // itself
    ASSERT_TRUE(ports.Link(2, dir + "/missing")); // dangling
    ASSERT_TRUE(ports.Link(3, dir)); // a directory
    std::ofstream(dir + "/COM5") << "not a link"; // a plain file
    ASSERT_TRUE(ports.Link(6, ports.LinkPath(7))); // a loop of two
    ASSERT_TRUE(ports.Link(7, ports.LinkPath(6)));
    ASSERT_TRUE(ports.Link(4, a));

    ucTKR740 ctl(ports.Platform());
    ctl.UserControl_ReadProperties(true);
    std::vector<std::string> events;
    ctl.OnPort = [&](const std::string& p, const std::string& s) { events.push_back(p + " " + s); };
    ctl.OnError = [&](const std::string& s) { events.push_back("error " + s); };
    EXPECT_EQ(ctl.EnumCommPort(0), "COM4");
    EXPECT_EQ(ctl.EnumCommPort(1), "");
    for (int16_t n : {int16_t{1}, int16_t{2}, int16_t{3}, int16_t{5}, int16_t{6}, int16_t{7}}) {
        ctl.CommPort(n);
        ctl.PortOpen(true);
        EXPECT_FALSE(ctl.PortOpen()) << n;
        EXPECT_TRUE(ports.Platform().LastOpenFailure(n).has_value()) << n;
    }
    ctl.CommPort(4);
    ctl.PortOpen(true);
    ASSERT_TRUE(ctl.PortOpen());
    const double cpu0 = CpuSeconds();

    // The whole directory goes: our port is closed and reported removed.
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(SpinUntil([&] { return !events.empty(); }, 5000));
    SpinFor(50);
    EXPECT_EQ(events, std::vector<std::string>{"COM4 Remove"});
    EXPECT_FALSE(ctl.PortOpen());

    // Replaced by another directory that holds a link to b: the control has
    // no port open, so it is told of an arrival and takes it up.
    events.clear();
    const std::string other = dir + ".new";
    ASSERT_TRUE(linux_platform::EnsurePortsDir(other));
    ASSERT_EQ(symlink(b.SlavePath().c_str(), (other + "/COM9").c_str()), 0);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec); // the watch may have made it again
    ASSERT_EQ(rename(other.c_str(), dir.c_str()), 0);
    // The reader on b answers "N"; a timer, so that it also runs inside the
    // control's waits. Taking the port up: 4 s of quiet, then the name is asked.
    std::string heard;
    QTimer reader;
    QObject::connect(&reader, &QTimer::timeout, [&] {
        heard += b.ReadAvailable();
        if (heard == "N") {
            b.Write("TKR740-02\r\n");
            heard += "+";
        }
    });
    reader.start(5);
    ASSERT_TRUE(SpinUntil([&] { return !events.empty(); }, 9000)) << heard;
    EXPECT_EQ(events, std::vector<std::string>{"COM9 Insert"});
    EXPECT_TRUE(ctl.PortOpen());
    EXPECT_EQ(ctl.CommPort(), 9);

    // A link added later is still seen.
    events.clear();
    Pty c;
    ASSERT_TRUE(ports.Link(10, c));
    ASSERT_TRUE(SpinUntil([&] { return !events.empty(); }, 5000));
    EXPECT_EQ(events, std::vector<std::string>{"COM10 Insert without open (Current use COM9)"});
    // Through all of it nothing spun: the 4 s of quiet slept between pumps.
    EXPECT_LT(CpuSeconds() - cpu0, 1.5);
}

} // namespace
} // namespace tkr740::test
