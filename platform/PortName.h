// SPDX-License-Identifier: MIT
#pragma once
// The name of a port as people and the port directory write it: "COM" and
// the number. One strict reading for every place that reads such a name
// back: the port list, the emulator's links and the tool's --port.
#include <cstdint>
#include <string>
#include <string_view>

namespace tkr740 {

constexpr int16_t kMaxPortNumber = 255;

// n of "COM<n>": "COM" in any case, then n from 1 to 255 in plain decimal
// digits, without sign, blank or leading zero. 0 for any other name, so a
// link "COM007" names no port at all rather than a second COM7.
constexpr int16_t ComNumber(std::string_view name)
{
    if (name.size() < 4 || name.size() > 6)
        return 0;
    for (std::size_t i = 0; i < 3; ++i)
        if ((name[i] | 0x20) != "com"[i])
            return 0;
    if (name[3] == '0')
        return 0;
    int n = 0;
    for (char c : name.substr(3)) {
        if (c < '0' || c > '9')
            return 0;
        n = n * 10 + (c - '0');
    }
    return n <= kMaxPortNumber ? static_cast<int16_t>(n) : 0;
}

inline std::string ComName(int n)
{
    return "COM" + std::to_string(n);
}

} // namespace tkr740
