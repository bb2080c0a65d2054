// SPDX-License-Identifier: MIT
// Settings texts: the parser, and the rate field read and replaced.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "control/link/Codec.h"
#include "platform/SettingsText.h"

using namespace tkr740;

namespace {

void Check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "fuzz_settings: %s\n", what);
        std::abort();
    }
}

std::string Format(const LineSettings& ls)
{
    static const char* const kStop[] = {"", "", "1", "1.5", "2"};
    return std::to_string(ls.lBaud) + "," + ls.cParity + "," + std::to_string(ls.nDataBits) + ","
        + kStop[ls.nStopHalves];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto ls = ParseSettings(text)) {
        Check(ls->lBaud >= 1 && ls->lBaud <= 4000000, "rate out of range");
        Check(ls->nDataBits >= 5 && ls->nDataBits <= 8, "data bits out of range");
        Check(ls->nStopHalves >= 2 && ls->nStopHalves <= 4, "stop bits out of range");
        Check(std::string_view("NEOMS").find(ls->cParity) != std::string_view::npos, "parity letter");
        // What was accepted reads back the same in its plain form.
        auto again = ParseSettings(Format(*ls));
        Check(again && again->lBaud == ls->lBaud && again->cParity == ls->cParity && again->nDataBits == ls->nDataBits
                && again->nStopHalves == ls->nStopHalves,
            "plain form does not parse back");
        // The control writes the rate field itself (digits only), so a rate led
        // by a form feed or vertical tab never reaches the reader of it.
        if (text.find_first_of("\f\v") == std::string_view::npos || text.find_first_of("\f\v") > text.find(','))
            Check(codec::SettingsRate(text) == static_cast<int32_t>(ls->lBaud), "rate field read differently");
    }

    // Replacing the rate keeps the other fields and reads back.
    const int32_t rates[] = {110, 9600, 115200, 256000, 0, -1};
    for (int32_t rate : rates) {
        const std::string with = codec::SettingsWithRate(text, rate);
        Check(codec::SettingsRate(with) == rate, "replaced rate does not read back");
        const auto comma = text.find(',');
        Check(comma == std::string_view::npos ? with == std::to_string(rate)
                                              : std::string_view(with).substr(with.find(',')) == text.substr(comma),
            "fields after the rate changed");
        if (rate > 0 && ParseSettings(text))
            Check(ParseSettings(with).has_value(), "a good text with a good rate refused");
    }
    return 0;
}
