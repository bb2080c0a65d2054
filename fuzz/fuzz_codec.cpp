// SPDX-License-Identifier: MIT
// The protocol helpers on arbitrary text: card-number decoding, the hex
// value of two characters, and the number of a port name.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "control/link/Codec.h"

using namespace tkr740;

namespace {

void Check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "fuzz_codec: %s\n", what);
        std::abort();
    }
}

bool IsUpperHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    const uint8_t seed = in.ConsumeIntegral<uint8_t>();
    const std::string s = in.ConsumeRemainingBytesAsString();

    // Two characters read as hex, stopping at the first non-digit.
    {
        const int d0 = s.size() > 0 ? codec::HexDigit(s[0]) : -1;
        const int d1 = s.size() > 1 ? codec::HexDigit(s[1]) : -1;
        const int want = d0 < 0 ? 0 : (d1 < 0 ? d0 : d0 * 16 + d1);
        Check(codec::HexVal(s) == want, "HexVal");
    }

    // One upper-case digit per pair from the third character on.
    const std::string out = codec::DecodeCardID(s, seed);
    Check(out.size() == (s.size() > 2 ? (s.size() - 1) / 2 : 0), "DecodeCardID length");
    for (char c : out)
        Check(IsUpperHex(c), "DecodeCardID digit");
    // Each digit is bits 2..5 of its pair XOR the key.
    if (s.size() >= 4) {
        const uint8_t key = static_cast<uint8_t>(codec::HexVal(s.substr(0, 2)) ^ seed);
        for (std::size_t i = 2; i + 1 < s.size(); i += 2) {
            if (codec::HexDigit(s[i]) < 0 || codec::HexDigit(s[i + 1]) < 0)
                continue;
            const uint8_t p = codec::HexVal(s.substr(i, 2));
            Check(out[(i - 2) / 2] == "0123456789ABCDEF"[((p ^ key) >> 2) & 15], "DecodeCardID value");
        }
    }

    // Port names: the number after the first "COM", whatever surrounds it.
    const int32_t n = codec::PortNumber(s);
    if (!codec::HasCom(s))
        Check(n == 0, "PortNumber without COM");
    const int32_t small = static_cast<int32_t>(seed);
    Check(codec::PortNumber(s + "COM" + std::to_string(small)) == (codec::HasCom(s) ? n : small),
        "PortNumber of an appended name");
    Check(codec::PortNumber("com" + std::to_string(small) + s)
            == codec::RoundHalfEven(codec::LeadingNumber(std::to_string(small) + s)),
        "PortNumber of a prefixed name");
    (void)codec::RoundHalfEven(codec::LeadingNumber(s));
    return 0;
}
