#pragma once
// The serial ports of a Linux machine: the kernel's serial devices
// (sysfs) under fixed COM numbers, plus COM<n> links in a port directory.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "PortsDir.h"
#include "platform/IPortList.h"

namespace tkr740::linux_platform {

struct PortListConfig {
    std::string sysfsRoot = "/sys";
    std::string portsDir = DefaultPortsDir(); // empty: no port directory
    bool systemPorts = true; // false: only the port directory
};

class LinuxPortList final : public IPortList {
public:
    using Config = PortListConfig;
    explicit LinuxPortList(Config cfg = {});

    std::vector<PortEntry> Ports() override;
    const Config& GetConfig() const { return m_cfg; }

    // The kernel's serial devices listed now: kernel name -> COM number.
    // Empty when system ports are off.
    std::map<std::string, int16_t> SystemPortNumbers();
    // The usable COM<n> links of the port directory, by number.
    std::map<int16_t, PortEntry> DirPorts();

    // ttyS0-3 -> 1-4, ttyUSB0-5 -> 5-10, ttyACM0-5 -> 11-16; 0 for any other name.
    static int16_t FixedNumber(std::string_view kernelName);
    // The port number a directory entry names (ComNumber); 0 for none.
    static int16_t DirEntryNumber(std::string_view fileName);

private:
    std::vector<PortEntry> SystemPorts(std::map<std::string, int16_t>* pNumbers);

    Config m_cfg;
};

} // namespace tkr740::linux_platform
