// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <stdexcept>

#include "World.h"
#include "tests/support/ucTKR740Probe.h"

namespace tkr740::test {
namespace {

TEST(EventPoller, OneReadIsRaisedInTheOrderSentWithinOneTick)
{
    World w;
    auto& dev = w.Named(3, std::nullopt);
    w.Open(3);
    dev.Send("CARD-1\r\x07\x1B\x02"
             "000404040404040404\r\n");
    w.sim.RunFor(200);
    EXPECT_EQ(w.log, (Log{"card:CARD-1", "key", "remove", "card:*11111111"}));
    ASSERT_EQ(w.times.size(), 4u);
    EXPECT_EQ(w.times.front(), w.times.back());
}

TEST(EventPoller, CardQueuedBehindAnArrivalWaitsForItsHandling)
{
    World w;
    auto& com3 = w.Named(3, std::nullopt);
    w.Named(7, "TKR740-02");
    w.ctl.CommPort(3);
    w.sim.Arrive("COM7");
    w.sim.RunFor(1); // queued as "Insert": no port was open
    w.ctl.PortOpen(true);
    com3.Send("CARD-1\r");
    const uint64_t t0 = w.sim.Now();

    w.sim.RunFor(6000);
    EXPECT_EQ(w.log, (Log{"N COM7", "port:COM7 Insert", "card:CARD-1"}));
    ASSERT_EQ(w.times.size(), 3u);
    EXPECT_GE(w.times[1] - t0, 4000u);
    EXPECT_TRUE(w.ctl.PortOpen());
    EXPECT_EQ(w.ctl.CommPort(), 7);
    EXPECT_FALSE(com3.IsOpen());
}

TEST(EventPoller, ArrivalWithoutAnsweringReaderIsDroppedQuietly)
{
    const struct {
        const char* trace;
        bool bDevice;
        std::optional<std::string> name;
        bool bFailWrites = false;
    } cases[] = {
        {"silent device", true, std::nullopt},
        {"no device behind the name", false, std::nullopt},
        {"reader of another product", true, "TKR215"},
        {"name differs in letter case", true, "tkr740"},
        {"device takes no bytes", true, "TKR740", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trace);
        World w;
        if (c.bDevice)
            w.Named(8, c.name).FailWrites(c.bFailWrites);
        w.sim.Arrive("COM8");
        w.sim.RunFor(6000);
        EXPECT_FALSE(w.ctl.PortOpen());
        EXPECT_EQ(w.log, c.bDevice && !c.bFailWrites ? Log{"N COM8"} : Log{});
        EXPECT_TRUE(w.sim.UnhandledErrors().empty());
        if (c.bDevice) {
            EXPECT_FALSE(w.sim.Device(8).IsOpen());
        }
    }
}

TEST(EventPoller, ArrivalTakesTheNameAScanLeftUnclaimed)
{
    World w;
    w.Named(3, "TKR740-02");
    auto& com7 = w.Named(7, std::nullopt);
    ASSERT_TRUE(w.ctl.AutoScan());
    w.ctl.PortOpen(false);
    w.log.clear();

    w.sim.Arrive("COM7");
    w.sim.RunFor(6000);
    EXPECT_EQ(w.log, Log{"port:COM7 Insert"});
    EXPECT_EQ(com7.WrittenText(), "");
    EXPECT_TRUE(com7.IsOpen());
}

TEST(EventPoller, NestedTickDoesNotRaiseTheFrontItemAgain)
{
    World w;
    w.sim.SetTimerReentry(true);
    auto& dev = w.Named(3, std::nullopt);
    w.Open(3);
    // The handler waits (and so pumps the poller's timer) and meanwhile the
    // reader sends one more card, which the same pass must raise.
    w.ctl.OnCard = [&](const std::string& s) {
        w.Note("card:" + s);
        if (s == "A")
            dev.Send("C\r");
        w.ctl.Beep();
    };
    dev.Send("A\rB\r");
    w.sim.RunFor(2000);
    EXPECT_EQ(w.log, (Log{"card:A", "card:B", "card:C"}));
    EXPECT_TRUE(w.sim.UnhandledErrors().empty());
}

TEST(EventPoller, HandlerErrorDoesNotJamTheQueue)
{
    World w;
    auto& dev = w.Named(3, std::nullopt);
    w.Open(3);
    w.ctl.OnCard = [&](const std::string& s) {
        w.Note("card:" + s);
        if (s == "BAD")
            throw std::runtime_error("handler failed");
    };
    dev.Send("BAD\rGOOD\r");
    w.sim.RunFor(500);
    EXPECT_EQ(w.log, (Log{"card:BAD", "card:GOOD"}));
    EXPECT_EQ(w.sim.UnhandledErrors().size(), 1u);
}

TEST(EventPoller, WaitsWhileTheThresholdIsOffAndStopsWhenEmpty)
{
    World w;
    ucTKR740Probe probe(w.ctl);
    probe.MSComm().RThreshold(0);
    probe.QueueEvent(3);
    w.sim.RunFor(100);
    EXPECT_EQ(w.log, Log{});
    EXPECT_TRUE(probe.TimerEvent().Enabled());

    probe.MSComm().RThreshold(1);
    w.sim.RunFor(15);
    EXPECT_EQ(w.log, Log{"key"});
    w.sim.RunFor(15);
    EXPECT_FALSE(probe.TimerEvent().Enabled());
    EXPECT_TRUE(probe.Events().empty());
}

// A link replaced ten times within two seconds (each time removed, then
// back): one take-up, as soon as the port has been quiet for the quiet period.
TEST(EventPoller, RelinkedPortIsTakenUpOnceWhenItHasSettled)
{
    World w;
    w.Named(7, "TKR740-02");
    const uint32_t t0 = static_cast<uint32_t>(w.sim.Now());
    constexpr uint32_t kLast = 1800;
    w.sim.Arrive("COM7");
    for (uint32_t at = 200; at <= kLast; at += 200)
        w.sim.Post(t0 + at, [&] {
            w.sim.Remove("COM7");
            w.sim.Arrive("COM7");
        });
    w.sim.RunFor(12000);
    EXPECT_EQ(w.log, (Log{"N COM7", "port:COM7 Insert"}));
    ASSERT_EQ(w.times.size(), 2u);
    EXPECT_GE(w.times[0], t0 + kLast + 4000);
    EXPECT_LE(w.times[1], t0 + kLast + 4000 + 1000);
    EXPECT_TRUE(w.ctl.PortOpen());
}

// An arrival whose port has gone again by its turn is dropped without a
// byte sent. A removal cancels it (and is not reported either: the host never
// heard of the port); a port that left the system's list without a word is
// passed over too. Either way nothing waits out a quiet period for it.
TEST(EventPoller, ArrivalOfAPortGoneAgainIsDroppedWithoutTraffic)
{
    const struct {
        const char* trace;
        uint32_t goneAfterMs; // after the arrival
        bool bRemoval; // a removal notification comes
        uint32_t maxMarkerMs; // when the item queued behind it is raised
    } cases[] = {
        {"removed before its turn", 0, true, 20},
        {"removed during its quiet wait", 1000, true, 4100},
        {"left the list before its turn, unnoticed", 0, false, 20},
        {"left the list during its quiet wait, unnoticed", 1000, false, 4100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trace);
        World w;
        auto& com7 = w.Named(7, "TKR740-02");
        auto gone = [&] {
            com7.Disappear();
            w.sim.RemoveFromList(7);
            if (c.bRemoval)
                w.sim.Remove("COM7");
        };
        const uint64_t t0 = w.sim.Now();
        w.sim.Arrive("COM7");
        w.sim.Remove("COM9"); // a marker queued behind the arrival
        if (c.goneAfterMs == 0)
            gone();
        else
            w.sim.PostAfter(c.goneAfterMs, gone);
        w.sim.RunFor(6000);
        EXPECT_EQ(w.log, Log{"port:COM9 Remove without close (Current use COM1)"});
        ASSERT_EQ(w.times.size(), 1u);
        EXPECT_LE(w.times[0] - t0, c.maxMarkerMs);
        EXPECT_EQ(com7.OpenCount(), 0);
        EXPECT_FALSE(w.ctl.PortOpen());
    }
}

// The port of a running query goes and comes back five times. The query ends
// by its own time-out; the take-up comes after it, once, not nested in it.
TEST(EventPoller, ArrivalIsNotTakenUpInsideARunningCommand)
{
    World w;
    auto& com3 = w.Named(3, "TKR740-02");
    w.replyDelayMs = 800;
    w.Open(3);
    w.log.clear();
    for (uint32_t i = 0; i < 5; ++i) {
        w.sim.PostAfter(50 + 100 * i, [&] {
            com3.Disappear();
            w.sim.Remove("COM3");
        });
        w.sim.PostAfter(100 + 100 * i, [&] {
            com3.Plug();
            w.sim.Arrive("COM3");
        });
    }
    const uint64_t t0 = w.sim.Now();
    EXPECT_EQ(w.ctl.GetModuleName(), "");
    EXPECT_TRUE(w.ctl.Timeout());
    EXPECT_LE(w.sim.Now() - t0, 1100u);

    w.sim.RunFor(8000);
    EXPECT_EQ(w.log, (Log{"N COM3", "port:COM3 Remove", "N COM3", "port:COM3 Insert"}));
    EXPECT_TRUE(w.ctl.PortOpen());
}

// Shutting the control down ends the wait it is in at once; after that
// nothing more is sent and no port is opened.
TEST(Shutdown, EndsTheRunningWaitAndNothingMoreIsSent)
{
    enum What { TakeUp, Query, Scan };
    const struct {
        const char* trace;
        What what;
    } cases[] = {
        {"quiet wait of a take-up", TakeUp},
        {"reply wait of a query", Query},
        {"scan", Scan},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trace);
        World w;
        auto& com3 = w.Named(3, std::nullopt);
        auto& com4 = w.Named(4, std::nullopt);
        auto& com7 = w.Named(7, "TKR740-02");
        uint64_t tStop = 0;
        bool bStopped = false;
        w.sim.PostAfter(300, [&] {
            w.ctl.UserControl_Terminate();
            tStop = w.sim.Now();
        });
        if (c.what == TakeUp) {
            w.sim.Arrive("COM7");
            w.sim.RunUntil([&] { return tStop != 0; }, 1000);
        } else if (c.what == Query) {
            w.Open(3);
            EXPECT_EQ(w.ctl.GetModuleName(), "");
        } else {
            EXPECT_FALSE(w.ctl.AutoScan());
        }
        ASSERT_NE(tStop, 0u);
        bStopped = true;
        // The outer loop regains control only when the wait has ended.
        EXPECT_LE(w.sim.Now() - tStop, 5u);
        const std::size_t logged = w.log.size();
        w.ctl.GetVersion();
        w.ctl.Beep();
        w.ctl.PortOpen(true);
        w.sim.RunFor(6000);
        EXPECT_TRUE(bStopped);
        EXPECT_EQ(com3.WrittenText(), c.what == TakeUp ? "" : "N");
        EXPECT_EQ(com4.OpenCount(), 0);
        EXPECT_EQ(com7.OpenCount(), 0);
        EXPECT_FALSE(w.ctl.PortOpen());
        EXPECT_EQ(w.log.size(), logged) << "nothing is reported after the shutdown";
    }
}

} // namespace
} // namespace tkr740::test
