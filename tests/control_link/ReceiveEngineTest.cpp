// SPDX-License-Identifier: MIT
// The byte rules of the receive engine, the buffer's growth and cap, and the
// notification/tick path that feeds them.
#include "ControlFixture.h"

#include "control/link/Codec.h"

namespace tkr740 {
bool operator==(const EventItem& a, const EventItem& b)
{
    return a.nCode == b.nCode && a.aValues == b.aValues;
}
std::ostream& operator<<(std::ostream& os, const EventItem& e)
{
    os << "(" << e.nCode;
    for (const auto& v : e.aValues)
        os << ", \"" << v << "\"";
    return os << ")";
}
} // namespace tkr740

using namespace tkr740;
using tkr740::test::ControlTest;

namespace {

struct ReceiveEngine : ControlTest { };

struct RxCase {
    const char* name;
    bool chkSum; // m_bRxChkSum
    bool cmdBusy; // m_bCmdBusy
    std::string bytes;
    std::string line; // what stays in the buffer
    bool rxDone;
    bool chkOK;
    bool skipLF;
    bool escape;
    std::vector<EventItem> events;
};

EventItem Card(const std::string& s)
{
    return {1, {s}};
}
const EventItem kRemoved{2, {}};
const EventItem kKey{3, {}};

} // namespace

TEST_F(ReceiveEngine, ByteRules)
{
    const std::string s20(20, '5'), s22 = "00" + std::string(20, '4'), s30 = "FF" + std::string(28, 'F');
    const RxCase cases[] = {
        {"reply line", false, false, "\x02TKR740\r\n", "", true, true, false, false, {Card("TKR740")}},
        {"card 18", false, false, "000404040404040404\r", "", true, true, true, false, {Card("*11111111")}},
        {"card all FF", false, false, "FFFFFFFFFFFFFFFFFF\r", "", true, true, true, false, {Card("*00000000")}},
        {"card 22", false, false, s22 + "\r", "", true, true, true, false, {Card("*1111111111")}},
        {"card 30", false, false, s30 + "\r", "", true, true, true, false, {Card("*00000000000000")}},
        {"20 chars raw", false, false, s20 + "\r", "", true, true, true, false, {Card(s20)}},
        {"lone CR", false, false, "\r", "", true, true, true, false, {}},
        {"BEL and ESC inside a line", false, false,
            "AB\x07"
            "C\x1B"
            "D\r",
            "", true, true, true, true, {kKey, kRemoved, Card("ABCD")}},
        {"ACK NAK consumed", false, true,
            "\x06"
            "A\x15"
            "B\r",
            "AB", true, true, true, false, {}},
        {"CR LF LF keeps the second LF", false, false, "X\r\n\n", "\n", true, true, false, false, {Card("X")}},
        {"LF after data after CR dropped", false, true, "X\rA\n", "XA", true, true, false, false, {}},
        {"STX discards the line so far", false, true, "JUNK\x02OK\r", "OK", true, true, true, false, {}},
        {"NUL is data", false, true, std::string("A\0B\r", 4), std::string("A\0B", 3), true, true, true, false, {}},
        {"busy keeps the line", false, true, "ABC\r", "ABC", true, true, true, false, {}},
        {"checksum passes", true, false, "12396\r", "", true, true, true, false, {Card("123")}},
        {"checksum passes, busy", true, true, "12396\r", "123", true, true, true, false, {}},
        {"checksum lower case", true, true, "OK9a\r", "OK", true, true, true, false, {}},
        {"checksum fails", true, false, "12369\r", "123", true, false, true, false, {}},
        {"two bytes need no checksum", true, false, "12\r", "", true, true, true, false, {Card("12")}},
        {"two bytes, busy", true, true, "12\r", "12", true, true, true, false, {}},
        {"no CR yet", false, false, "ABC\n", "ABC\n", false, false, false, false, {}},
        {"card line after a failed one is appended", true, false, "12369\r4", "1234", true, false, true, false, {}},
    };
    for (const auto& c : cases) {
        sim::SimPlatform plat;
        ucTKR740 ctrl(plat);
        ucTKR740Probe p(ctrl);
        p.RxChkSum() = c.chkSum;
        p.CmdBusy() = c.cmdBusy;
        p.ProcessRx(c.bytes);
        SCOPED_TRACE(c.name);
        EXPECT_EQ(p.Line(), c.line);
        EXPECT_EQ(p.RxDone(), c.rxDone);
        EXPECT_EQ(p.RxChkOK(), c.chkOK);
        EXPECT_EQ(p.SkipLF(), c.skipLF);
        EXPECT_EQ(p.EscapeFlag(), c.escape);
        EXPECT_EQ(std::vector<EventItem>(p.Events().begin(), p.Events().end()), c.events);
        EXPECT_EQ(p.TimerEvent().Enabled(), !c.events.empty());
    }
}

TEST_F(ReceiveEngine, BufferGrowsBy101)
{
    std::vector<std::size_t> sizes;
    for (int i = 0; i < 250; ++i) {
        probe.AddRxByte(static_cast<uint8_t>('a' + i % 26));
        if (sizes.empty() || sizes.back() != probe.RxBuf().size())
            sizes.push_back(probe.RxBuf().size());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{101, 202, 303}));
    EXPECT_EQ(probe.RxLen(), 250);
    EXPECT_EQ(probe.GetRxString().size(), 250u);
    EXPECT_EQ(probe.GetRxString()[249], 'a' + 249 % 26);

    probe.ResetReceive(); // keeps the capacity
    EXPECT_EQ(probe.RxLen(), 0);
    EXPECT_EQ(probe.RxBuf().size(), 303u);
    EXPECT_EQ(probe.GetRxString(), "");
}

// A line beyond the cap is dropped whole: no tail of it may pass for a card
// or a reply, and what follows its end is read as usual.
TEST_F(ReceiveEngine, OverLongLineIsDroppedUpToItsEnd)
{
    const std::string big(100'000, 'a'), atCap(codec::kRxCap, 'b');
    const struct {
        const char* name;
        bool cmdBusy;
        std::string bytes;
        std::string line;
        bool rxDone;
        std::vector<EventItem> events;
    } cases[] = {
        {"tail not a card; the next line without STX is", false, big + "bc\r\n000404040404040404\r\n", "", true,
            {Card("*11111111")}},
        {"tail not a reply", true, big + "bc\r\n", "", false, {}},
        {"the reply after it is taken", true, big + "bc\r\nOK\r\n", "OK", true, {}},
        {"STX ends it", false, big + "\x02XY\r", "", true, {Card("XY")}},
        {"control bytes still count", false, big + "\x07" + big + "\r", "", false, {kKey}},
        {"a line of exactly the cap is kept", true, atCap + "\r", atCap, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::SimPlatform plat;
        ucTKR740 ctrl(plat);
        ucTKR740Probe p(ctrl);
        p.CmdBusy() = c.cmdBusy;
        p.ProcessRx(c.bytes);
        EXPECT_EQ(p.Line(), c.line);
        EXPECT_EQ(p.RxDone(), c.rxDone);
        EXPECT_EQ(std::vector<EventItem>(p.Events().begin(), p.Events().end()), c.events);
        EXPECT_LE(p.RxBuf().size(), static_cast<std::size_t>(codec::kRxCap) + 101);
    }
}

// An adapter may hand over a reply's CR and its LF in separate reads, the LF
// only after the command has taken its line. The LF is still the reply's: it
// must neither start the next reply nor make a card line that follows
// without STX 19 characters long.
TEST_F(ReceiveEngine, LateLfOfATakenReplyIsDropped)
{
    const std::string card = "000404040404040404\r\n";
    const struct {
        const char* name;
        std::vector<std::string> reads; // after the reply has been taken, 60 ms apart
        bool bNextQuery; // another query runs while the LF comes
    } cases[] = {
        {"LF in a read of its own", {"\n", card}, false},
        {"LF at the front of the card's read", {"\n" + card}, false},
        {"LF during the next query", {card}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::SimPlatform plat;
        auto& com = plat.AddPort(1);
        ucTKR740 ctrl(plat);
        std::vector<std::string> got;
        ctrl.OnCard = [&](const std::string& s) { got.push_back(s); };
        ctrl.UserControl_ReadProperties(true);
        ctrl.CommPort(1);
        ctrl.PortOpen(true);
        com.OnWrite = [&](const uint8_t* b, std::size_t) {
            com.Send(b[0] == 'N' ? "TKR740-02\r" : "V1.0\r\n");
            if (b[0] == 'N' && c.bNextQuery)
                com.Send("\n", static_cast<uint32_t>(plat.Now() + 60));
        };
        EXPECT_EQ(ctrl.GetModuleName(), "TKR740-02");
        if (c.bNextQuery) {
            EXPECT_EQ(ctrl.GetVersion(), "V1.0");
        }
        for (const auto& read : c.reads) {
            plat.RunFor(60);
            com.Send(read);
        }
        plat.RunFor(300);
        EXPECT_EQ(got, std::vector<std::string>{"*11111111"});
    }
}

TEST_F(ReceiveEngine, ResetReceiveClearsLineStateAndWaitingBytesOnly)
{
    Open();
    dev.Send("zz");
    sim.RunFor(5);
    EXPECT_EQ(probe.MSComm().InBufferCount(), 2);
    probe.RxChkSum() = true;
    probe.CmdBusy() = true;
    Feed("\x1B"
         "AB\r");
    probe.RxEvent() = true;
    probe.ResetReceive();
    EXPECT_EQ(probe.MSComm().InBufferCount(), 0);
    EXPECT_FALSE(probe.RxDone());
    EXPECT_FALSE(probe.EscapeFlag());
    EXPECT_FALSE(probe.RxChkOK());
    EXPECT_EQ(probe.RxLen(), 0);
    EXPECT_TRUE(probe.SkipLF());
    EXPECT_TRUE(probe.RxEvent());
    EXPECT_TRUE(probe.RxChkSum());
    EXPECT_EQ(probe.Events().size(), 1u);
}

TEST_F(ReceiveEngine, NotificationEnablesTheTickWhichReadsEverythingOnce)
{
    Open();
    probe.CmdBusy() = true; // keep the line in the buffer
    dev.Send("HELLO");
    sim.RunFor(6);
    EXPECT_TRUE(probe.RxEvent());
    EXPECT_TRUE(probe.TimerReceive().Enabled());
    EXPECT_EQ(probe.RxLen(), 0);

    // The first byte came at 2 ms: the tick runs 50 ms later and reads all five.
    sim.RunFor(46);
    EXPECT_EQ(probe.Line(), "HELLO");
    EXPECT_FALSE(probe.TimerReceive().Enabled());
    EXPECT_EQ(probe.MSComm().InBufferCount(), 0);
    const uint8_t* reused = probe.InputBuffer().data();

    // Bytes arriving while the tick is pending do not postpone it.
    probe.ResetReceive();
    dev.Send("AB");
    dev.Send("CD", static_cast<uint32_t>(sim.Now() + 30));
    sim.RunFor(53);
    EXPECT_EQ(probe.Line(), "ABCD");
    EXPECT_EQ(probe.InputBuffer().data(), reused); // the read buffer is reused
}

TEST_F(ReceiveEngine, TickAfterCloseFindsNothing)
{
    Open();
    dev.Send("DATA\r");
    sim.RunFor(8);
    EXPECT_TRUE(probe.TimerReceive().Enabled());
    ctl->PortOpen(false);
    sim.RunFor(100);
    EXPECT_FALSE(probe.TimerReceive().Enabled());
    EXPECT_EQ(probe.RxLen(), 0);
    EXPECT_TRUE(cards.empty());
}

TEST_F(ReceiveEngine, UnsolicitedCardReachesTheHost)
{
    Open();
    dev.Send("\x02"
             "000404040404040404\r\n");
    sim.RunFor(120);
    EXPECT_EQ(cards, std::vector<std::string>{"*11111111"});
    EXPECT_FALSE(probe.SkipLF());
}

// A card presented while a query waits may arrive in the same read as the
// reply: the reply must come back intact and the card still be raised.
TEST_F(ReceiveEngine, BytesAfterAWaitedReplyStartALineOfTheirOwn)
{
    Open();
    dev.OnWrite = [this](const uint8_t*, std::size_t) {
        dev.Send("TKR740-02\r\n\x02"
                 "000404040404040404\r\n");
    };
    EXPECT_EQ(ctl->GetModuleName(), "TKR740-02");
    sim.RunFor(200);
    EXPECT_EQ(cards, std::vector<std::string>{"*11111111"});
    EXPECT_FALSE(probe.SkipLF());
}

// An STX starts a new line; it must not throw away later lines that already
// wait in the port behind the read being processed.
TEST_F(ReceiveEngine, StxKeepsBytesWaitingInThePort)
{
    Open();
    dev.Send("\x02"
             "000404040404040404\r\n");
    sim.RunFor(30); // delivered to the port; the tick is still pending
    ASSERT_GT(probe.MSComm().InBufferCount(), 0);
    Feed("\x02"
         "FFFFFFFFFFFFFFFFFF\r\n"); // an earlier read, processed now
    sim.RunFor(200);
    EXPECT_EQ(cards, (std::vector<std::string>{"*00000000", "*11111111"}));
}
