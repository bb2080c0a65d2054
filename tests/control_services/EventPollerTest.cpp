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
    w.Named(7, "TKR740-02", /*bListed=*/false);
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
            w.Named(8, c.name, false).FailWrites(c.bFailWrites);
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
    auto& com7 = w.Named(7, std::nullopt, false);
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

} // namespace
} // namespace tkr740::test
