// SPDX-License-Identifier: MIT
#pragma once
// Which character devices may be opened as a serial line. Opening a port
// sets its line to raw mode and writes to it, so a terminal, a console or a
// device that is no tty at all must never pass. The decision rests on the
// device number and sysfs, never on a name that a link can fake.
#include <string>
#include <sys/stat.h>

namespace tkr740::linux_platform {

struct LineGuardConfig {
    std::string sysfsRoot = "/sys";
    // The kernel's list of active consoles; empty: <sysfsRoot>/class/tty/console/active.
    std::string consoleActive;
};

// Why the device st describes may not be opened as a serial line; empty
// when it may. st is a stat of the resolved device node.
std::string LineRefusal(const struct stat& st, const LineGuardConfig& cfg);

// A Unix98 pseudo-terminal slave. Its other end keeps the line's state
// (such as the exclusive flag) alive after every opener of ours is gone.
bool IsPseudoTerminal(dev_t rdev);

// Both stats describe the same device node (checked again after open, so
// that a node swapped in between is caught).
bool SameDeviceNode(const struct stat& a, const struct stat& b);

} // namespace tkr740::linux_platform
