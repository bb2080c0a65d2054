// SPDX-License-Identifier: MIT
#include "Codec.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace tkr740::codec {

namespace {

// Only these four whitespace characters count as blanks, so leading number parsing does not depend
// on the C locale's isspace.
bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

} // namespace

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Reads at most two characters, so "1G" gives 1, "G1" gives 0 and "A" gives 10; a longer text is
// cut after its second character.
uint8_t HexVal(std::string_view t)
{
    unsigned v = 0;
    for (std::size_t i = 0; i < t.size() && i < 2; ++i) {
        int d = HexDigit(t[i]);
        if (d < 0)
            break;
        v = v * 16 + static_cast<unsigned>(d);
    }
    return static_cast<uint8_t>(v);
}

uint8_t CalcChkSum(const uint8_t* a, std::size_t size, int32_t n, int32_t k)
{
    // The range is checked in 64 bits so that k + n cannot overflow; for example, bytes 0x80 and
    // 0x90 sum to 0x110 and give 0x10.
    if (n <= 0 || k < 0 || a == nullptr)
        return 0;
    if (static_cast<uint64_t>(k) + static_cast<uint64_t>(n) > size)
        return 0;
    unsigned sum = 0;
    for (int32_t i = 0; i < n; ++i)
        sum = (sum + a[static_cast<std::size_t>(k) + static_cast<std::size_t>(i)]) & 0xFFu;
    return static_cast<uint8_t>(sum);
}

// The first pair, XORed with the seed, is the key. Each later pair is XORed with the key, shifted
// right by 2 and masked to 4 bits to pick a digit. For example, "0A3C" with seed 0 gives key 10;
// 0x3C ^ 10 = 54, 54 >> 2 = 13, so the result is "D".
std::string DecodeCardID(std::string_view s, uint8_t seed)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    const unsigned key = static_cast<unsigned>(HexVal(s.substr(0, std::min<std::size_t>(2, s.size())))) ^ seed;
    std::string out;
    out.reserve(s.size() / 2);
    // Pairs from the third character on, the last one possibly single.
    for (std::size_t i = 2; i < s.size(); i += 2) {
        unsigned p = HexVal(s.substr(i, 2));
        out.push_back(kDigits[((p ^ key) >> 2) & 15u]);
    }
    return out;
}

std::string DecodeLine(std::string_view line)
{
    const std::size_t n = line.size();
    // Only the length tells card data from other text; the content is not checked.
    if (n == 18 || n == 22 || n == 30)
        return "*" + DecodeCardID(line, 0);
    return std::string(line);
}

bool HasCom(std::string_view name)
{
    for (std::size_t i = 0; i + 3 <= name.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(name[i])) == 'C'
            && std::toupper(static_cast<unsigned char>(name[i + 1])) == 'O'
            && std::toupper(static_cast<unsigned char>(name[i + 2])) == 'M')
            return true;
    return false;
}

// Only the first "COM" counts, so "com3:" gives 3 and "COMX" or a name without "COM" gives 0.
int32_t PortNumber(std::string_view name)
{
    for (std::size_t i = 0; i + 3 <= name.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(name[i])) == 'C'
            && std::toupper(static_cast<unsigned char>(name[i + 1])) == 'O'
            && std::toupper(static_cast<unsigned char>(name[i + 2])) == 'M')
            return RoundHalfEven(LeadingNumber(name.substr(i + 3)));
    return 0;
}

// Accepts an optional sign, digits and one optional fraction but no exponent. " 12.5x" gives 12.5,
// ".5" gives 0.5, and "-" or "x" gives 0.
double LeadingNumber(std::string_view s)
{
    std::size_t i = 0;
    while (i < s.size() && IsBlank(s[i]))
        ++i;
    std::string num;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        num.push_back(s[i++]);
    std::size_t digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
        num.push_back(s[i++]);
        ++digits;
    }
    if (i < s.size() && s[i] == '.') {
        num.push_back(s[i++]);
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
            num.push_back(s[i++]);
            ++digits;
        }
    }
    if (digits == 0)
        return 0.0;
    // Enough digits to overflow a double give infinity; RoundHalfEven clamps it.
    return std::strtod(num.c_str(), nullptr);
}

// NaN gives 0 and values beyond the int32 range are clamped, so 2.5 gives 2, 3.5 gives 4 and
// infinity gives INT32_MAX.
int32_t RoundHalfEven(double v)
{
    if (std::isnan(v))
        return 0;
    // nearbyint rounds half to even in the default rounding mode.
    double r = std::nearbyint(v);
    if (r >= static_cast<double>(std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    if (r <= static_cast<double>(std::numeric_limits<int32_t>::min()))
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(r);
}

// Reads the text before the first comma, or all of it when there is none: "9600,n,8,1" gives 9600.
int32_t SettingsRate(std::string_view szSettings)
{
    return RoundHalfEven(LeadingNumber(szSettings.substr(0, szSettings.find(','))));
}

// Keeps everything from the first comma on, so "9600,n,8,1" with 19200 becomes "19200,n,8,1"; text
// without a comma becomes just the rate.
std::string SettingsWithRate(std::string_view szSettings, int32_t lRate)
{
    std::string out = std::to_string(lRate);
    auto comma = szSettings.find(',');
    if (comma != std::string_view::npos)
        out.append(szSettings.substr(comma));
    return out;
}

bool IsAcceptedRate(int64_t lBaud)
{
    static constexpr std::array<int64_t, 15> kRates
        = {110, 300, 600, 1200, 2400, 4800, 9600, 14400, 19200, 38400, 56000, 57600, 115200, 128000, 256000};
    return std::find(kRates.begin(), kRates.end(), lBaud) != kRates.end();
}

} // namespace tkr740::codec
