// SPDX-License-Identifier: MIT
// The reply wait and the quiet wait in virtual time: restarts, cancel,
// nesting, the degenerate time-outs, a wrapping tick, blocking instead of
// spinning, and the bound on a wait that bytes keep restarting.
#include "ControlFixture.h"

using namespace tkr740;
using tkr740::test::ControlTest;

namespace {

struct Waits : ControlTest {
    Waits() { Open(); }
    explicit Waits(uint32_t startTick)
        : ControlTest(startTick)
    {
        Open();
    }
    // As a query does before it sends.
    void Arm()
    {
        probe.CmdBusy() = true;
        probe.ResetReceive();
    }
    void ReplyTimesOut(int32_t t)
    {
        Arm();
        EXPECT_EQ(probe.WaitReply(t), "");
        EXPECT_TRUE(ctl->Timeout());
    }
    void Quiet(int32_t t) { probe.WaitQuiet(t); }
};

// The reply wait (armed as a query arms it, and timing out) and the quiet
// wait, for cases that hold for both.
struct WaitKind {
    const char* name;
    void (Waits::*wait)(int32_t);
};
const WaitKind kBothWaits[] = {{"reply", &Waits::ReplyTimesOut}, {"quiet", &Waits::Quiet}};

struct WaitsNearWrap : Waits {
    WaitsNearWrap()
        : Waits(0xFFFFFFFFu - 40)
    {
    }
};

} // namespace

TEST_F(Waits, ReplyLineEndsTheWait)
{
    Arm();
    dev.Send("TKR740\r\n", 100);
    EXPECT_EQ(probe.WaitReply(1000), "TKR740");
    EXPECT_FALSE(ctl->Timeout());
    EXPECT_EQ(probe.RxLen(), 0);
    EXPECT_FALSE(probe.SkipLF());
    EXPECT_TRUE(probe.RxDone()); // left for the caller's next reset
    EXPECT_FALSE(ctl->Busy());
    EXPECT_LT(sim.Now(), 250u);
}

TEST_F(Waits, SilenceTimesOut)
{
    Arm();
    const uint64_t t0 = sim.Now();
    EXPECT_EQ(probe.WaitReply(300), "");
    EXPECT_TRUE(ctl->Timeout());
    EXPECT_GE(sim.Now() - t0, 300u);
    EXPECT_LE(sim.Now() - t0, 302u);
    EXPECT_EQ(probe.BusyCount(), 0);
}

TEST_F(Waits, EveryByteRestartsTheTimeoutUntilCancel)
{
    Arm();
    for (uint32_t t = 900; t < 20000; t += 900)
        dev.Send("x", t);
    bool busyInside = false;
    sim.Post(8000, [&] {
        busyInside = ctl->Busy();
        ctl->Cancel();
    });
    EXPECT_EQ(probe.WaitReply(1000), "");
    EXPECT_TRUE(ctl->Timeout());
    EXPECT_TRUE(busyInside);
    EXPECT_GE(sim.Now(), 8000u);
    EXPECT_LT(sim.Now(), 8010u);
    EXPECT_FALSE(ctl->Busy());
}

TEST_F(Waits, CancelBeforeTheWaitHasNoEffect)
{
    Arm();
    ctl->Cancel();
    const uint64_t t0 = sim.Now();
    probe.WaitReply(200);
    EXPECT_GE(sim.Now() - t0, 200u);
}

TEST_F(Waits, NestedWaitsKeepBusyUntilBothEnd)
{
    Arm();
    std::vector<std::pair<bool, int>> seen; // Busy() and the count, as a handler sees them
    sim.Post(10, [&] {
        seen.push_back({ctl->Busy(), probe.BusyCount()});
        sim.Post(15, [&] { seen.push_back({ctl->Busy(), probe.BusyCount()}); });
        probe.WaitReply(20);
        seen.push_back({ctl->Busy(), probe.BusyCount()});
    });
    probe.WaitReply(100);
    EXPECT_FALSE(ctl->Busy());
    const std::vector<std::pair<bool, int>> expected = {{true, 1}, {true, 2}, {true, 1}};
    EXPECT_EQ(seen, expected);
}

TEST_F(Waits, CancelEndsTheInnerWaitFirstThenTheOuter)
{
    Arm();
    uint64_t innerEnd = 0;
    sim.Post(10, [&] {
        sim.Post(20, [&] { ctl->Cancel(); });
        probe.WaitReply(1000);
        innerEnd = sim.Now();
    });
    probe.WaitReply(1000);
    EXPECT_GE(innerEnd, 20u);
    EXPECT_LT(innerEnd, 30u);
    EXPECT_LT(sim.Now(), 40u); // the outer one ended at its next check
    EXPECT_TRUE(ctl->Timeout());
}

TEST_F(Waits, ZeroAndOneMillisecond)
{
    Arm();
    uint64_t pumps = sim.PumpCount(), now = sim.Now();
    EXPECT_EQ(probe.WaitReply(0), "");
    EXPECT_TRUE(ctl->Timeout());
    EXPECT_EQ(sim.PumpCount() - pumps, 1u);
    EXPECT_EQ(sim.Now(), now);

    // One millisecond: no sleeping, pumping until the tick moves on.
    pumps = sim.PumpCount();
    EXPECT_EQ(probe.WaitReply(1), "");
    EXPECT_EQ(sim.SleptMs(), 0u);
    EXPECT_EQ(sim.Now(), now + 1);
    EXPECT_GT(sim.PumpCount() - pumps, 1u);

    // A line already complete is taken by the first check.
    Feed("OK\r");
    EXPECT_EQ(probe.WaitReply(0), "OK");
    EXPECT_FALSE(ctl->Timeout());
}

TEST_F(Waits, FailedChecksumEndsTheWaitAtOnce)
{
    Arm();
    probe.RxChkSum() = true;
    dev.Send("12369\r", 10);
    const uint64_t t0 = sim.Now();
    EXPECT_EQ(probe.WaitReply(1000), "");
    EXPECT_FALSE(ctl->Timeout());
    EXPECT_EQ(probe.Line(), "123");
    EXPECT_LT(sim.Now() - t0, 100u);
}

TEST_F(Waits, QuietWaitRestartsOnBytesIgnoresCancelAndIsNotBusy)
{
    for (uint32_t t : {100u, 200u})
        dev.Send("x", t);
    bool busyInside = true;
    sim.Post(150, [&] {
        busyInside = ctl->Busy();
        ctl->Cancel();
    });
    probe.WaitQuiet(250);
    EXPECT_FALSE(busyInside);
    // The last byte came at 201; its notification at 202, its tick later.
    EXPECT_GE(sim.Now(), 202u + 250u);
    EXPECT_LE(sim.Now(), 202u + 252u);

    const uint64_t t0 = sim.Now();
    ctl->PortOpen(false);
    probe.WaitQuiet(250); // closed port: still the full time
    EXPECT_GE(sim.Now() - t0, 150u + 250u);
}

TEST_F(WaitsNearWrap, TickWrapIsAShortStep)
{
    Arm();
    const uint64_t t0 = sim.Now();
    EXPECT_EQ(probe.WaitReply(200), "");
    EXPECT_GE(sim.Now() - t0, 200u);
    EXPECT_LE(sim.Now() - t0, 202u);
    EXPECT_LT(sim.Tick(), 1000u); // the tick did wrap

    const uint64_t t1 = sim.Now();
    sim.Advance(static_cast<uint32_t>(0xFFFFFFFFu - sim.Tick() - 20)); // close to the next wrap
    const uint64_t t2 = sim.Now();
    probe.WaitQuiet(100);
    EXPECT_GE(sim.Now() - t2, 100u);
    EXPECT_LE(sim.Now() - t2, 102u);
    (void)t1;
}

TEST_F(Waits, SilentWaitsBlockUntilATimerIsDueInsteadOfSpinning)
{
    // A host timer keeps ticking inside the wait; between its ticks the
    // wait blocks, so the pump runs about once a tick, not once a millisecond.
    auto host = sim.CreateTimer();
    int ticks = 0;
    host->Interval(100);
    host->OnTimer = [&] { ++ticks; };
    host->Enabled(true);
    for (const WaitKind& k : kBothWaits) {
        SCOPED_TRACE(k.name);
        ticks = 0;
        const uint64_t t0 = sim.Now(), pumps0 = sim.PumpCount();
        (this->*k.wait)(1000);
        EXPECT_GE(sim.Now() - t0, 1000u);
        EXPECT_LE(sim.Now() - t0, 1001u);
        EXPECT_EQ(ticks, 10);
        EXPECT_LE(sim.PumpCount() - pumps0, 13u);
    }
}

TEST_F(Waits, BytesWithoutAnEndOfLineEndTheWaitAtTenTimesItsTime)
{
    const struct {
        const WaitKind& kind;
        int32_t time;
        uint32_t every; // a byte this often, always inside the time
    } cases[] = {{kBothWaits[0], 1000, 500}, {kBothWaits[1], 250, 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind.name);
        const auto t0 = static_cast<uint32_t>(sim.Now());
        const uint32_t bound = 10u * static_cast<uint32_t>(c.time);
        for (uint32_t t = t0 + c.every; t < t0 + 2 * bound; t += c.every)
            dev.Send("x", t);
        (this->*c.kind.wait)(c.time);
        EXPECT_GE(sim.Now() - t0, bound);
        EXPECT_LE(sim.Now() - t0, bound + 2);
        sim.RunUntil([&] { return dev.Pending() == 0; }, 2 * bound);
    }
}

TEST_F(ControlTest, AStreamingDeviceDoesNotHoldUpTheScan)
{
    // COM1 answers the module-name query with a stream that never ends a
    // line; the reader on COM2 is still found, after COM1's bounded wait.
    dev.OnWrite = [this](const uint8_t* p, std::size_t n) {
        if (n == 1 && p[0] == 'N')
            for (uint32_t t = 10; t < 120000; t += 100)
                dev.Send("0", static_cast<uint32_t>(sim.Now() + t));
    };
    sim::SimSerialDevice& reader = sim.AddPort(2);
    reader.OnWrite = [&](const uint8_t* p, std::size_t n) {
        if (n == 1 && p[0] == 'N')
            reader.Send("TKR740\r\n", static_cast<uint32_t>(sim.Now() + 2));
    };
    EXPECT_TRUE(ctl->AutoScan());
    EXPECT_EQ(ctl->CommPort(), 2);
    EXPECT_EQ(errors, std::vector<std::string>{"COM1 not found device!"});
    EXPECT_LT(sim.Now(), 10000u + 1000u);
}
