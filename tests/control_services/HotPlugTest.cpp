// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include "World.h"

namespace tkr740::test {
namespace {

// A notification becomes an event only when its type is 3 and its name contains COM in any case,
// after any prefix. The port is reported in upper case. Removing the control's open port gives a
// plain "Remove" and closes the port. Any other removal, or an arrival while a port is open, is
// reported with the port currently in use.
TEST(HotPlug, NotificationsBecomePortEventsForTheControlsPort)
{
    const struct {
        const char* trace;
        bool bOpen;
        bool bArrival;
        int32_t lType;
        const char* dev;
        Log expected;
        bool bOpenAfter;
    } cases[] = {
        {"arrival while open", true, true, 3, "COM7", {"port:COM7 Insert without open (Current use COM3)"}, true},
        {"prefixed lower case", true, true, 3, "\\\\.\\com7", {"port:COM7 Insert without open (Current use COM3)"},
            true},
        {"prefixed", true, true, 3, "xCOM7", {"port:COM7 Insert without open (Current use COM3)"}, true},
        {"arrival of another type", true, true, 2, "COM7", {}, true},
        {"arrival without COM", true, true, 3, "ttyUSB0", {}, true},
        {"other port removed", true, false, 3, "COM7", {"port:COM7 Remove without close (Current use COM3)"}, true},
        {"removed while closed", false, false, 3, "COM7", {"port:COM7 Remove without close (Current use COM3)"}, false},
        {"own port removed while closed", false, false, 3, "COM3",
            {"port:COM3 Remove without close (Current use COM3)"}, false},
        {"own port removed", true, false, 3, "com3", {"port:COM3 Remove"}, false},
        {"removal of another type", true, false, 2, "COM3", {}, true},
        {"removal without COM", true, false, 3, "tty3", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trace);
        World w;
        w.Named(3, std::nullopt);
        w.ctl.CommPort(3);
        if (c.bOpen)
            w.ctl.PortOpen(true);
        if (c.bArrival)
            w.sim.Arrive(c.dev, c.lType);
        else
            w.sim.Remove(c.dev, c.lType);
        w.sim.RunFor(100);
        // The port stays open in every case except the removal of its own port.
        EXPECT_EQ(w.log, c.expected);
        EXPECT_EQ(w.ctl.PortOpen(), c.bOpenAfter);
    }
}

// A pulled port that the control has open is closed while the notification is delivered, with no
// sleep. The event itself is raised later, on the poller's tick.
TEST(HotPlug, OwnPortPulledIsClosedAtOnceWithoutPause)
{
    World w;
    auto& dev = w.Named(3, std::nullopt);
    w.Open(3);
    dev.Disappear();
    w.sim.Remove("COM3");
    const uint64_t slept = w.sim.SleptMs();
    w.sim.RunFor(0); // delivers the notification, before the poller's tick
    EXPECT_FALSE(w.ctl.PortOpen());
    // SleptMs is unchanged, which shows the close did not pause.
    EXPECT_EQ(w.sim.SleptMs(), slept);
    EXPECT_TRUE(w.log.empty());
    w.sim.RunFor(20);
    EXPECT_EQ(w.log, Log{"port:COM3 Remove"});
    EXPECT_TRUE(w.sim.UnhandledErrors().empty());

    // Back again: taken up as a fresh arrival.
    dev.Plug();
    // The port now answers with a name, so the arrival can be taken up as a reader.
    w.tables[3]["N"] = "TKR740-02\r\n";
    w.log.clear();
    w.sim.Arrive("COM3");
    // The 6000 ms run leaves room for the quiet wait before the take-up.
    w.sim.RunFor(6000);
    EXPECT_EQ(w.log, (Log{"N COM3", "port:COM3 Insert"}));
    EXPECT_TRUE(w.ctl.PortOpen());
}

// Outside user mode an arrival produces nothing, while a removal is still reported.
TEST(HotPlug, DesignerModeIgnoresArrivalsButNotRemovals)
{
    World w(/*bUserMode=*/false);
    w.ctl.CommPort(3);
    w.sim.Arrive("COM7");
    w.sim.Remove("COM7");
    w.sim.RunFor(100);
    EXPECT_EQ(w.log, Log{"port:COM7 Remove without close (Current use COM3)"});
}

} // namespace
} // namespace tkr740::test
