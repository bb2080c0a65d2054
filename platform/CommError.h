// SPDX-License-Identifier: MIT
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>

#include <tkr740/Export.h>

namespace tkr740 {

// The one table of serial port error numbers. Descriptions are what the
// control puts into "MSComm - <description>(<number>)".
enum class CommErrc : int32_t {
    InvalidPortNumber = 1001, // number outside 1..255
    PortAlreadyOpen = 1002, // operation not allowed while open
    PortNotFound = 1003, // no device for that number
    PermissionDenied = 1004, // the user may not open the device
    PortBusy = 1005, // held by another program
    InvalidSettings = 1006, // settings text refused
    PortNotOpen = 1007, // operation needs an open port
    WriteFailed = 1008, // the device refused bytes
    DeviceRemoved = 1009, // the device went away while open
    OpenFailed = 1010, // any other reason the open failed
    SetStateFailed = 1011, // the line could not be configured
};

TKR740_EXPORT const char* CommErrorDescription(CommErrc code);

class TKR740_EXPORT CommError : public std::runtime_error {
public:
    CommError(CommErrc code, const std::string& detail = {});
    int32_t Number() const { return static_cast<int32_t>(m_code); }
    CommErrc Code() const { return m_code; }
    const std::string& Description() const { return m_description; }
    // The system's reason when there is one ("Permission denied", ...).
    const std::string& Detail() const { return m_detail; }

private:
    CommErrc m_code;
    std::string m_description;
    std::string m_detail;
};

} // namespace tkr740
