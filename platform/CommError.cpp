// SPDX-License-Identifier: MIT
#include "CommError.h"

namespace tkr740 {

// Values that name no enumerator, such as an integer cast to CommErrc, fall through the switch to
// "Unknown error".
const char* CommErrorDescription(CommErrc code)
{
    switch (code) {
    case CommErrc::InvalidPortNumber:
        return "Invalid port number";
    case CommErrc::PortAlreadyOpen:
        return "Port already open";
    case CommErrc::PortNotFound:
        return "Port not found";
    case CommErrc::PermissionDenied:
        return "Permission denied";
    case CommErrc::PortBusy:
        return "Port is in use by another program";
    case CommErrc::InvalidSettings:
        return "Invalid settings";
    case CommErrc::PortNotOpen:
        return "Port not open";
    case CommErrc::WriteFailed:
        return "Write failed";
    case CommErrc::DeviceRemoved:
        return "Device removed";
    case CommErrc::OpenFailed:
        return "Port could not be opened";
    case CommErrc::SetStateFailed:
        return "Could not set line state";
    }
    return "Unknown error";
}

// Builds the what() text: the description alone when detail is empty, otherwise both joined by ":
// ", e.g. PortBusy with "device busy" gives "Port is in use by another program: device busy".
static std::string Compose(CommErrc code, const std::string& detail)
{
    std::string s = CommErrorDescription(code);
    if (!detail.empty())
        s += ": " + detail;
    return s;
}

// what() holds the joined text, while Description() and Detail() keep the two parts apart, so a
// caller can print the description and number without the system's reason.
CommError::CommError(CommErrc code, const std::string& detail)
    : std::runtime_error(Compose(code, detail))
    , m_code(code)
    , m_description(CommErrorDescription(code))
    , m_detail(detail)
{
}

} // namespace tkr740
