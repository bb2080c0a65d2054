// SPDX-License-Identifier: MIT
#pragma once
#include <string>

namespace tkr740::linux_platform {

// The directory of COM<n> links that add ports to the list:
// $XDG_RUNTIME_DIR/tkr740/ports, else /tmp/tkr740-<uid>/ports.
std::string DefaultPortsDir();
// Creates dir (and missing parents) with mode 0700; false with errno set on failure.
bool EnsurePortsDir(const std::string& dir);

} // namespace tkr740::linux_platform
