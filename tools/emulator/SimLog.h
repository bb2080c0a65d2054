// SPDX-License-Identifier: MIT
#pragma once
// What tkr740-sim tells on standard error while it runs: one line a note,
// "HH:MM:SS.mmm tkr740-sim: TEXT", in local time like the tool's watch, so
// the two logs read side by side.
#include <string>
#include <string_view>

namespace tkr740::emulator {

void Say(std::string_view text);

// Line bytes in double quotes: printable ASCII as it is, CR and LF as \r and
// \n, every other byte as \xNN; long runs are cut short with their length.
std::string Quoted(std::string_view bytes);

} // namespace tkr740::emulator
