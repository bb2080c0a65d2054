#pragma once
// Reading sysfs-like trees that may hold anything: FIFOs, loops, odd text.
#include <string>

namespace tkr740::linux_platform {

// A small attribute file as one printable line, trimmed; empty when
// missing, unreadable or not a regular file (a FIFO must not block).
std::string ReadAttr(const std::string& path);
// The path with every link resolved; empty when it cannot be.
std::string RealPath(const std::string& path);
// Something (even a dangling link) is there.
bool Exists(const std::string& path);

} // namespace tkr740::linux_platform
