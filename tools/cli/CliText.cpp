// SPDX-License-Identifier: MIT
#include "CliText.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>

#include "platform/PortName.h"

namespace tkr740::cli {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of a well-formed UTF-8 sequence at s[i] (2..4), or nullopt; ASCII is not asked for.
std::optional<std::size_t> Utf8SeqLen(std::string_view s, std::size_t i, uint32_t& cp)
{
    const auto b0 = static_cast<uint8_t>(s[i]);
    std::size_t len = 0;
    uint32_t min = 0;
    // Lead bytes C0 and C1 are left out because they can only start overlong forms; F4 is the
    // highest lead byte that can stay within U+10FFFF.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, cp = b0 & 0x1Fu, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, cp = b0 & 0x0Fu, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, cp = b0 & 0x07u, min = 0x10000;
    } else {
        return std::nullopt;
    }
    // A sequence cut off by the end of the text is not valid.
    if (i + len > s.size())
        return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<uint8_t>(s[i + k]);
        if ((b & 0xC0u) != 0x80u)
            return std::nullopt;
        // Each continuation byte adds six bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
        cp = (cp << 6) | (b & 0x3Fu);
    }
    // Rejects overlong forms (E0 80 80 decodes to 0, below 0x800), values above U+10FFFF and
    // UTF-16 surrogates.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return std::nullopt;
    return len;
}

void AppendUtf8(std::string& out, uint32_t cp)
{
    // The two-byte form holds only values below 0x800; callers pass a single byte, so 0xE9 becomes
    // C3 A9.
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else {
        // Only Latin-1 code points are ever made up here.
        out += static_cast<char>(0xC0u | (cp >> 6));
        out += static_cast<char>(0x80u | (cp & 0x3Fu));
    }
}

bool IsControl(uint32_t cp)
{
    // C0 controls, DEL and the C1 controls 0x80 to 0x9F.
    return cp < 0x20 || (cp >= 0x7F && cp < 0xA0);
}

void JsonEscapeCodeUnit(std::string& out, uint32_t cp)
{
    switch (cp) {
    case '"':
        out += "\\\"";
        return;
    case '\\':
        out += "\\\\";
        return;
    case '\b':
        out += "\\b";
        return;
    case '\f':
        out += "\\f";
        return;
    case '\n':
        out += "\\n";
        return;
    case '\r':
        out += "\\r";
        return;
    case '\t':
        out += "\\t";
        return;
    default:
        break;
    }
    if (cp >= 0x20 && cp < 0x7F) {
        out += static_cast<char>(cp);
        return;
    }
    // Only two hex digits are written, so cp must be below 0x100; callers pass one byte or a C1
    // control decoded from UTF-8.
    out += "\\u00";
    out += kHex[(cp >> 4) & 0xF];
    out += kHex[cp & 0xF];
}

void HexEscape(std::string& out, uint8_t b)
{
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
}

} // namespace

std::string JsonString(std::string_view text, TextKind kind)
{
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<uint8_t>(text[i]);
        uint32_t cp = 0;
        // ASCII never goes through Utf8SeqLen, and Reader text never does either: each Reader byte
        // is escaped on its own.
        if (b >= 0x80 && kind == TextKind::System) {
            if (auto len = Utf8SeqLen(text, i, cp); len && !IsControl(cp)) {
                out.append(text.substr(i, *len));
                i += *len;
                continue;
            } else if (len) {
                // A C1 control written in UTF-8: escape the character, not its bytes.
                JsonEscapeCodeUnit(out, cp);
                i += *len;
                continue;
            }
        }
        // An invalid lead byte is escaped alone, and the bytes after it are looked at one by one
        // in later rounds.
        JsonEscapeCodeUnit(out, b);
        ++i;
    }
    out += '"';
    return out;
}

std::string PrintableText(std::string_view text, TextKind kind)
{
    std::string out;
    out.reserve(text.size());
    // Unlike JsonString, the output is raw UTF-8 for both kinds: a Reader byte 0xE9 is re-encoded
    // as C3 A9.
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<uint8_t>(text[i]);
        if (b < 0x80) {
            if (IsControl(b))
                HexEscape(out, b);
            else
                out += static_cast<char>(b);
            ++i;
            continue;
        }
        uint32_t cp = 0;
        if (kind == TextKind::System) {
            if (auto len = Utf8SeqLen(text, i, cp)) {
                // A C1 control in UTF-8 has all its bytes escaped: C2 85 becomes \xc2\x85.
                if (IsControl(cp)) {
                    for (std::size_t k = 0; k < *len; ++k)
                        HexEscape(out, static_cast<uint8_t>(text[i + k]));
                } else {
                    out.append(text.substr(i, *len));
                }
                i += *len;
                continue;
            }
            // A stray byte of System text is escaped alone.
            HexEscape(out, b);
        } else if (IsControl(b)) {
            HexEscape(out, b);
        } else {
            AppendUtf8(out, b);
        }
        ++i;
    }
    return out;
}

namespace {

struct LocalParts {
    std::tm tm{};
    int ms = 0;
    long offsetMin = 0; // east of UTC
};

LocalParts Split(WallClock::time_point t)
{
    LocalParts p;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    auto secs = static_cast<std::time_t>(ms / 1000);
    p.ms = static_cast<int>(ms % 1000);
    // Division truncates toward zero, so times before the epoch need this step: -1500 ms gives
    // secs -1 and ms -500, then ms 500 and secs -2.
    if (p.ms < 0) {
        p.ms += 1000;
        --secs;
    }
#ifdef _WIN32
    localtime_s(&p.tm, &secs);
    std::tm local = p.tm;
    // _mkgmtime reads the local broken-down time as if it were UTC, so its difference from secs is
    // the offset east of UTC.
    p.offsetMin = static_cast<long>((_mkgmtime(&local) - secs) / 60);
#else
    localtime_r(&secs, &p.tm);
    p.offsetMin = p.tm.tm_gmtoff / 60;
#endif
    return p;
}

} // namespace

std::string ClockStamp(WallClock::time_point t)
{
    const LocalParts p = Split(t);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec, p.ms);
    return buf;
}

std::string IsoStamp(WallClock::time_point t)
{
    const LocalParts p = Split(t);
    const long off = p.offsetMin;
    // The sign is written apart from the digits: an offset of -330 minutes gives "-05:30", and
    // zero gives "+00:00".
    const long offAbs = off < 0 ? -off : off;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02ld:%02ld", p.tm.tm_year + 1900,
        p.tm.tm_mon + 1, p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec, p.ms, off < 0 ? '-' : '+', offAbs / 60,
        offAbs % 60);
    return buf;
}

int ParsePortArg(std::string_view text)
{
    // A bare number stands for the port's name.
    if (!text.empty() && text[0] >= '0' && text[0] <= '9')
        return ComNumber("COM" + std::string(text));
    return ComNumber(text);
}

} // namespace tkr740::cli
