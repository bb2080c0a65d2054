// SPDX-License-Identifier: MIT
// Opening, closing and selecting the port; the line rate on both paths.
#include <cerrno>

#include "ControlFixture.h"

using namespace tkr740;
using tkr740::test::ControlTest;

namespace {
struct PortProperties : ControlTest { };
} // namespace

TEST_F(PortProperties, CreatedClosedWithTimersOff)
{
    EXPECT_FALSE(ctl->PortOpen());
    EXPECT_EQ(probe.MSComm().RThreshold(), 1);
    EXPECT_FALSE(probe.TimerReceive().Enabled());
    EXPECT_EQ(probe.TimerReceive().Interval(), 50u);
    EXPECT_FALSE(probe.TimerEvent().Enabled());
    EXPECT_EQ(probe.TimerEvent().Interval(), 10u);
    EXPECT_FALSE(ctl->Busy());
    int32_t w = 5000, h = 1;
    // Whatever size is asked for, the control sets its own fixed 720 by 620.
    ctl->UserControl_Resize(w, h);
    EXPECT_EQ(w, 720);
    EXPECT_EQ(h, 620);
}

TEST_F(PortProperties, OpenSetsTheLineUpAndClosePausesOnlyWhenOpen)
{
    ctl->PortOpen(false);
    // Closing a port that is not open does not pause.
    EXPECT_EQ(sim.SleptMs(), 0u);

    probe.TimeoutFlag() = true;
    Open();
    EXPECT_EQ(sim.SleptMs(), 0u);
    EXPECT_FALSE(ctl->Timeout());
    EXPECT_EQ(probe.MSComm().InputMode(), comInputModeBinary);
    EXPECT_TRUE(dev.Dtr());
    EXPECT_TRUE(dev.Rts());

    // Opening an open port closes it, pauses and opens it again.
    probe.TimeoutFlag() = true;
    ctl->PortOpen(true);
    EXPECT_TRUE(ctl->PortOpen());
    EXPECT_EQ(dev.OpenCount(), 2);
    // The reopen pauses 150 ms, and the successful open clears the Timeout flag set just before
    // it.
    EXPECT_EQ(sim.SleptMs(), 150u);
    EXPECT_FALSE(ctl->Timeout());

    ctl->PortOpen(false);
    EXPECT_FALSE(dev.IsOpen());
    // Closing an open port adds another 150 ms pause, for 300 in all; a second close adds nothing.
    EXPECT_EQ(sim.SleptMs(), 300u);
    ctl->PortOpen(false);
    EXPECT_EQ(sim.SleptMs(), 300u);
}

TEST_F(PortProperties, UserModeOffNeverOpens)
{
    ctl->UserControl_ReadProperties(false);
    ctl->PortOpen(true);
    EXPECT_FALSE(ctl->PortOpen());
    EXPECT_EQ(dev.OpenCount(), 0);
    EXPECT_EQ(probe.MSComm().InputMode(), comInputModeBinary);
    EXPECT_EQ(probe.MSComm().RThreshold(), 1);
    EXPECT_TRUE(probe.MSComm().DTREnable());
    EXPECT_TRUE(probe.MSComm().RTSEnable());
}

TEST_F(PortProperties, OpenFailuresAreSwallowed)
{
    for (int err : {EBUSY, EACCES}) {
        // The device refuses to open with the given errno. No error reaches OnError, and Timeout
        // stays set.
        dev.RefuseOpen(err);
        probe.TimeoutFlag() = true;
        ctl->PortOpen(true);
        EXPECT_FALSE(ctl->PortOpen());
        EXPECT_TRUE(ctl->Timeout()); // the sequence stopped at the failed open
        EXPECT_TRUE(errors.empty());
    }
    dev.RefuseOpen(0);
    // The same quiet failure happens when the device is gone rather than refusing.
    dev.Disappear();
    ctl->PortOpen(true);
    EXPECT_FALSE(ctl->PortOpen());
}

TEST_F(PortProperties, PortErrorBlocksOpeningAndOnlyCloses)
{
    Open();
    probe.PortError() = true;
    // With the port error set, asking to open only closes: one 150 ms pause, and the port stays
    // closed.
    ctl->PortOpen(true);
    EXPECT_FALSE(ctl->PortOpen());
    EXPECT_EQ(sim.SleptMs(), 150u);
    EXPECT_TRUE(errors.empty());
}

TEST_F(PortProperties, RefusedPortNumberIsReportedOnceAndLeavesThePortClosed)
{
    Open();
    // Port number 0 is refused. The message is reported once, the port closes, the error flag is
    // set, and the stored number stays 1.
    ctl->CommPort(0);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "MSComm - Invalid port number(1001)");
    EXPECT_FALSE(ctl->PortOpen());
    EXPECT_TRUE(probe.PortError());
    EXPECT_EQ(ctl->CommPort(), 1);

    ctl->PortOpen(true); // refused while the error stands
    EXPECT_FALSE(ctl->PortOpen());

    ctl->CommPort(1); // clears the error but the port was closed at the call
    EXPECT_FALSE(probe.PortError());
    EXPECT_FALSE(ctl->PortOpen());
    EXPECT_EQ(errors.size(), 1u);
    ctl->PortOpen(true);
    EXPECT_TRUE(ctl->PortOpen());
}

TEST_F(PortProperties, CommPortOnAnOpenPortReopens)
{
    auto& dev2 = sim.AddPort(2);
    Open();
    // Setting the current number on an open port still closes, pauses 150 ms and reopens.
    ctl->CommPort(1);
    EXPECT_TRUE(ctl->PortOpen());
    EXPECT_EQ(dev.OpenCount(), 2);
    EXPECT_EQ(sim.SleptMs(), 150u);

    ctl->CommPort(2);
    EXPECT_TRUE(dev2.IsOpen());
    EXPECT_FALSE(dev.IsOpen());

    // A number without a device: no error from CommPort, the reopen fails quietly.
    ctl->CommPort(9);
    EXPECT_EQ(ctl->CommPort(), 9);
    EXPECT_FALSE(ctl->PortOpen());
    EXPECT_TRUE(errors.empty());

    // Closed and not in user mode: only the number changes.
    ctl->UserControl_ReadProperties(false);
    ctl->CommPort(2);
    EXPECT_FALSE(ctl->PortOpen());
}

TEST_F(PortProperties, BaudRateOnBothPaths)
{
    struct Case {
        bool open;
        int32_t set;
        int32_t read; // BaudRate afterwards
        const char* text; // settings text afterwards
        uint32_t line; // rate of the line (open only)
    };
    const Case cases[] = {
        {false, 19200, 19200, "19200,N,8,1", 0},
        {false, 110, 110, "110,N,8,1", 0},
        {true, 19200, 19200, "9600,N,8,1", 19200},
        {true, 14400, 14400, "9600,N,8,1", 14400},
        {true, 56000, 56000, "9600,N,8,1", 56000},
        {true, 128000, 128000, "9600,N,8,1", 128000},
        {true, 256000, 256000, "9600,N,8,1", 256000},
        {true, 100, 9600, "9600,N,8,1", 9600},
        {true, 0, 9600, "9600,N,8,1", 9600},
        {true, -9600, 9600, "9600,N,8,1", 9600},
        {true, 230400, 9600, "9600,N,8,1", 9600},
    };
    for (const auto& c : cases) {
        // Each case gets its own platform and control, so opens and pauses do not carry from one
        // case to the next.
        sim::SimPlatform plat;
        auto& d = plat.AddPort(1);
        ucTKR740 ctrl(plat);
        ctrl.UserControl_ReadProperties(true);
        if (c.open)
            ctrl.PortOpen(true);
        EXPECT_EQ(ctrl.BaudRate(), 9600);
        ctrl.BaudRate(c.set);
        SCOPED_TRACE(c.set);
        // On an open port an unaccepted rate leaves the line at 9600 and throws nothing. An
        // accepted rate changes only the line, and the settings text keeps 9600.
        EXPECT_EQ(ctrl.BaudRate(), c.read);
        EXPECT_EQ(ucTKR740Probe(ctrl).MSComm().Settings(), c.text);
        if (c.open) {
            EXPECT_EQ(d.Baud(), c.line);
            ctrl.PortOpen(true); // the next opening takes the settings text again
            EXPECT_EQ(d.Baud(), 9600u);
            EXPECT_EQ(ctrl.BaudRate(), 9600);
        }
    }
}

TEST_F(PortProperties, BaudRateErrorsOfAClosedPortReachTheCaller)
{
    // On a closed port the same rate throws CommError, and the settings text is left as it was.
    EXPECT_THROW(ctl->BaudRate(-1), CommError);
    EXPECT_EQ(probe.MSComm().Settings(), "9600,N,8,1");
    // The probe's rate helpers signal failure by returning 0 and false rather than throwing.
    EXPECT_EQ(probe.GetBaudRate(-1), 0);
    EXPECT_FALSE(probe.SetBaudRate(-1, 9600));
}

TEST_F(PortProperties, DestroyingTheControlClosesThePortAndCancels)
{
    Open();
    probe.TimerEvent().Enabled(true);
    // Terminating closes the open port with a 150 ms pause, stops the event timer and sets the
    // cancel flag.
    probe.UserControl_Terminate();
    EXPECT_FALSE(dev.IsOpen());
    EXPECT_EQ(sim.SleptMs(), 150u);
    EXPECT_FALSE(probe.TimerEvent().Enabled());
    EXPECT_TRUE(probe.CancelFlag());

    ctl->PortOpen(true);
    // Destroying an open control also closes its port.
    ctl.reset();
    EXPECT_FALSE(dev.IsOpen());
    sim.RunFor(100); // nothing left that calls into the control
}
