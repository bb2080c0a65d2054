// SPDX-License-Identifier: MIT
#pragma once
// Pure helpers of the line protocol: the control decodes with them, the
// emulator reads its hex digits with them, and the fuzz targets check them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tkr740::codec {

// The receive buffer is capped far above any real line; a longer line is
// dropped whole, up to its CR (or an STX).
constexpr int32_t kRxCap = 64 * 1024;

// Value of one hexadecimal digit (either case); -1 for any other character.
int HexDigit(char c);
// Value of two characters read as hexadecimal; stops at the first non-digit.
uint8_t HexVal(std::string_view t);
// Sum modulo 256 of n bytes from index k; 0 when n <= 0 or out of range.
uint8_t CalcChkSum(const uint8_t* a, std::size_t size, int32_t n, int32_t k);
// Card number digits from the reader's scrambled hex text.
std::string DecodeCardID(std::string_view s, uint8_t seed);
// What a line from the reader stands for: card data come scrambled in 18, 22
// or 30 characters and become "*" and the card number; any other line is the
// reader's own text and stays as it is.
std::string DecodeLine(std::string_view line);
// Numeric value of the text after the first "COM" (any case), rounded half
// to even; "" when there is no "COM". Text that does not start a number gives 0.
bool HasCom(std::string_view name);
int32_t PortNumber(std::string_view name);
// Lenient leading number of a text (spaces skipped), rounded half to even.
double LeadingNumber(std::string_view s);
int32_t RoundHalfEven(double v);
// The rate field of a settings text, and the text with its rate replaced.
int32_t SettingsRate(std::string_view szSettings);
std::string SettingsWithRate(std::string_view szSettings, int32_t lRate);
// The 15 rates a line accepts.
bool IsAcceptedRate(int64_t lBaud);

} // namespace tkr740::codec
