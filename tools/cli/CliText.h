// SPDX-License-Identifier: MIT
#pragma once
// Text helpers of the command-line tool: JSON strings, terminal-safe text, time stamps.
#include <chrono>
#include <string>
#include <string_view>

namespace tkr740::cli {

// Where a text comes from decides how its bytes >= 0x80 are read.
enum class TextKind {
    Reader, // single-byte text from the reader: every byte is one Latin-1 character
    System, // text from the system (paths, sysfs, error reasons): UTF-8 where valid
};

// A JSON string literal, quotes included. Reader text: bytes >= 0x80 as \u00XX.
// System text: valid UTF-8 kept, stray bytes as \u00XX. Control characters escaped.
std::string JsonString(std::string_view text, TextKind kind);

// Text for a terminal or a text file: UTF-8, control bytes (C0, DEL, C1) as \xNN
// so that nothing from the line can drive the terminal.
std::string PrintableText(std::string_view text, TextKind kind);

using WallClock = std::chrono::system_clock;
// "12:34:56.789", local time.
std::string ClockStamp(WallClock::time_point t);
// "2024-05-01T12:34:56.789+02:00", local time with its offset.
std::string IsoStamp(WallClock::time_point t);

// "COM7", "com7" or "7" -> 7, read as the port list reads names; 0 for
// anything else, "COM07" and "07" included.
int ParsePortArg(std::string_view text);

} // namespace tkr740::cli
