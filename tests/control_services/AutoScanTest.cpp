// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "World.h"

namespace tkr740::test {
namespace {

// With no default the scan starts at COM1 and stops at the first reader that answers. COM1 is
// silent, so it is logged as not found. COM2 names another product and is passed over without a
// message. COM3 is accepted, so COM4 is never asked.
TEST(AutoScan, WithoutDefaultTriesTheListInOrderUntilAReaderAnswers)
{
    World w;
    w.Named(1, std::nullopt); // opens, says nothing
    w.Named(2, "XR100 other"); // another product
    w.Named(3, "tkr740-02 rev b"); // accepted in any letter case
    w.Named(4, "TKR740-02");

    EXPECT_TRUE(w.ctl.AutoScan());
    // The log holds one "N COM<n>" line for each port that was sent the name query, and one
    // message for each silent port.
    EXPECT_EQ(w.log, (Log{"N COM1", "COM1 not found device!", "N COM2", "N COM3"}));
    EXPECT_TRUE(w.ctl.PortOpen());
    EXPECT_EQ(w.ctl.CommPort(), 3);
    // Ports that the scan tried and rejected are closed again, so only the chosen port stays open.
    EXPECT_FALSE(w.sim.Device(1).IsOpen());
    EXPECT_FALSE(w.sim.Device(2).IsOpen());
    // The scan keeps the name as the reader sent it, in its own letter case and without the
    // "\r\n". GetModuleName then returns that name without asking the reader again.
    EXPECT_EQ(w.ctl.GetModuleName(), "tkr740-02 rev b");
}

TEST(AutoScan, AcceptsEachKnownProductAnywhereInTheName)
{
    // Each product tag may appear anywhere in the reply and in any letter case. The whole line is
    // kept as the name.
    for (const char* name : {"TKR740", "x-TKR215-y", "lvq315", "Reader Tkr740"}) {
        SCOPED_TRACE(name);
        World w;
        w.Named(1, name);
        EXPECT_TRUE(w.ctl.AutoScan());
        EXPECT_EQ(w.ctl.GetModuleName(), name);
    }
}

TEST(AutoScan, DefaultPortIsTriedFirstOnlyWhenItNamesACom)
{
    // A string default is tried first only when it contains COM, in any case. The bare "4", the
    // integer 4 and "ttyS0" all fall back to starting at COM1. COM1 and COM4 both answer, so the
    // log shows which port came first.
    const struct {
        std::function<bool(ucTKR740&)> scan;
        const char* trace;
        const char* first;
    } cases[] = {
        {[](ucTKR740& c) { return c.AutoScan("com4"); }, "com4", "N COM4"},
        {[](ucTKR740& c) { return c.AutoScan("4"); }, "\"4\"", "N COM1"},
        {[](ucTKR740& c) { return c.AutoScan(4); }, "4", "N COM1"},
        {[](ucTKR740& c) { return c.AutoScan("ttyS0"); }, "ttyS0", "N COM1"},
        {[](ucTKR740& c) { return c.AutoScan(); }, "none", "N COM1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trace);
        World w;
        w.Named(1, "TKR740");
        w.Named(4, "TKR740");
        EXPECT_TRUE(c.scan(w.ctl));
        // Each case succeeds on the first port it tries, so the log holds exactly that one query.
        EXPECT_EQ(w.log, Log{c.first});
    }
}

// The port a scan found is remembered. The next scan tries it first, even ahead of a COM default,
// and skips it when it walks the list.
TEST(AutoScan, LastPortComesFirstAndIsPassedOverInTheList)
{
    World w;
    w.Named(1, std::nullopt);
    w.Named(5, "TKR740");
    w.Named(6, "TKR740");
    ASSERT_TRUE(w.ctl.AutoScan());
    EXPECT_EQ(w.log, (Log{"N COM1", "COM1 not found device!", "N COM5"}));

    // COM5 falls silent: the next scan still starts there, ignores its default,
    // and does not try COM5 a second time.
    w.tables[5].clear();
    // Trace: the remembered COM5 is now silent. The walk then starts at COM1, so the "COM1"
    // default brings no extra early try. COM5 is not asked again, and COM6 answers.
    w.log.clear();
    EXPECT_TRUE(w.ctl.AutoScan("COM1"));
    EXPECT_EQ(w.log, (Log{"N COM5", "COM5 not found device!", "N COM1", "COM1 not found device!", "N COM6"}));
    EXPECT_EQ(w.ctl.CommPort(), 6);

    w.log.clear();
    // COM6 is now the remembered port, so a single query is enough.
    EXPECT_TRUE(w.ctl.AutoScan());
    EXPECT_EQ(w.log, Log{"N COM6"});
}

// COM17 is listed and would answer, but the scan never opens it and logs nothing for it.
TEST(AutoScan, PortsAboveSixteenAreSkippedSilently)
{
    World w;
    auto& high = w.Named(17, "TKR740");
    w.Named(2, "TKR740");
    EXPECT_TRUE(w.ctl.AutoScan());
    EXPECT_EQ(w.log, Log{"N COM2"});
    EXPECT_EQ(high.OpenCount(), 0);
}

// An open that fails, here with EBUSY, is logged as "already open". No name query is written to
// that port.
TEST(AutoScan, PortThatCannotBeOpenedIsReportedAndPassed)
{
    World w;
    w.Named(1, "TKR740").RefuseOpen(EBUSY);
    w.Named(2, "TKR740");
    EXPECT_TRUE(w.ctl.AutoScan());
    EXPECT_EQ(w.log, (Log{"COM1 already open!", "N COM2"}));
    EXPECT_EQ(w.ctl.CommPort(), 2);
}

// A port that takes no bytes is logged like a silent one and is closed before the next port is
// tried.
TEST(AutoScan, PortThatTakesNoBytesIsReportedAndPassed)
{
    World w;
    w.Named(1, "TKR740").FailWrites(true);
    w.Named(2, "TKR740");
    EXPECT_TRUE(w.ctl.AutoScan());
    EXPECT_EQ(w.log, (Log{"COM1 not found device!", "N COM2"}));
    EXPECT_FALSE(w.sim.Device(1).IsOpen());
    EXPECT_EQ(w.ctl.CommPort(), 2);
}

// When every port fails, the port is left closed and CommPort is left at the last port tried (2).
TEST(AutoScan, NoReaderLeavesThePortClosedAndNoNameBehind)
{
    World w;
    auto& one = w.Named(1, std::nullopt);
    w.Named(2, "XR100");
    EXPECT_FALSE(w.ctl.AutoScan());
    EXPECT_EQ(w.log, (Log{"N COM1", "COM1 not found device!", "N COM2"}));
    EXPECT_FALSE(w.ctl.PortOpen());
    EXPECT_EQ(w.ctl.CommPort(), 2);

    // No name is left for GetModuleName: it asks the port.
    w.Open(1);
    // Because no scan name was kept, GetModuleName writes "N" to the reopened silent port and
    // returns an empty string.
    one.ClearWritten();
    EXPECT_EQ(w.ctl.GetModuleName(), "");
    EXPECT_EQ(one.WrittenText(), "N");
}

TEST(AutoScan, RefusedWhileAFramedCommandRuns)
{
    World w;
    // The 200 ms reply delay makes the scan, posted at 10 ms, land inside SendNovaCmd's wait for a
    // reply.
    w.replyDelayMs = 200;
    auto& dev = w.Reader(3, {{"\x02X\r", "\x02OK\r\n"}});
    w.Open(3);

    bool bScan = true;
    bool bOpenAfterScan = true;
    w.sim.PostAfter(10, [&] {
        bScan = w.ctl.AutoScan();
        bOpenAfterScan = w.ctl.PortOpen();
        w.ctl.PortOpen(true); // the host takes the port back for the exchange
    });
    EXPECT_EQ(w.ctl.SendNovaCmd("X"), "OK");
    EXPECT_FALSE(bScan);
    // The refused scan still leaves the port closed, which is why the callback reopens it. The
    // reader receives only the framed command and never an "N".
    EXPECT_FALSE(bOpenAfterScan);
    EXPECT_EQ(w.log, Log{"Sending NovaCMD can't AutoScan!"});
    EXPECT_EQ(dev.WrittenText(), "\x02X\r");
}

// Each call reads the current list, which the second SetPortList shows. An entry longer than seven
// characters, such as "COM12345", gives "". So does an index outside the list: 4, 255 and -1.
TEST(AutoScan, EnumCommPortReadsOneEntryOfTheCurrentList)
{
    World w;
    w.sim.SetPortList({"COM1", "COM12345", "COM1234", "COM3"});
    const struct {
        int16_t i;
        const char* expected;
    } cases[] = {{0, "COM1"}, {1, ""}, {2, "COM1234"}, {3, "COM3"}, {4, ""}, {255, ""}, {-1, ""}};
    for (const auto& c : cases) {
        int16_t i = c.i;
        EXPECT_EQ(w.ctl.EnumCommPort(i), c.expected) << "index " << c.i;
    }
    w.sim.SetPortList({"COM9"});
    EXPECT_EQ(w.ctl.EnumCommPort(0), "COM9");
}

} // namespace
} // namespace tkr740::test
