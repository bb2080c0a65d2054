// SPDX-License-Identifier: MIT
// The broker URL and the spool, without a broker.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "MqttUrl.h"
#include "Spool.h"
#include "tests/support/TempDir.h"

using namespace tkr740::cli;

namespace {

TEST(MqttUrl, GoodAndBad)
{
    struct Good {
        const char* text;
        bool tls;
        const char* user;
        const char* host;
        int port;
    };
    const Good good[] = {
        {"mqtt://broker", false, "", "broker", 1883},
        {"mqtts://broker.example.org", true, "", "broker.example.org", 8883},
        {"mqtt://door@10.0.0.5:1884/", false, "door", "10.0.0.5", 1884},
        {"mqtts://a@[::1]:8884", true, "a", "::1", 8884},
        {"mqtt://[fe80::1]", false, "", "fe80::1", 1883},
    };
    for (const auto& g : good) {
        MqttUrl u;
        EXPECT_EQ(ParseMqttUrl(g.text, u), "") << g.text;
        EXPECT_EQ(u.tls, g.tls) << g.text;
        EXPECT_EQ(u.user, g.user) << g.text;
        EXPECT_EQ(u.host, g.host) << g.text;
        EXPECT_EQ(u.port, g.port) << g.text;
    }
    const char* bad[] = {"", "broker", "tcp://broker", "mqtt://", "mqtt://:1883", "mqtt://host:", "mqtt://host:0",
        "mqtt://host:65536", "mqtt://host:12x", "mqtt://u:pw@host", "mqtt://@host", "mqtt://host/topic",
        "mqtt://host?x=1", "mqtt://[::1", "mqtt://[::1]x", "mqtt://ho st", "mqtt://[zz::1]"};
    for (const char* b : bad) {
        MqttUrl u;
        const std::string e = ParseMqttUrl(b, u);
        EXPECT_NE(e, "") << b;
        EXPECT_EQ(e.find('\n'), std::string::npos) << e;
    }
}

class SpoolTest : public ::testing::Test {
protected:
    std::vector<std::string> Files() const
    {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(m_dir))
            if (e.path().extension() == ".json")
                names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::vector<uint64_t> Seqs(const Spool& s) const
    {
        std::vector<uint64_t> out;
        for (const auto& [seq, payload] : s.Events())
            out.push_back(seq);
        return out;
    }

    tkr740::testsupport::TempDir m_tmp{"tkr740-spool-test"};
    std::string m_dir = m_tmp / "spool/sub";
};

TEST_F(SpoolTest, FullDropsTheOldestAndARestartTakesUpTheRest)
{
    std::string err;
    {
        Spool s(3, m_dir);
        ASSERT_EQ(s.Open(), "");
        EXPECT_EQ(s.NextSeq(), 1u);
        for (int i = 1; i <= 5; ++i)
            EXPECT_EQ(s.Push("e" + std::to_string(i), err), i <= 3 ? 0u : 1u);
        EXPECT_EQ(err, "");
        EXPECT_EQ(Seqs(s), (std::vector<uint64_t>{3, 4, 5}));
        s.Ack(4); // acknowledgements need not come in order
        EXPECT_EQ(Seqs(s), (std::vector<uint64_t>{3, 5}));
        EXPECT_EQ(Files().size(), 2u);
        // One over the limit, for the news of a drop.
        EXPECT_EQ(s.Push("e6", err), 0u);
        EXPECT_EQ(s.Push("e7", err, true), 0u);
        EXPECT_EQ(s.Push("e8", err, true), 1u);
        EXPECT_EQ(Seqs(s), (std::vector<uint64_t>{5, 6, 7, 8}));

        // Another process may not share it.
        Spool other(3, m_dir);
        EXPECT_NE(other.Open().find("in use"), std::string::npos);
    }
    Spool again(3, m_dir);
    ASSERT_EQ(again.Open(), "");
    EXPECT_EQ(Seqs(again), (std::vector<uint64_t>{6, 7, 8})) << "trimmed to its limit, oldest first";
    EXPECT_EQ(again.Events().at(8), "e8");
    EXPECT_EQ(again.NextSeq(), 9u);
}

TEST_F(SpoolTest, NumbersGoOnWhenEverythingWasTaken)
{
    std::string err;
    {
        Spool s(10, m_dir);
        ASSERT_EQ(s.Open(), "");
        s.Push("a", err);
        s.Push("b", err);
        s.Ack(1);
        s.Ack(2);
        EXPECT_TRUE(Files().empty());
    }
    // A crash in the middle of a write leaves a temporary file, never a half event.
    std::ofstream(m_dir + "/00000000000000000007.json.tmp") << "{\"ev";
    Spool s(10, m_dir);
    ASSERT_EQ(s.Open(), "");
    EXPECT_EQ(s.Size(), 0u);
    EXPECT_EQ(s.NextSeq(), 3u);
    EXPECT_FALSE(std::filesystem::exists(m_dir + "/00000000000000000007.json.tmp"));
}

TEST_F(SpoolTest, MemoryOnlyAndUnusableDirectories)
{
    std::string err;
    Spool mem(2, "");
    ASSERT_EQ(mem.Open(), "");
    mem.Push("x", err);
    EXPECT_EQ(mem.Size(), 1u);

    std::ofstream(m_tmp / "file") << "x";
    Spool onFile(2, m_tmp / "file");
    EXPECT_NE(onFile.Open(), "");
    Spool under(2, m_tmp / "file/sub");
    EXPECT_NE(under.Open(), "");
}

} // namespace
