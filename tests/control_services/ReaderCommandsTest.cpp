// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <functional>

#include "World.h"
#include "platform/CommError.h"

namespace tkr740::test {
namespace {

// This is an 18-character card line. Request turns it into "*" plus eight digits.
const std::string kCard18 = "000404040404040404";

// Each query is paired with the single byte it writes to the reader.
struct QueryCase {
    const char* name;
    std::function<std::string(ucTKR740&)> call;
    const char* byte;
};

const QueryCase kQueries[] = {
    {"GetModuleName", [](ucTKR740& c) { return c.GetModuleName(); }, "N"},
    {"GetVersion", [](ucTKR740& c) { return c.GetVersion(); }, "V"},
    {"Request", [](ucTKR740& c) { return c.Request(); }, "R"},
};

// The name found by the scan is handed out once. Handing it out clears Timeout without writing
// anything. After that the reader is asked again with "N".
TEST(ReaderCommands, ScanNameIsHandedOutOnceThenTheReaderIsAskedAgain)
{
    World w;
    auto& dev = w.Named(3, "TKR740-02");
    ASSERT_TRUE(w.ctl.AutoScan());
    // A silent "V" sets Timeout; the cached name must clear it without asking.
    (void)w.ctl.GetVersion();
    ASSERT_TRUE(w.ctl.Timeout());
    dev.ClearWritten();

    EXPECT_EQ(w.ctl.GetModuleName(), "TKR740-02");
    EXPECT_EQ(dev.WrittenText(), "");
    EXPECT_FALSE(w.ctl.Timeout());

    EXPECT_EQ(w.ctl.GetModuleName(), "TKR740-02");
    EXPECT_EQ(dev.WrittenText(), "N");
}

// Reply lines of 18, 22 and 30 characters are decoded into "*" followed by (length − 2) / 2
// digits. For example, 18 characters give 8 digits. Any other length, such as 20, is returned as
// it came. Each reply is framed by STX and "\r\n".
TEST(ReaderCommands, RequestDecodesCardLinesByLength)
{
    const struct {
        std::string reply;
        std::string expected;
    } cases[] = {
        {kCard18, "*11111111"},
        {"FFFFFFFFFFFFFFFFFF", "*00000000"},
        {"0004040404040404040404", "*" + std::string(10, '1')}, // 22
        {"000404040404040404040404040404", "*" + std::string(14, '1')}, // 30
        {"00040404040404040404", "00040404040404040404"}, // 20: as it came
        {"NO CARD", "NO CARD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        World w;
        w.Reader(3, {{"R", "\x02" + c.reply + "\r\n"}});
        w.Open(3);
        EXPECT_EQ(w.ctl.Request(), c.expected);
        EXPECT_FALSE(w.ctl.Timeout());
    }
}

// With the port closed, each query returns "" without moving the clock or writing a byte. It also
// clears a Timeout left by an earlier query.
TEST(ReaderCommands, ClosedPortQueriesReturnEmptyAtOnceWithoutTimeout)
{
    for (const auto& q : kQueries) {
        SCOPED_TRACE(q.name);
        World w;
        auto& dev = w.Named(3, std::nullopt); // answers nothing
        w.Open(3);
        (void)w.ctl.Request(); // leaves Timeout set
        ASSERT_TRUE(w.ctl.Timeout());
        w.ctl.PortOpen(false);
        dev.ClearWritten();

        const uint64_t t0 = w.sim.Now();
        EXPECT_EQ(q.call(w.ctl), "");
        EXPECT_EQ(w.sim.Now(), t0);
        EXPECT_FALSE(w.ctl.Timeout());
        EXPECT_EQ(dev.WrittenText(), "");
    }
}

// Alarm and Beep always take between 250 and 300 ms. They write their byte only when the port is
// open.
TEST(ReaderCommands, SignalsWaitForQuietWhetherOrNotThePortIsOpen)
{
    const struct {
        const char* name;
        void (ucTKR740::*call)();
        const char* byte;
    } signals[] = {{"Alarm", &ucTKR740::Alarm, "A"}, {"Beep", &ucTKR740::Beep, "B"}};
    for (const auto& s : signals) {
        for (bool bOpen : {false, true}) {
            SCOPED_TRACE(std::string(s.name) + (bOpen ? " open" : " closed"));
            World w;
            auto& dev = w.Named(3, std::nullopt);
            if (bOpen)
                w.Open(3);
            dev.ClearWritten();
            const uint64_t t0 = w.sim.Now();
            (w.ctl.*s.call)();
            EXPECT_GE(w.sim.Now() - t0, 250u);
            EXPECT_LT(w.sim.Now() - t0, 300u);
            EXPECT_EQ(dev.WrittenText(), bOpen ? s.byte : "");
        }
    }
}

// A silent reader makes each query return "" after 1000 to 1100 ms and sets Timeout. The query
// byte has still been written.
TEST(ReaderCommands, SilentReaderTimesOutAfterOneSecond)
{
    for (const auto& q : kQueries) {
        SCOPED_TRACE(q.name);
        World w;
        auto& dev = w.Named(3, std::nullopt);
        w.Open(3);
        dev.ClearWritten();
        const uint64_t t0 = w.sim.Now();
        EXPECT_EQ(q.call(w.ctl), "");
        EXPECT_GE(w.sim.Now() - t0, 1000u);
        EXPECT_LT(w.sim.Now() - t0, 1100u);
        EXPECT_TRUE(w.ctl.Timeout());
        EXPECT_EQ(dev.WrittenText(), q.byte);
    }
}

TEST(ReaderCommands, EscapeDuringRequestIsReportedAndClearedByTheNextQuery)
{
    World w;
    // The card is lifted while the reader sends its number.
    w.Reader(3,
        {{"R",
             "\x02"
             "00040404\x1B"
             "0404040404\r\n"},
            {"V", "V1.23\r\n"}});
    // An ESC inside the card reply is dropped and the digits on either side are joined. Escape
    // stays set until the next query.
    w.Open(3);
    EXPECT_EQ(w.ctl.Request(), "*11111111");
    EXPECT_TRUE(w.ctl.Escape());
    EXPECT_EQ(w.ctl.GetVersion(), "V1.23");
    EXPECT_FALSE(w.ctl.Escape());
}

// A GetVersion started by a handler while Request waits for its 100 ms reply returns "" at once.
// It writes nothing, and the reply goes only to Request.
TEST(ReaderCommands, QueryFromAHandlerDuringAnotherReturnsEmptyAtOnce)
{
    World w;
    w.replyDelayMs = 100;
    auto& dev = w.Reader(3, {{"R", kCard18 + "\r\n"}, {"V", "V1.23\r\n"}});
    w.Open(3);
    dev.ClearWritten();

    std::string nested = "unset";
    uint64_t nestedMs = 1;
    w.sim.PostAfter(20, [&] {
        const uint64_t t = w.sim.Now();
        nested = w.ctl.GetVersion();
        nestedMs = w.sim.Now() - t;
    });
    EXPECT_EQ(w.ctl.Request(), "*11111111");
    EXPECT_EQ(nested, "");
    EXPECT_EQ(nestedMs, 0u);
    EXPECT_EQ(dev.WrittenText(), "R");
    EXPECT_EQ(w.log, Log{}); // the reply was not taken for a card
}

// A failed write throws CommError. After a reopen, both a query and a scan succeed, so the failure
// left no exchange marked as running.
TEST(ReaderCommands, FailedWriteLeavesNoExchangeMarked)
{
    World w;
    auto& dev = w.Named(3, "TKR740-02");
    w.Open(3);
    dev.Disappear();
    EXPECT_THROW(w.ctl.GetModuleName(), CommError);

    dev.Plug();
    w.ctl.PortOpen(true);
    ASSERT_TRUE(w.ctl.PortOpen());
    EXPECT_EQ(w.ctl.GetModuleName(), "TKR740-02");
    EXPECT_TRUE(w.ctl.AutoScan());
}

} // namespace
} // namespace tkr740::test
