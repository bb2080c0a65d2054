// SPDX-License-Identifier: MIT
#pragma once
// Reading sysfs-like trees that may hold anything: FIFOs, loops, odd text.
#include <string>
#include <string_view>
#include <vector>

namespace tkr740::linux_platform {

// A small attribute file as one printable line, trimmed; empty when
// missing, unreadable or not a regular file (a FIFO must not block).
std::string ReadAttr(const std::string& path);
// The path with every link resolved; empty when it cannot be.
std::string RealPath(const std::string& path);
// Something (even a dangling link) is there.
bool Exists(const std::string& path);
// The first line of text, without control characters, trimmed.
std::string OneLine(std::string_view text);
// The names in a directory, sorted; empty when it cannot be read.
std::vector<std::string> ListDir(const std::string& dir);

} // namespace tkr740::linux_platform
