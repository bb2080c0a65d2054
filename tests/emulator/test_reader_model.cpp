// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "control/link/Codec.h"
#include "tools/emulator/ReaderModel.h"

using namespace tkr740;
using namespace tkr740::emulator;

namespace {

const std::string STX = "\x02";
const std::string NAK = "\x15";

// Feeds the input one byte at a time, as a slow line would, and collects the output.
std::string Exchange(ReaderModel& model, const std::string& input)
{
    std::string out;
    // Each call replaces OnOutput, so output is collected only into this call's string.
    model.OnOutput = [&out](std::string_view b) { out.append(b); };
    for (char c : input)
        model.Receive(std::string_view(&c, 1));
    return out;
}

struct ModelCase {
    const char* name;
    ReaderConfig config;
    std::string input;
    std::string output;
};

// The lambdas in the table capture nothing, which is why they convert to this function pointer.
ReaderConfig With(void (*tweak)(ReaderConfig&))
{
    ReaderConfig c;
    tweak(c);
    return c;
}

class ModelTable : public ::testing::TestWithParam<ModelCase> { };

TEST_P(ModelTable, AnswersAsConfigured)
{
    ReaderModel model(GetParam().config, 1);
    // Feeding one byte at a time tests that frames and commands are recognised across byte
    // boundaries.
    EXPECT_EQ(Exchange(model, GetParam().input), GetParam().output);
}

// "AB" sums to 0x83; the control appends it low digit first.
INSTANTIATE_TEST_SUITE_P(Commands, ModelTable,
    ::testing::Values(ModelCase{"Name", {}, "N", "TKR740-02\r\n"}, ModelCase{"Version", {}, "V", "V1.0R12 2026-12\r\n"},
        ModelCase{"RequestWithoutCard", {}, "R", ""}, ModelCase{"AlarmAndBeepAnswerNothing", {}, "AB", ""},
        ModelCase{"UnknownBytesIgnored", {}, "xn\r\n\x06", ""},
        ModelCase{"CustomName", With([](ReaderConfig& c) { c.szModuleName = "TKR740-07"; }), "N", "TKR740-07\r\n"},
        ModelCase{
            "OtherProduct", With([](ReaderConfig& c) { c.szModuleName = kOtherProductName; }), "N", "ACME-99\r\n"},
        ModelCase{"StxBeforeLine", With([](ReaderConfig& c) { c.bStx = true; }), "N", "\x02TKR740-02\r\n"},
        ModelCase{"CrOnly", With([](ReaderConfig& c) { c.bLineFeed = false; }), "V", "V1.0R12 2026-12\r"},
        ModelCase{"FrameEchoed", {}, STX + "AB\r", "AB\r\n"},
        ModelCase{"FrameRestartsAtStx", {}, STX + "XY" + STX + "AB\r", "AB\r\n"},
        ModelCase{"CommandLettersInsideFrameAreText", {}, STX + "NVR\r", "NVR\r\n"},
        ModelCase{"FrameThenByteCommand", {}, STX + "AB\rN", "AB\r\nTKR740-02\r\n"},
        ModelCase{"FramedReplyChecksum", With([](ReaderConfig& c) { c.eReplyChkSum = ReplyChecksum::Framed; }),
            STX + "AB\rN", "AB83\r\nTKR740-02\r\n"},
        ModelCase{"EveryLineChecksum", With([](ReaderConfig& c) { c.eReplyChkSum = ReplyChecksum::All; }), "N",
            "TKR740-021B\r\n"},
        ModelCase{
            "TxChecksumVerified", With([](ReaderConfig& c) { c.bExpectTxChkSum = true; }), STX + "AB38\r", "AB\r\n"},
        ModelCase{"TxChecksumOneDigit", With([](ReaderConfig& c) { c.bExpectTxChkSum = true; }),
            STX + "\x05" + std::string(1, '\0') + "5\r", "\x05\r\n"},
        ModelCase{
            "TxChecksumHighFirstRefused", With([](ReaderConfig& c) { c.bExpectTxChkSum = true; }), STX + "AB83\r", NAK},
        ModelCase{"TxChecksumMissing", With([](ReaderConfig& c) { c.bExpectTxChkSum = true; }), STX + "A\r", NAK},
        ModelCase{"SilentAnswersNothing", With([](ReaderConfig& c) { c.bSilent = true; }), "NVR" + STX + "AB\r", ""},
        ModelCase{"BadChecksumImpliesFramedChecksum", With([](ReaderConfig& c) { c.bBadChkSum = true; }), STX + "AB\rN",
            "AB84\r\nTKR740-02\r\n"},
        ModelCase{"BadChecksumOnEveryLine", With([](ReaderConfig& c) {
                      // The bad sums the table expects are one above the good ones: 84 against 83
                      // for "AB", and 1C against 1B for the name line.
                      c.bBadChkSum = true;
                      c.eReplyChkSum = ReplyChecksum::All;
                  }),
            "N", "TKR740-021C\r\n"}),
    [](const ::testing::TestParamInfo<ModelCase>& tpi) { return std::string(tpi.param.name); });

TEST(ReaderModel, CountsSignalsQueriesAndFrames)
{
    ReaderConfig cfg;
    cfg.bExpectTxChkSum = true;
    ReaderModel model(cfg, 1);
    // Traced: A, A and B are two alarms and a beep, and N and V are two queries. The frame with
    // "38" is good. The frame with "00" is refused. The A and B inside frames are text, so they
    // count as neither alarms nor beeps.
    Exchange(model, "AABNV" + STX + "AB38\r" + STX + "AB00\r");
    EXPECT_EQ(model.AlarmCount(), 2);
    EXPECT_EQ(model.BeepCount(), 1);
    EXPECT_EQ(model.QueryCount(), 2);
    EXPECT_EQ(model.FrameCount(), 1);
    EXPECT_EQ(model.BadFrameCount(), 1);
    EXPECT_EQ(model.LastFrame(), "AB");
}

TEST(ReaderModel, OversizedFrameIsRefusedAndTheNextOneWorks)
{
    ReaderModel model({}, 1);
    // The 100000-byte frame gets one NAK. The STX that follows starts afresh, and "AB" is echoed
    // as usual.
    std::string out = Exchange(model, STX + std::string(100000, 'x') + "\r" + STX + "AB\r");
    EXPECT_EQ(out, NAK + "AB\r\n");
}

TEST(ReaderModel, CardLinesDecodeToTheCard)
{
    ReaderModel model({}, 7);
    std::string out;
    model.OnOutput = [&out](std::string_view b) { out.append(b); };

    // A refused card sends nothing and leaves no card present.
    EXPECT_FALSE(model.Present("1234567")); // 7 digits
    EXPECT_FALSE(model.Present("1234567G")); // not hex
    EXPECT_FALSE(model.Present(""));
    EXPECT_EQ(out, "");
    EXPECT_FALSE(model.HasCard());

    // These are 8, 10 and 14 hex digits, the lengths the reader accepts. Lower case is accepted
    // and stored as upper case.
    for (std::string card : {"0a1b2c3d", "0123456789", "FEDCBA98765432"}) {
        out.clear();
        ASSERT_TRUE(model.Present(card));
        ASSERT_GE(out.size(), 2u);
        EXPECT_EQ(out.substr(out.size() - 2), "\r\n");
        std::string line = out.substr(0, out.size() - 2);
        // Each card digit takes two characters of the line, plus two more. For 10 digits that is
        // 22 characters before CR LF.
        EXPECT_EQ(line.size(), 2 + 2 * card.size());
        for (auto& c : card)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(codec::DecodeCardID(line, 0), card);
        EXPECT_EQ(model.Card(), card);

        out.clear();
        // "R" repeats the present card. The answer is compared by decoding it rather than byte for
        // byte.
        model.Receive("R");
        ASSERT_EQ(out.size(), line.size() + 2);
        EXPECT_EQ(codec::DecodeCardID(out.substr(0, line.size()), 0), card);
    }

    out.clear();
    model.RemoveCard();
    // Removing the card sends one byte, and a later "R" gets no answer.
    EXPECT_EQ(out, "\x1b");
    model.Receive("R");
    EXPECT_EQ(out, "\x1b"); // no card, no answer
    model.Key();
    EXPECT_EQ(out, "\x1b\x07");
}

TEST(ReaderModel, CardLineChecksumMatchesWhatTheControlComputes)
{
    ReaderConfig cfg;
    cfg.eReplyChkSum = ReplyChecksum::All;
    ReaderModel model(cfg, 3);
    std::string out;
    model.OnOutput = [&out](std::string_view b) { out.append(b); };
    ASSERT_TRUE(model.Present("11223344"));
    // An 8-digit card gives 18 characters, two checksum characters and CR LF, 22 bytes in all.
    ASSERT_EQ(out.size(), 18u + 2 + 2);
    std::string data = out.substr(0, 18);
    auto sum = codec::CalcChkSum(reinterpret_cast<const uint8_t*>(data.data()), data.size(), 18, 0);
    // The reply's checksum characters are read as hex with the high digit first, the same order
    // RxChecksumChars uses.
    EXPECT_EQ(codec::HexVal(out.substr(18, 2)), sum);
    EXPECT_EQ(codec::DecodeCardID(data, 0), "11223344");
}

// For any card and any key, decoding what the reader sends gives the card back.
TEST(ReaderModel, ScramblingInvertsDecodingForEveryKey)
{
    // The fixed seed makes every run draw the same cards and noise. 256 keys, 3 lengths and 2
    // seeds make 1536 round trips.
    std::mt19937_64 rng(12345);
    const char* hex = "0123456789ABCDEF";
    for (int key = 0; key < 256; ++key) {
        for (std::size_t len : {8u, 10u, 14u}) {
            std::string card;
            for (std::size_t i = 0; i < len; ++i)
                card += hex[rng() % 16];
            for (uint8_t seed : {uint8_t{0}, uint8_t{0x5A}}) {
                // The same seed goes to the encoder and the decoder.
                std::string line = EncodeCardID(card, static_cast<uint8_t>(key), rng, seed);
                ASSERT_EQ(line.size(), 2 + 2 * len);
                ASSERT_EQ(codec::DecodeCardID(line, seed), card) << "key " << key << " line " << line;
            }
        }
    }
}

TEST(ReaderModel, ScramblingUsesTheIgnoredBits)
{
    // Same card and key, different noise: the lines differ but decode alike.
    std::mt19937_64 rng(99);
    std::string a = EncodeCardID("00000000", 0x3C, rng);
    std::string b = EncodeCardID("00000000", 0x3C, rng);
    EXPECT_NE(a, b);
    EXPECT_EQ(codec::DecodeCardID(a, 0), codec::DecodeCardID(b, 0));
    // A character that is not hex gives an empty line.
    EXPECT_EQ(EncodeCardID("0000000Z", 0x3C, rng), "");
}

TEST(ReaderModel, ChecksumCharacters)
{
    // Sums sent to the reader are written with the low digit first (0x9A as "A9"). A sum below
    // 0x10 becomes a zero byte followed by its digit, while 0x10 gives "01". Sums in replies keep
    // the high digit first.
    EXPECT_EQ(TxChecksumChars(0x9A), "A9");
    EXPECT_EQ(TxChecksumChars(0x05),
        std::string("\0"
                    "5",
            2));
    EXPECT_EQ(TxChecksumChars(0x10), "01");
    EXPECT_EQ(RxChecksumChars(0x9A), "9A");
    EXPECT_EQ(RxChecksumChars(0x05), "05");
}

TEST(ReaderModel, EndlessModeStreamsDataWithoutEndingALine)
{
    ReaderConfig cfg;
    cfg.bEndless = true;
    ReaderModel model(cfg, 1);
    std::string out = Exchange(model, "R");
    EXPECT_TRUE(model.Streaming());
    EXPECT_FALSE(out.empty());
    // Data only flows when ContinueStream is called. Here it is asked for 1000 more bytes.
    model.ContinueStream(1000);
    out += Exchange(model, "N"); // a second query does not start a second stream
    EXPECT_GE(out.size(), 1000u);
    // No line end, STX or signal byte appears anywhere in the stream.
    EXPECT_EQ(out.find_first_of(std::string("\r\n\x02\x07\x1b\x06\x15", 7)), std::string::npos);
    model.StopStream();
    std::string more;
    model.OnOutput = [&more](std::string_view b) { more.append(b); };
    // After StopStream, asking for more produces nothing.
    model.ContinueStream(10);
    EXPECT_EQ(more, "");
}

} // namespace
