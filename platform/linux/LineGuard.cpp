// SPDX-License-Identifier: MIT
#include "LineGuard.h"

#include <fstream>
#include <sstream>
#include <sys/sysmacros.h>
#include <vector>

#include "SysfsFiles.h"

namespace tkr740::linux_platform {

namespace {

// Unix98 pseudo-terminal slaves: the emulator's lines and the tests'.
constexpr unsigned kPtySlaveFirst = 136, kPtySlaveLast = 143;
// /dev/tty, /dev/console, /dev/ptmx, ttyprintk.
constexpr unsigned kTtyAuxMajor = 5;
// Virtual consoles share their major with the 8250 UARTs, which start at 64.
constexpr unsigned kVcMajor = 4, kFirstUartMinor = 64;

std::string DevNumber(dev_t d)
{
    return std::to_string(major(d)) + ":" + std::to_string(minor(d));
}

// The controlling terminal of this process, from /proc (0 when it has none).
dev_t ControllingTerminal()
{
    std::ifstream f("/proc/self/stat");
    std::string line;
    if (!std::getline(f, line))
        return 0;
    auto paren = line.rfind(')');
    if (paren == std::string::npos)
        return 0;
    std::istringstream rest(line.substr(paren + 1));
    std::string state;
    long ppid = 0, pgrp = 0, session = 0;
    unsigned long ttyNr = 0;
    if (!(rest >> state >> ppid >> pgrp >> session >> ttyNr))
        return 0;
    const auto maj = static_cast<unsigned>((ttyNr >> 8) & 0xfff);
    const auto min = static_cast<unsigned>((ttyNr & 0xff) | ((ttyNr >> 12) & 0xfff00));
    return ttyNr ? makedev(maj, min) : 0;
}

bool IsOwnTerminal(dev_t rdev)
{
    // A process keeps its controlling terminal for its life, as a rule.
    static const dev_t controlling = ControllingTerminal();
    if (rdev == controlling)
        return true;
    for (int fd = 0; fd <= 2; ++fd) {
        struct stat st { };
        if (::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == rdev)
            return true;
    }
    return false;
}

bool IsActiveConsole(dev_t rdev, const std::string& ttyName, const LineGuardConfig& cfg)
{
    const std::string path
        = cfg.consoleActive.empty() ? cfg.sysfsRoot + "/class/tty/console/active" : cfg.consoleActive;
    std::istringstream names(ReadAttr(path));
    std::string name;
    while (names >> name) {
        if (name == ttyName || ReadAttr(cfg.sysfsRoot + "/class/tty/" + name + "/dev") == DevNumber(rdev))
            return true;
    }
    return false;
}

} // namespace

std::string LineRefusal(const struct stat& st, const LineGuardConfig& cfg)
{
    if (!S_ISCHR(st.st_mode))
        return "not a character device";
    const unsigned maj = major(st.st_rdev), min = minor(st.st_rdev);
    if (IsPseudoTerminal(st.st_rdev))
        return IsOwnTerminal(st.st_rdev) ? "the terminal this program runs on" : "";
    if (maj == kTtyAuxMajor) {
        switch (min) {
        case 0:
            return "the controlling terminal";
        case 1:
            return "the system console";
        default:
            return "a system terminal device, not a serial line";
        }
    }
    if (maj == kVcMajor && min < kFirstUartMinor)
        return "a virtual console";

    // Everything else must be a tty that the kernel knows.
    const std::string dir = cfg.sysfsRoot + "/dev/char/" + DevNumber(st.st_rdev);
    const std::string subsystem = RealPath(dir + "/subsystem");
    if (subsystem.size() < 4 || subsystem.compare(subsystem.size() - 4, 4, "/tty") != 0)
        return "not a serial line (not a tty)";
    if (IsOwnTerminal(st.st_rdev))
        return "the terminal this program runs on";
    const std::string real = RealPath(dir);
    const std::string ttyName = real.substr(real.rfind('/') + 1);
    if (ReadAttr(dir + "/console") == "Y" || IsActiveConsole(st.st_rdev, ttyName, cfg))
        return "the system console";
    if (ReadAttr(dir + "/type") == "0")
        return "a serial port slot with no hardware behind it";
    return {};
}

bool IsPseudoTerminal(dev_t rdev)
{
    return major(rdev) >= kPtySlaveFirst && major(rdev) <= kPtySlaveLast;
}

bool SameDeviceNode(const struct stat& a, const struct stat& b)
{
    return S_ISCHR(a.st_mode) && S_ISCHR(b.st_mode) && a.st_rdev == b.st_rdev && a.st_dev == b.st_dev
        && a.st_ino == b.st_ino;
}

} // namespace tkr740::linux_platform
