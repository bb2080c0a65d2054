// SPDX-License-Identifier: MIT
#include "SettingsText.h"

#include <cctype>
#include <charconv>

namespace tkr740 {

namespace {

// Strips isspace characters from both ends; the cast to unsigned char keeps bytes above 127 from
// reaching isspace as negative values.
std::string_view Trim(std::string_view s)
{
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

// A null data pointer in rest means the last field was already taken, unlike an empty remainder
// after a trailing comma: "9600,N,8,1," leaves rest empty but not null.
bool NextField(std::string_view& rest, std::string_view& field)
{
    if (rest.data() == nullptr)
        return false;
    auto comma = rest.find(',');
    field = Trim(rest.substr(0, comma));
    if (comma == std::string_view::npos)
        rest = std::string_view();
    else
        rest.remove_prefix(comma + 1);
    return true;
}

} // namespace

std::optional<LineSettings> ParseSettings(std::string_view szSettings)
{
    LineSettings ls;
    // A null input becomes an empty non-null view, so the first field exists and is then refused
    // as an empty rate.
    std::string_view rest = szSettings.data() ? szSettings : std::string_view("", 0);
    std::string_view rate, parity, data, stop;
    if (!NextField(rest, rate) || !NextField(rest, parity) || !NextField(rest, data) || !NextField(rest, stop))
        return std::nullopt;
    // A trailing comma or any further text leaves rest non-null, so "9600,N,8,1," is refused.
    if (rest.data() != nullptr) // a fifth field
        return std::nullopt;

    uint64_t baud = 0;
    // from_chars takes no sign or blank, and the whole field must be digits; leading zeros pass
    // ("009600" is 9600). The 4000000 cap lets the cast to 32 bits keep the value.
    auto [p, ec] = std::from_chars(rate.data(), rate.data() + rate.size(), baud);
    if (ec != std::errc() || p != rate.data() + rate.size() || baud == 0 || baud > 4000000)
        return std::nullopt;
    ls.lBaud = static_cast<uint32_t>(baud);

    if (parity.size() != 1)
        return std::nullopt;
    // The letter is case-insensitive and stored upper case: "e" becomes 'E'.
    char c = static_cast<char>(std::toupper(static_cast<unsigned char>(parity[0])));
    if (c != 'N' && c != 'E' && c != 'O' && c != 'M' && c != 'S')
        return std::nullopt;
    ls.cParity = c;

    // Exactly one digit, so "08" is refused.
    if (data.size() != 1 || data[0] < '5' || data[0] > '8')
        return std::nullopt;
    ls.nDataBits = data[0] - '0';

    // Only these exact texts match, so "1.0" or "1.50" is refused.
    if (stop == "1")
        ls.nStopHalves = 2;
    else if (stop == "1.5")
        ls.nStopHalves = 3;
    else if (stop == "2")
        ls.nStopHalves = 4;
    else
        return std::nullopt;
    return ls;
}

} // namespace tkr740
