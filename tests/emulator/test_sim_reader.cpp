// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "control/link/Codec.h"
#include "platform/sim/SimPlatform.h"
#include "tools/emulator/SimReader.h"

using namespace tkr740;
using namespace tkr740::emulator;

namespace {

// A port component on COM3 with a reader behind it.
struct SimReaderFixture : ::testing::Test {
    explicit SimReaderFixture(ReaderConfig cfg = {})
        : dev(plat.AddPort(3))
        , reader(plat, dev, std::move(cfg))
    {
    }

    void Open(const std::string& settings = "9600,N,8,1")
    {
        comm = plat.CreateComm();
        comm->CommPort(3);
        comm->Settings(settings);
        comm->PortOpen(true);
    }
    void Write(const std::string& s) { comm->Output(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
    std::string Read()
    {
        std::vector<uint8_t> in;
        comm->Input(in);
        got.append(in.begin(), in.end());
        return got;
    }

    sim::SimPlatform plat;
    sim::SimSerialDevice& dev;
    SimReader reader;
    std::unique_ptr<IMSComm> comm;
    std::string got;
};

TEST_F(SimReaderFixture, AnswersAtWireSpeedAfterTheReplyDelay)
{
    Open("1200,N,8,1"); // 8.33 ms a byte
    Write("N");
    plat.RunFor(2 + 8 * 9); // delay, then 8 bytes' worth: the line is not through yet
    EXPECT_EQ(Read(), "TKR740-0");
    plat.RunFor(30);
    EXPECT_EQ(Read(), "TKR740-02\r\n");
}

TEST_F(SimReaderFixture, UnsolicitedReportsReachTheControl)
{
    Open();
    ASSERT_TRUE(reader.Present("DEADBEEF"));
    reader.Key();
    reader.RemoveCard();
    plat.RunFor(100);
    std::string s = Read();
    ASSERT_EQ(s.size(), 18u + 2 + 2);
    EXPECT_EQ(codec::DecodeCardID(s.substr(0, 18), 0), "DEADBEEF");
    EXPECT_EQ(s.substr(18), "\r\n\x07\x1b");
}

TEST_F(SimReaderFixture, SlowModeSpacesEveryByte)
{
    reader.Config().lSlowByteMs = 100;
    Open();
    Write("V"); // 17 bytes
    plat.RunFor(250);
    EXPECT_LE(Read().size(), 3u);
    plat.RunFor(17 * 100);
    EXPECT_EQ(Read(), "V1.0R12 2026-12\r\n");
}

TEST_F(SimReaderFixture, EndlessModeStreamsWhileOpenAndStopsWhenClosed)
{
    reader.Config().bEndless = true;
    Open();
    Write("R");
    plat.RunFor(3000);
    std::string s = Read();
    EXPECT_GT(s.size(), 2000u); // ~960 bytes a second at 9600
    EXPECT_EQ(s.find('\r'), std::string::npos);
    EXPECT_TRUE(reader.Model().Streaming());

    comm->PortOpen(false);
    plat.RunFor(100);
    EXPECT_FALSE(reader.Model().Streaming());
    std::size_t streamed = reader.StreamedBytes();
    plat.RunFor(2000);
    EXPECT_EQ(reader.StreamedBytes(), streamed);
    EXPECT_EQ(dev.Pending(), 0u);
}

TEST_F(SimReaderFixture, EndlessStreamIsBounded)
{
    reader.Config().bEndless = true;
    reader.Opts().nStreamLimit = 500;
    Open();
    Write("N");
    plat.RunFor(5000);
    EXPECT_EQ(reader.StreamedBytes(), 500u);
    EXPECT_FALSE(reader.Model().Streaming());
}

TEST(SimReader, OutlivedByPostedStreamSteps)
{
    sim::SimPlatform plat;
    auto& dev = plat.AddPort(1);
    auto comm = plat.CreateComm();
    comm->CommPort(1);
    comm->PortOpen(true);
    {
        ReaderConfig cfg;
        cfg.bEndless = true;
        SimReader reader(plat, dev, cfg);
        comm->Output(reinterpret_cast<const uint8_t*>("R"), 1);
        plat.RunFor(10);
    }
    EXPECT_FALSE(dev.OnWrite);
    plat.RunFor(200); // steps posted by the gone reader do nothing
    EXPECT_EQ(dev.Pending(), 0u);
    comm->Output(reinterpret_cast<const uint8_t*>("N"), 1); // nobody answers any more
    EXPECT_EQ(dev.Pending(), 0u);
}

} // namespace
