// SPDX-License-Identifier: MIT
// Pure helpers: these see every byte from the line and every port name, so
// each is checked on hostile input as well as on the reader's own texts.
#include <gtest/gtest.h>

#include <cctype>
#include <limits>
#include <string_view>

#include "control/link/Codec.h"

using namespace tkr740::codec;

TEST(Codec, HexDigitAndHexVal)
{
    // The string_view length of 11 keeps the embedded NUL in the set. The set holds the characters
    // on each side of the digit and letter ranges, plus high bytes.
    for (char c : std::string_view("/:@G`g \0\x80\xff", 11))
        EXPECT_EQ(HexDigit(c), -1) << int(c);
    const std::string_view digits = "0123456789abcdef";
    for (std::size_t i = 0; i < digits.size(); ++i) {
        EXPECT_EQ(HexDigit(digits[i]), static_cast<int>(i));
        EXPECT_EQ(HexDigit(static_cast<char>(std::toupper(digits[i]))), static_cast<int>(i));
    }

    struct Case {
        const char* t;
        int v;
    };
    // HexVal reads at most two leading hex digits and stops at the first non-digit: "ABC" gives
    // 0xAB, "1G" gives 1, and "G1" gives 0. A leading space or sign gives 0.
    for (auto c : {Case{"9A", 0x9A}, Case{"ff", 0xFF}, Case{"0F", 0x0F}, Case{"G1", 0}, Case{"1G", 1}, Case{"", 0},
             Case{"7", 7}, Case{" 1", 0}, Case{"ABC", 0xAB}, Case{"-1", 0}})
        EXPECT_EQ(HexVal(c.t), c.v) << c.t;
}

TEST(Codec, CalcChkSumWrapsAndRefusesOutOfRange)
{
    const uint8_t a[] = {0x4F, 0x4B, 0xFF, 0x02};
    // The count of 2 starting at index 0 sums 0x4F and 0x4B to 0x9A. The next case sums
    // 0x4B+0xFF+0x02 = 0x14C, kept as the low byte 0x4C.
    EXPECT_EQ(CalcChkSum(a, 4, 2, 0), 0x9A);
    EXPECT_EQ(CalcChkSum(a, 4, 3, 1), static_cast<uint8_t>(0x4B + 0xFF + 0x02));
    EXPECT_EQ(CalcChkSum(a, 4, 0, 0), 0);
    // Every count or start outside the array gives 0, including a huge count plus start whose sum
    // would overflow int32, and a null array.
    EXPECT_EQ(CalcChkSum(a, 4, -3, 0), 0);
    EXPECT_EQ(CalcChkSum(a, 4, 2, 3), 0); // runs past the end
    EXPECT_EQ(CalcChkSum(a, 4, 1, -1), 0);
    EXPECT_EQ(CalcChkSum(a, 4, std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max()), 0);
    EXPECT_EQ(CalcChkSum(nullptr, 0, 1, 0), 0);
}

TEST(Codec, DecodeCardID)
{
    struct Case {
        const char* s;
        const char* out;
    };
    for (auto c : {Case{"000404040404040404", "11111111"}, Case{"FFFFFFFFFFFFFFFFFF", "00000000"}, Case{"FF00", "F"},
             Case{"0A3C", "D"}, Case{"00F", "3"}, Case{"", ""}, Case{"0", ""}, Case{"00ZZ", "0"}})
        EXPECT_EQ(DecodeCardID(c.s, 0), c.out) << c.s;
    // With the second argument set, the same line gives different digits.
    EXPECT_EQ(DecodeCardID("000404040404040404", 0x04), "00000000");
    // The decoded text is four characters shorter than the input for both the 22- and 30-character
    // lengths.
    EXPECT_EQ(DecodeCardID(std::string(22, '0'), 0).size(), 10u);
    EXPECT_EQ(DecodeCardID(std::string(30, '0'), 0).size(), 14u);
}

TEST(Codec, OnlyTheThreeCardLengthsAreDecoded)
{
    for (std::size_t n = 0; n <= 32; ++n) {
        // For n of 0, 1 and 2 the line is just "00", so the lengths actually tested are n or 2,
        // whichever is larger.
        const std::string line = "00" + std::string(n > 2 ? n - 2 : 0, '4');
        const bool card = n == 18 || n == 22 || n == 30;
        EXPECT_EQ(DecodeLine(line), card ? "*" + DecodeCardID(line, 0) : line) << n;
    }
    EXPECT_EQ(DecodeLine("000404040404040404"), "*11111111");
    EXPECT_EQ(DecodeLine("V1.23"), "V1.23");
}

TEST(Codec, PortNamesReadLikeALenientNumberReader)
{
    struct Case {
        const char* name;
        bool has;
        int32_t n;
    };
    // HasCom finds "COM" anywhere and ignores case. PortNumber reads a lenient number after it,
    // with spaces and a sign allowed. Fractions round half to even, so 2.5 gives 2 and 3.5 gives
    // 4. Overflow clamps to the int32 maximum, and an exponent is not read, so "COM1e5" gives 1.
    for (auto c : {Case{"COM7", true, 7}, Case{"com12", true, 12}, Case{"xxCoM 3", true, 3}, Case{"COM", true, 0},
             Case{"COMx", true, 0}, Case{"COM2.5", true, 2}, Case{"COM3.5", true, 4}, Case{"COM-4", true, -4},
             Case{"COM+5", true, 5}, Case{"COM7COM8", true, 7}, Case{"ttyS0", false, 0}, Case{"", false, 0},
             Case{"CO", false, 0}, Case{"COM99999999999999999999", true, std::numeric_limits<int32_t>::max()},
             Case{"COM1e5", true, 1}}) {
        EXPECT_EQ(HasCom(c.name), c.has) << c.name;
        EXPECT_EQ(PortNumber(c.name), c.n) << c.name;
    }
    EXPECT_EQ(RoundHalfEven(0.5), 0);
    EXPECT_EQ(RoundHalfEven(1.5), 2);
    EXPECT_EQ(RoundHalfEven(-2.5), -2);
    // NaN gives 0, and values beyond the int32 range clamp to its ends.
    EXPECT_EQ(RoundHalfEven(std::numeric_limits<double>::quiet_NaN()), 0);
    EXPECT_EQ(RoundHalfEven(-1e300), std::numeric_limits<int32_t>::min());
    EXPECT_DOUBLE_EQ(LeadingNumber("  \t12.75abc"), 12.75);
    EXPECT_DOUBLE_EQ(LeadingNumber("-.5"), -0.5);
    EXPECT_DOUBLE_EQ(LeadingNumber("."), 0.0);
    EXPECT_DOUBLE_EQ(LeadingNumber("+"), 0.0);
    // The embedded NUL ends the number, so the "1" after it is not read.
    EXPECT_DOUBLE_EQ(LeadingNumber(std::string_view("7\0"
                                                    "1",
                         3)),
        7.0);
}

TEST(Codec, SettingsTextRate)
{
    struct Read {
        const char* text;
        int32_t rate;
    };
    // The rate is the leading number of the first comma field, with surrounding spaces allowed:
    // "1200.5" gives 1200, and an empty or non-numeric field gives 0.
    for (auto c : {Read{"9600,N,8,1", 9600}, Read{"9600", 9600}, Read{"", 0}, Read{",N,8,1", 0},
             Read{" 19200 ,N", 19200}, Read{"1200.5,N", 1200}, Read{"abc,9600", 0}})
        EXPECT_EQ(SettingsRate(c.text), c.rate) << c.text;

    struct Write {
        const char* text;
        int32_t rate;
        const char* out;
    };
    // Only the text before the first comma is replaced, and the rate is written even when negative
    // or zero.
    for (auto c : {Write{",N,8,1", 4800, "4800,N,8,1"}, Write{"9600", 19200, "19200"},
             Write{"9600,N,8,1", -5, "-5,N,8,1"}, Write{"", 110, "110"}, Write{"a,b,", 0, "0,b,"}})
        EXPECT_EQ(SettingsWithRate(c.text, c.rate), c.out) << c.text;

    for (int64_t r : {110, 300, 600, 1200, 2400, 4800, 9600, 14400, 19200, 38400, 56000, 57600, 115200, 128000, 256000})
        EXPECT_TRUE(IsAcceptedRate(r)) << r;
    // 2^32 + 9600 is rejected, so the value is not cut to 32 bits before the comparison.
    for (int64_t r : std::initializer_list<int64_t>{0, -9600, 100, 230400, 9601, 4294967296 + 9600})
        EXPECT_FALSE(IsAcceptedRate(r)) << r;
}
