// SPDX-License-Identifier: MIT
// The framed command exchange: frame layout, refusals, retries, the reply
// checksum and the exchange flag on every way out.
#include <cerrno>

#include "ControlFixture.h"

using namespace tkr740;
using tkr740::test::ControlTest;

namespace {

struct Framed : ControlTest {
    Framed() { Open(); }
    std::vector<uint8_t> Bytes(std::initializer_list<int> v)
    {
        std::vector<uint8_t> out;
        for (int b : v)
            out.push_back(static_cast<uint8_t>(b));
        return out;
    }
    // The reader answers every frame with this text.
    void AnswerWith(const std::string& reply)
    {
        dev.OnWrite
            = [this, reply](const uint8_t*, std::size_t) { dev.Send(reply, static_cast<uint32_t>(sim.Now() + 5)); };
    }
};

} // namespace

// Each case checks the frame STX, command bytes, an optional two-digit checksum and CR. 'A'+'B' =
// 0x41+0x42 = 0x83 goes out as '3' then '8'; 0x05 has one digit, so a 0x00 byte comes before '5';
// 0x80+0x80 = 0x100 keeps only 0x00 and takes that one-digit form.
TEST_F(Framed, FrameLayout)
{
    struct Case {
        std::string cmd;
        bool tx;
        std::vector<int> frame;
    };
    const Case cases[] = {
        {"AB", false, {0x02, 'A', 'B', 0x0D}},
        {"AB", true, {0x02, 'A', 'B', '3', '8', 0x0D}}, // 0x83, low digit first
        {"OK", true, {0x02, 'O', 'K', 'A', '9', 0x0D}}, // 0x9A
        {"\x05", true, {0x02, 0x05, 0x00, '5', 0x0D}}, // one digit: 0x00 first
        {std::string("\0\x02\r", 3), false, {0x02, 0x00, 0x02, 0x0D, 0x0D}}, // nothing escaped
        {std::string(1, '\x80') + "\x80", true, {0x02, 0x80, 0x80, 0x00, '0', 0x0D}},
    };
    for (const auto& c : cases) {
        dev.ClearWritten();
        // The flag is set before each call because a wait of 0 returns empty yet clears it: no
        // reply was awaited, so there is no time-out.
        probe.TimeoutFlag() = true;
        EXPECT_EQ(ctl->SendNovaCmd(c.cmd, 0, c.tx), "");
        std::vector<uint8_t> want(c.frame.begin(), c.frame.end());
        EXPECT_EQ(dev.Written(), want) << c.cmd;
        EXPECT_FALSE(ctl->Timeout());
        EXPECT_FALSE(probe.CmdBusy());
    }
}

// Three refusals: an empty command, an exchange already running, and a closed port. None of them
// writes, and Timeout stays as set at the start.
TEST_F(Framed, RefusedExchangesSendNothingAndChangeNothing)
{
    probe.TimeoutFlag() = true;
    EXPECT_EQ(ctl->SendNovaCmd(""), "");
    probe.CmdBusy() = true;
    EXPECT_EQ(ctl->SendNovaCmd("AB"), "");
    probe.CmdBusy() = false;
    ctl->PortOpen(false);
    EXPECT_EQ(ctl->SendNovaCmd("AB"), "");
    EXPECT_TRUE(dev.Written().empty());
    EXPECT_TRUE(ctl->Timeout());
    EXPECT_FALSE(probe.CmdBusy());
    EXPECT_FALSE(probe.RxChkSum());
}

TEST_F(Framed, ReplyIsReturned)
{
    AnswerWith("\x02"
               "READY\r\n");
    EXPECT_EQ(ctl->SendNovaCmd("AB"), "READY");
    EXPECT_EQ(dev.Written(), Bytes({0x02, 'A', 'B', 0x0D}));
    EXPECT_FALSE(ctl->Timeout());
    EXPECT_FALSE(probe.CmdBusy());
    EXPECT_TRUE(cards.empty()); // a reply is not a card
}

// Each silent attempt waits its 100 ms and then a 50 ms pause, so three attempts take at least 450
// ms. Frames are 4 bytes long, so at[4] and at[8] are the first bytes of the second and third
// frames.
TEST_F(Framed, SilenceSendsThreeFrames)
{
    const uint64_t t0 = sim.Now();
    EXPECT_EQ(ctl->SendNovaCmd("AB", 100), "");
    EXPECT_TRUE(ctl->Timeout());
    EXPECT_EQ(dev.WrittenText(),
        std::string("\x02"
                    "AB\r\x02"
                    "AB\r\x02"
                    "AB\r"));
    EXPECT_GE(sim.Now() - t0, 3u * (100 + 50));
    const auto& at = dev.WriteTimes();
    EXPECT_GE(at[4] - at[0], 150u);
    EXPECT_GE(at[8] - at[4], 150u);
}

// Cancel at 50 ms ends only the first attempt. A 50 ms pause and two full 1000+50 ms attempts
// follow, giving 12 bytes. The read at 75 ms falls in that pause, where Busy is false.
TEST_F(Framed, CancelEndsOnlyTheRunningAttemptAndBusyIsFalseBetween)
{
    const uint32_t start = static_cast<uint32_t>(sim.Now());
    sim.Post(start + 50, [&] { ctl->Cancel(); });
    bool busyInPause = true;
    sim.Post(start + 75, [&] { busyInPause = ctl->Busy(); }); // inside the 50 ms pause
    EXPECT_EQ(ctl->SendNovaCmd("AB", 1000), "");
    EXPECT_EQ(dev.Written().size(), 12u);
    EXPECT_FALSE(busyInPause);
    EXPECT_GE(sim.Now() - start, 50u + 50 + 2 * (1000 + 50));
}

// Each of the three attempts gets the same reply with a bad checksum, so 12 bytes are sent.
// Timeout stays false because a reply did come.
TEST_F(Framed, WrongReplyChecksumThreeTimes)
{
    AnswerWith("\x02"
               "OK00\r");
    EXPECT_EQ(ctl->SendNovaCmd("AB", 1000, false, true), "");
    EXPECT_FALSE(ctl->Timeout());
    EXPECT_EQ(dev.Written().size(), 12u);
    EXPECT_FALSE(probe.CmdBusy());
}

// The fourth argument turns on the receive checksum, and it stays on after the exchange ('O'+'K' =
// 0x9A). The card's sum is 10×0x30 + 8×0x34 = 0x380, low byte 0x80, written high digit first as
// the receive side reads it.
TEST_F(Framed, ReceiveChecksumStaysInForceForLaterCardLines)
{
    AnswerWith("\x02"
               "OK9A\r");
    EXPECT_EQ(ctl->SendNovaCmd("AB", 1000, false, true), "OK");
    EXPECT_TRUE(probe.RxChkSum());
    dev.OnWrite = nullptr;

    dev.Send("\x02"
             "000404040404040404\r\n");
    sim.RunFor(200);
    EXPECT_TRUE(cards.empty()); // fails the checksum it never carried
    dev.Send("\x02"
             "000404040404040404"
             "80\r\n"); // with its sum 0x80
    sim.RunFor(200);
    EXPECT_EQ(cards, std::vector<std::string>{"*11111111"});
}

TEST_F(Framed, ExchangeFlagClearedWhenTheWriteThrows)
{
    // The device goes away during the first wait: the second attempt's write fails.
    sim.Post(static_cast<uint32_t>(sim.Now() + 20), [&] { dev.Disappear(); });
    // The device vanishes at 20 ms, inside the first 100 ms wait. The retry's write throws, and
    // only the first 4-byte frame was written.
    EXPECT_THROW(ctl->SendNovaCmd("AB", 100), CommError);
    EXPECT_FALSE(probe.CmdBusy());
    EXPECT_EQ(dev.Written().size(), 4u);

    // And when the very first write fails.
    EXPECT_THROW(ctl->SendNovaCmd("AB", 100), CommError);
    EXPECT_FALSE(probe.CmdBusy());
}

// SendByte writes the bare byte with no framing. When the port is closed it returns false and
// writes nothing.
TEST_F(Framed, SendByteWritesOneByteOnlyWhenOpen)
{
    EXPECT_TRUE(ctl->SendByte('N'));
    EXPECT_EQ(dev.WrittenText(), "N");
    ctl->PortOpen(false);
    EXPECT_FALSE(ctl->SendByte('V'));
    EXPECT_EQ(dev.WrittenText(), "N");
}
