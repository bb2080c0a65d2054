// SPDX-License-Identifier: MIT
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <tkr740/Export.h>

namespace tkr740 {

struct PortEntry {
    std::string szName; // "COM" and the number
    int16_t nNumber = 0;
    std::string szDevice; // device path
    // From sysfs where known; for listings only.
    std::string szVendorId, szProductId, szManufacturer, szProduct, szSerial;
    // The hardware database's vendor and model names, and a stable name for
    // the device (/dev/serial/by-id/...), where known; for listings only.
    std::string szVendor, szModel, szStableName;
    // Why this entry is never opened; empty for a usable port. Only Listing() has such entries.
    std::string szRefused;
};

// The system's serial port list, ordered by number. Never older than the last
// change the platform could have seen: a platform may reuse a reading until then.
class TKR740_EXPORT IPortList {
public:
    virtual ~IPortList() = default;
    virtual std::vector<PortEntry> Ports() = 0;
    // Ports() together with the entries left out of it and why, for people
    // to read; ordered by number.
    virtual std::vector<PortEntry> Listing() { return Ports(); }
};

} // namespace tkr740
