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
};

// The system's serial port list, ordered by number. Read anew on every call.
class TKR740_EXPORT IPortList {
public:
    virtual ~IPortList() = default;
    virtual std::vector<PortEntry> Ports() = 0;
};

} // namespace tkr740
