// SPDX-License-Identifier: MIT
#pragma once
// The serial ports of a Linux machine: the kernel's serial devices (through
// libudev, or sysfs read directly) under fixed COM numbers, plus COM<n> links
// in a port directory.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "LineGuard.h"
#include "PortsDir.h"
#include "TtyDevices.h"
#include "platform/IPortList.h"

namespace tkr740::linux_platform {

struct PortListConfig {
    std::string sysfsRoot = "/sys";
    std::string portsDir = DefaultPortsDir(); // empty: no port directory
    bool systemPorts = true; // false: only the port directory
    // The kernel's list of active consoles; empty: <sysfsRoot>/class/tty/console/active.
    std::string consoleActive;
    // Stable names of serial devices, made by udev.
    std::string byIdDir = "/dev/serial/by-id";
    // Lists the kernel's tty devices. Null: libudev's enumerator when
    // sysfsRoot is /sys. Where it gives nothing, sysfsRoot is read directly.
    std::function<std::optional<std::vector<TtyDevice>>()> enumerate;
    // Told once why the port directory is ignored; null: standard error.
    std::function<void(const std::string& szText)> onNotice;
};

class LinuxPortList final : public IPortList {
public:
    using Config = PortListConfig;
    explicit LinuxPortList(Config cfg = {});

    std::vector<PortEntry> Ports() override;
    std::vector<PortEntry> Listing() override;
    const Config& GetConfig() const { return m_cfg; }
    // What decides whether a device may be opened as a serial line.
    LineGuardConfig Guard() const { return {m_cfg.sysfsRoot, m_cfg.consoleActive}; }

    // The kernel's serial devices listed now: kernel name -> COM number.
    // Empty when system ports are off.
    std::map<std::string, int16_t> SystemPortNumbers();
    // The usable COM<n> links of the port directory, by number.
    std::map<int16_t, PortEntry> DirPorts();

    // ttyS0-3 -> 1-4, ttyUSB0-5 -> 5-10, ttyACM0-5 -> 11-16; 0 for any other name.
    static int16_t FixedNumber(std::string_view kernelName);

private:
    std::vector<TtyDevice> TtyDevices();
    std::vector<PortEntry> SystemPorts(std::map<std::string, int16_t>* pNumbers);
    // The usable links by number; refused ones go to pRefused when given.
    std::map<int16_t, PortEntry> ReadDir(std::vector<PortEntry>* pRefused);
    void Notice(const std::string& szText);

    Config m_cfg;
    bool m_bNoticed = false;
};

} // namespace tkr740::linux_platform
