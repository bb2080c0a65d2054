// SPDX-License-Identifier: MIT
// The reader control against the emulated reader, in virtual time.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "control/link/ucTKR740.h"
#include "platform/sim/SimPlatform.h"
#include "tools/emulator/SimReader.h"

using namespace tkr740;
using namespace tkr740::emulator;

namespace {

struct ControlWithReader : ::testing::Test {
    // The members are built in the order they are declared: sim first, because reader and ctl are
    // handed it. They are destroyed in reverse, so ctl goes before the reader and the platform.
    ControlWithReader()
        : reader(sim, sim.AddPort(3))
        , ctl(std::make_unique<ucTKR740>(sim))
    {
        ctl->UserControl_ReadProperties(true);
        // The callbacks record into plain vectors, so each test can compare the errors and the
        // exact order of events.
        ctl->OnError = [this](const std::string& s) { errors.push_back(s); };
        ctl->OnCard = [this](const std::string& s) { events.push_back("card " + s); };
        ctl->OnCardRemove = [this] { events.push_back("removed"); };
        ctl->OnKeyPress = [this] { events.push_back("key"); };
    }
    void Open()
    {
        ctl->CommPort(3);
        ctl->PortOpen(true);
        ASSERT_TRUE(ctl->PortOpen());
    }

    sim::SimPlatform sim;
    SimReader reader;
    std::unique_ptr<ucTKR740> ctl;
    std::vector<std::string> errors, events;
};

TEST_F(ControlWithReader, QueriesSignalsAndUnsolicitedReports)
{
    Open();
    EXPECT_EQ(ctl->GetModuleName(), "TKR740-02");
    EXPECT_EQ(ctl->GetVersion(), "V1.0R12 2026-12");
    // With no card, the reader answers nothing, so the request returns "" and Timeout() reports
    // that the wait ran out.
    EXPECT_EQ(ctl->Request(), ""); // no card: no answer
    EXPECT_TRUE(ctl->Timeout());

    ASSERT_TRUE(reader.Present("DEADBEEF"));
    // Virtual time has to advance before the reader's unsolicited card line reaches the control.
    sim.RunFor(200);
    EXPECT_EQ(ctl->Request(), "*DEADBEEF");
    reader.Key();
    reader.RemoveCard();
    sim.RunFor(200);
    EXPECT_EQ(events, (std::vector<std::string>{"card *DEADBEEF", "key", "removed"}));

    ctl->Alarm();
    ctl->Beep();
    EXPECT_EQ(reader.Model().AlarmCount(), 1);
    EXPECT_EQ(reader.Model().BeepCount(), 1);
    EXPECT_TRUE(errors.empty());
}

TEST_F(ControlWithReader, FramedCommandsWithChecksumsBothWays)
{
    reader.Config().bExpectTxChkSum = true;
    reader.Config().eReplyChkSum = ReplyChecksum::Framed;
    Open();
    // The third argument set to true makes the control send the checksum this reader expects. The
    // reply's checksum is checked and stripped, so only "AB" comes back.
    EXPECT_EQ(ctl->SendNovaCmd("AB", 1000, true, true), "AB");
    EXPECT_EQ(ctl->SendNovaCmd("\x05", 1000, true, true), "\x05"); // one-digit sum
    EXPECT_EQ(reader.Model().FrameCount(), 2);
    EXPECT_EQ(reader.Model().BadFrameCount(), 0);

    // Without the checksum the reader refuses every attempt.
    EXPECT_EQ(ctl->SendNovaCmd("AB", 200, false, true), "");
    // One refused frame for each attempt: three attempts, all refused.
    EXPECT_EQ(reader.Model().BadFrameCount(), 3);
}

TEST_F(ControlWithReader, WrongReplyChecksumFailsEveryAttempt)
{
    reader.Config().bBadChkSum = true;
    Open();
    EXPECT_EQ(ctl->SendNovaCmd("AB", 1000, false, true), "");
    // Replies did come, only with bad sums, so the failure is not reported as a timeout.
    // FrameCount shows three attempts.
    EXPECT_FALSE(ctl->Timeout());
    EXPECT_EQ(reader.Model().FrameCount(), 3);
}

TEST_F(ControlWithReader, SilentSlowAndEndlessReaders)
{
    Open();
    reader.Config().bSilent = true;
    EXPECT_EQ(ctl->GetModuleName(), "");
    EXPECT_TRUE(ctl->Timeout());

    reader.Config().bSilent = false;
    reader.Config().lSlowByteMs = 400; // slow, but each byte inside the wait
    uint64_t t0 = sim.Now();
    EXPECT_EQ(ctl->GetModuleName(), "TKR740-02");
    EXPECT_GE(sim.Now() - t0, 9u * 400); // the CR is the tenth byte

    reader.Config().lSlowByteMs = 0;
    reader.Config().bEndless = true;
    // The cancel is scheduled 5000 virtual ms ahead. The endless stream never ends a line, so only
    // the cancel can stop the request.
    sim.PostAfter(5000, [this] { ctl->Cancel(); });
    t0 = sim.Now();
    EXPECT_EQ(ctl->Request(), ""); // only the cancel ends it
    EXPECT_TRUE(ctl->Timeout());
    EXPECT_GE(sim.Now() - t0, 5000u);
}

TEST(ControlScansReaders, FindsTheReaderPastASilentPortAndAnotherProduct)
{
    sim::SimPlatform sim;
    ReaderConfig silent, other;
    silent.bSilent = true;
    other.szModuleName = kOtherProductName;
    // Port 1 never answers and port 2 names another product, so the scan has to pass both before
    // it settles on port 3.
    SimReader r1(sim, sim.AddPort(1), silent);
    SimReader r2(sim, sim.AddPort(2), other);
    SimReader r3(sim, sim.AddPort(3));
    ucTKR740 ctl(sim);
    ctl.UserControl_ReadProperties(true);
    std::vector<std::string> errors;
    ctl.OnError = [&errors](const std::string& s) { errors.push_back(s); };

    ASSERT_TRUE(ctl.AutoScan());
    EXPECT_EQ(ctl.CommPort(), 3);
    EXPECT_EQ(ctl.GetModuleName(), "TKR740-02");
    ASSERT_FALSE(errors.empty());
    // The first error reported is for the silent port 1.
    EXPECT_EQ(errors.front(), "COM1 not found device!");
}

} // namespace
