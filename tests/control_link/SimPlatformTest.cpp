// SPDX-License-Identifier: MIT
// The simulated platform is the ground every control test stands on, so its
// clock, wire timing, pump order and re-entrancy are checked here first.
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/sim/SimPlatform.h"

using namespace tkr740;
using tkr740::sim::SimPlatform;

namespace {

// Returns the code of the CommError that fn throws. If nothing is thrown it records a failure and
// returns OpenFailed only to have a value.
CommErrc ErrorOf(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const CommError& e) {
        return e.Code();
    }
    ADD_FAILURE() << "no CommError thrown";
    return CommErrc::OpenFailed;
}

// Selects and opens port n, then counts OnComm notifications in notes. The port needs a device
// added first, or the open throws PortNotFound.
struct OpenPort {
    explicit OpenPort(SimPlatform& sim, int16_t n = 1)
        : comm(sim.CreateComm())
    {
        comm->CommPort(n);
        comm->PortOpen(true);
        comm->OnComm = [this] { ++notes; };
    }
    std::unique_ptr<IMSComm> comm;
    int notes = 0;
};

} // namespace

TEST(SimClock, TickWrapsAndSleepPumpsNothing)
{
    // Starting 16 ms before the wrap, a 40 ms sleep gives 0xFFFFFFF0 + 0x28 = 0x1'00000018, kept
    // as 0x18. The sleep moves the clock without pumping, so the timer stays silent.
    SimPlatform sim(0xFFFFFFF0u);
    auto timer = sim.CreateTimer();
    int ticks = 0;
    timer->Interval(5);
    timer->OnTimer = [&] { ++ticks; };
    timer->Enabled(true);

    sim.Clock().Sleep(40);
    EXPECT_EQ(sim.Clock().GetTickCount(), 0x18u); // wrapped past 2^32
    EXPECT_EQ(sim.SleptMs(), 40u);
    EXPECT_EQ(sim.PumpCount(), 0u);
    EXPECT_EQ(ticks, 0);

    // 40 ms over a 5 ms interval is eight periods overdue. The first pump fires the timer once,
    // the second not at all, and the next tick comes a full interval later.
    sim.Pump().DoEvents(); // eight periods overdue: one tick, no burst
    sim.Pump().DoEvents();
    EXPECT_EQ(ticks, 1);
    sim.RunFor(5);
    EXPECT_EQ(ticks, 2);
}

TEST(SimWire, BytesArriveAtLineSpeedAndQueueBackToBack)
{
    SimPlatform sim;
    auto& dev = sim.AddPort(1);
    OpenPort p(sim);
    std::vector<uint8_t> in;

    // "C" queues behind "AB", so the bytes land near 1.04, 2.08 and 3.12 ms. That gives none at 1
    // ms, one at 2 ms and all three at 4 ms.
    dev.Send("AB"); // 1.04 ms per byte at 9600
    dev.Send("C");
    sim.RunFor(1);
    EXPECT_EQ(p.comm->InBufferCount(), 0);
    sim.Advance(1);
    sim.Pump().DoEvents();
    EXPECT_EQ(p.comm->InBufferCount(), 1);
    sim.RunFor(2);
    p.comm->Input(in);
    EXPECT_EQ(std::string(in.begin(), in.end()), "ABC");
    EXPECT_EQ(dev.Pending(), 0u);

    // A sleep delivers nothing; the next pump delivers all with one notification.
    p.notes = 0;
    // The bytes are due at +10 ms, but the 20 ms sleep delivers nothing. The single pump that
    // follows delivers all three with one notification, and InBufferCount(0) discards them.
    dev.Send("xyz", static_cast<uint32_t>(sim.Now() + 10));
    sim.Clock().Sleep(20);
    EXPECT_EQ(p.comm->InBufferCount(), 0);
    sim.Pump().DoEvents();
    EXPECT_EQ(p.comm->InBufferCount(), 3);
    EXPECT_EQ(p.notes, 1);
    EXPECT_EQ(p.comm->CommEvent(), comEvReceive);
    p.comm->InBufferCount(0);
    EXPECT_EQ(p.comm->InBufferCount(), 0);

    // At 1200 bits per second a byte takes 8.3 ms.
    p.comm->PortOpen(false);
    // Settings applies on the next open. At 1200 bps, 10 bits per byte take about 8.3 ms, so the
    // byte is absent at 8 ms and present at 9.
    p.comm->Settings("1200,N,8,1");
    p.comm->PortOpen(true);
    EXPECT_EQ(dev.Baud(), 1200u);
    dev.Send("Q");
    sim.RunFor(8);
    EXPECT_EQ(p.comm->InBufferCount(), 0);
    sim.RunFor(1);
    EXPECT_EQ(p.comm->InBufferCount(), 1);
}

// Bytes that reach a closed port are dropped, not held until the open.
TEST(SimWire, BytesArrivingWhileClosedAreLost)
{
    SimPlatform sim;
    auto& dev = sim.AddPort(1);
    auto comm = sim.CreateComm();
    dev.Send("lost");
    sim.RunFor(10);
    comm->PortOpen(true);
    dev.Send("kept", static_cast<uint32_t>(sim.Now() + 5));
    sim.RunFor(20);
    std::vector<uint8_t> in;
    comm->Input(in);
    EXPECT_EQ(std::string(in.begin(), in.end()), "kept");
}

TEST(SimComm, StateAndErrors)
{
    SimPlatform sim;
    auto& dev = sim.AddPort(3);
    auto comm = sim.CreateComm();
    EXPECT_EQ(comm->Settings(), "9600,N,8,1");
    EXPECT_EQ(comm->CommPort(), 1);
    EXPECT_FALSE(comm->PortOpen());
    EXPECT_EQ(comm->CommID(), -1);

    // Ports 0 and 256 and a settings text of three fields are refused. Opening port 1, which has
    // no device, fails and records ENOENT.
    EXPECT_EQ(ErrorOf([&] { comm->CommPort(0); }), CommErrc::InvalidPortNumber);
    EXPECT_EQ(ErrorOf([&] { comm->CommPort(256); }), CommErrc::InvalidPortNumber);
    EXPECT_EQ(ErrorOf([&] { comm->Settings("9600,N,8"); }), CommErrc::InvalidSettings);
    EXPECT_EQ(ErrorOf([&] { comm->PortOpen(true); }), CommErrc::PortNotFound); // port 1 has no device
    ASSERT_TRUE(sim.LastOpenFailure(1).has_value());
    EXPECT_EQ(sim.LastOpenFailure(1)->sysErrno, ENOENT);
    EXPECT_EQ(ErrorOf([&] { comm->Output({1}); }), CommErrc::PortNotOpen);
    comm->InBufferCount(0); // harmless while closed
    EXPECT_EQ(comm->InBufferCount(), 0);

    comm->CommPort(3);
    comm->DTREnable(true);
    comm->PortOpen(true);
    EXPECT_TRUE(dev.IsOpen());
    EXPECT_TRUE(dev.Dtr());
    EXPECT_FALSE(dev.Rts());
    EXPECT_GE(comm->CommID(), 0);
    // An open port refuses a port change and a second open. Another comm opening the same port
    // gets PortBusy.
    EXPECT_EQ(ErrorOf([&] { comm->CommPort(4); }), CommErrc::PortAlreadyOpen);
    EXPECT_EQ(ErrorOf([&] { comm->PortOpen(true); }), CommErrc::PortAlreadyOpen);

    auto other = sim.CreateComm();
    other->CommPort(3);
    EXPECT_EQ(ErrorOf([&] { other->PortOpen(true); }), CommErrc::PortBusy);

    // Both bytes carry the write tick 7, since the clock started at 0.
    sim.Advance(7);
    comm->Output({0x41, 0x42});
    EXPECT_EQ(dev.WrittenText(), "AB");
    EXPECT_EQ(dev.WriteTimes(), (std::vector<uint32_t>{7, 7}));

    // Unplugged while open: still reads open, reads nothing, writes fail.
    dev.Send("zz");
    // After the device is unplugged, the port still reads open, bytes in flight never arrive,
    // writes throw DeviceRemoved and the line handle fails. A reopen fails until Plug, and
    // OpenCount counts only the two successful opens.
    dev.Disappear();
    sim.RunFor(5);
    EXPECT_TRUE(comm->PortOpen());
    EXPECT_EQ(comm->InBufferCount(), 0);
    EXPECT_EQ(ErrorOf([&] { comm->Output({1}); }), CommErrc::DeviceRemoved);
    DCB dcb;
    EXPECT_FALSE(sim.LineRate().GetCommState(comm->CommID(), dcb));
    comm->PortOpen(false);
    EXPECT_EQ(ErrorOf([&] { comm->PortOpen(true); }), CommErrc::PortNotFound);
    dev.Plug();
    comm->PortOpen(true);
    EXPECT_EQ(dev.OpenCount(), 2);
}

TEST(SimComm, RefusedOpensMapToTheirErrors)
{
    struct Case {
        int err;
        CommErrc code;
    };
    // Each refused open maps its errno to a code, keeps the raw errno in LastOpenFailure, and
    // leaves the port closed.
    for (auto c :
        {Case{EBUSY, CommErrc::PortBusy}, Case{EACCES, CommErrc::PermissionDenied}, Case{EIO, CommErrc::OpenFailed}}) {
        SimPlatform sim;
        auto& dev = sim.AddPort(2);
        dev.RefuseOpen(c.err);
        auto comm = sim.CreateComm();
        comm->CommPort(2);
        EXPECT_EQ(ErrorOf([&] { comm->PortOpen(true); }), c.code);
        EXPECT_FALSE(comm->PortOpen());
        ASSERT_TRUE(sim.LastOpenFailure(2).has_value());
        EXPECT_EQ(sim.LastOpenFailure(2)->sysErrno, c.err);
    }
}

// SetCommState, keyed by CommID, changes the device baud but not the Settings text. Unknown
// handles and the handle from before a close fail, and reopening applies the settings text again.
TEST(SimLineRate, ByHandleOfTheOpenLine)
{
    SimPlatform sim;
    auto& dev = sim.AddPort(1);
    OpenPort p(sim);
    DCB dcb;
    ASSERT_TRUE(sim.LineRate().GetCommState(p.comm->CommID(), dcb));
    EXPECT_EQ(dcb.BaudRate, 9600u);
    dcb.BaudRate = 19200;
    ASSERT_TRUE(sim.LineRate().SetCommState(p.comm->CommID(), dcb));
    EXPECT_EQ(dev.Baud(), 19200u);
    EXPECT_EQ(p.comm->Settings(), "9600,N,8,1");
    EXPECT_FALSE(sim.LineRate().GetCommState(-1, dcb));
    EXPECT_FALSE(sim.LineRate().SetCommState(12345, dcb));
    int32_t old = p.comm->CommID();
    p.comm->PortOpen(false);
    EXPECT_FALSE(sim.LineRate().GetCommState(old, dcb));
    p.comm->PortOpen(true);
    EXPECT_EQ(dev.Baud(), 9600u); // the settings text again
}

// Ports list in the order added, with "COM<n>" when no name is given. SetPortList takes numbers
// from names, here "COM17" → 17 and "com4" → 4, and keeps the empty name.
TEST(SimPortList, OrderAndNames)
{
    SimPlatform sim;
    sim.AddPort(5);
    sim.AddPort(2, "COM2");
    sim.AddPort(9, "ttyUSB0");
    auto ports = sim.PortList().Ports();
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(ports[0].szName, "COM5");
    EXPECT_EQ(ports[1].szName, "COM2");
    EXPECT_EQ(ports[2].nNumber, 9);
    sim.RemoveFromList(2);
    EXPECT_EQ(sim.PortList().Ports().size(), 2u);

    sim.SetPortList({"COM17", "ttyS0", "", "com4"});
    ports = sim.PortList().Ports();
    ASSERT_EQ(ports.size(), 4u);
    EXPECT_EQ(ports[0].nNumber, 17);
    EXPECT_EQ(ports[2].szName, "");
    EXPECT_EQ(ports[3].nNumber, 4);
}

TEST(SimPump, NestedPumpsDoNotRefireARunningTimerUnlessAllowed)
{
    // The handler waits 10 ms on its first entry. Without reentry the 2 ms timer does not refire
    // inside it, so it makes one call. With reentry it makes five nested calls at depth 2, each
    // too deep to wait again, for six in all.
    for (bool reentry : {false, true}) {
        SimPlatform sim;
        sim.SetTimerReentry(reentry);
        auto timer = sim.CreateTimer();
        timer->Interval(2);
        int depth = 0, maxDepth = 0, calls = 0;
        timer->OnTimer = [&] {
            ++calls;
            maxDepth = std::max(maxDepth, ++depth);
            if (depth == 1)
                sim.RunFor(10); // a wait inside the handler
            --depth;
        };
        timer->Enabled(true);
        sim.RunFor(2);
        EXPECT_EQ(maxDepth, reentry ? 2 : 1) << reentry;
        EXPECT_EQ(calls, reentry ? 6 : 1) << reentry;
    }
}

TEST(SimPump, ComponentsDestroyedInsideHandlersAreSkipped)
{
    SimPlatform sim;
    auto a = sim.CreateTimer();
    auto b = sim.CreateTimer();
    auto info1 = sim.CreateSysInfo();
    auto info2 = sim.CreateSysInfo();
    int bTicks = 0, arrivals = 0;
    for (auto* t : {a.get(), b.get()}) {
        t->Interval(1);
        t->Enabled(true);
    }
    // a's handler destroys b and then a itself, so b never ticks although it was due on the same
    // step. Likewise info1's handler destroys info2 before info2 hears the arrival.
    a->OnTimer = [&] {
        b.reset();
        a.reset();
    };
    b->OnTimer = [&] { ++bTicks; };
    info1->DeviceArrival = [&](int32_t type, int32_t, const std::string& name, int32_t) {
        EXPECT_EQ(type, DBT_DEVTYP_PORT);
        EXPECT_EQ(name, "COM7");
        ++arrivals;
        info2.reset();
    };
    info2->DeviceArrival = [&](int32_t, int32_t, const std::string&, int32_t) { ++arrivals; };
    sim.Arrive("COM7");
    sim.RunFor(3);
    EXPECT_EQ(bTicks, 0);
    EXPECT_EQ(arrivals, 1);

    // A component destroyed by its own notification.
    auto& dev = sim.AddPort(1);
    auto comm = sim.CreateComm();
    comm->PortOpen(true);
    // Destroying the comm inside its own notification must not crash, and it closes the device's
    // side.
    comm->OnComm = [&] { comm.reset(); };
    dev.Send("x");
    sim.RunFor(3);
    EXPECT_EQ(comm, nullptr);
    EXPECT_FALSE(dev.IsOpen());
}

TEST(SimPump, PostedActionsRunWhenDueAndErrorsAreReported)
{
    SimPlatform sim;
    std::vector<int> order;
    // Post takes an absolute tick and PostAfter a delay from now (0 here); both actions due at 5
    // run in posting order. The throw at 6 is caught, kept in UnhandledErrors and passed as its
    // message. RunUntil returns false when the limit passes first.
    sim.Post(5, [&] { order.push_back(2); });
    sim.Post(3, [&] { order.push_back(1); });
    sim.PostAfter(5, [&] { order.push_back(3); });
    sim.Post(6, [] { throw CommError(CommErrc::WriteFailed); });
    std::string seen;
    sim.OnUnhandledError = [&](const std::string& s) { seen = s; };
    EXPECT_TRUE(sim.RunUntil([&] { return order.size() == 3; }, 100));
    EXPECT_EQ(sim.Now(), 5u);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    sim.RunFor(2);
    ASSERT_EQ(sim.UnhandledErrors().size(), 1u);
    EXPECT_EQ(seen, "Write failed");
    EXPECT_FALSE(sim.RunUntil([] { return false; }, 10));
}
