// SPDX-License-Identifier: MIT
#include "tools/emulator/SimLog.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace tkr740::emulator {

void Say(std::string_view text)
{
    // Wall-clock time, not a steady clock, so the stamps match local times in other logs. The
    // millisecond part comes from ms % 1000, and "%.*s" prints the string_view without needing a
    // terminating NUL.
    const auto now = std::chrono::system_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const auto secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    localtime_r(&secs, &tm);
    std::fprintf(stderr, "%02d:%02d:%02d.%03d tkr740-sim: %.*s\n", tm.tm_hour, tm.tm_min, tm.tm_sec,
        static_cast<int>(ms % 1000), static_cast<int>(text.size()), text.data());
}

// Shows at most 256 bytes, followed by the full length when the input is longer. Quote and
// backslash are escaped so the quoted text stays unambiguous; for example, byte 0x1B becomes \x1B.
std::string Quoted(std::string_view bytes)
{
    constexpr std::size_t kShown = 256;
    constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "\"";
    for (char c : bytes.substr(0, kShown)) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (b >= 0x20 && b < 0x7F) {
            out += c;
        } else {
            out += "\\x";
            out += kHex[b >> 4];
            out += kHex[b & 0x0F];
        }
    }
    out += '"';
    if (bytes.size() > kShown)
        out += "... (" + std::to_string(bytes.size()) + " bytes)";
    return out;
}

} // namespace tkr740::emulator
