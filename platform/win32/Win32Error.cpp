// SPDX-License-Identifier: MIT
#include "Win32Error.h"

#include <windows.h>

#include <array>

namespace tkr740::win32_platform {

namespace {

// One row per system error number, giving the port error it means while the port is being opened
// and the one it means on a line that is already open.
struct Mapping {
    DWORD dwError;
    CommErrc open; // while opening
    CommErrc other; // on an open line
};

// Opening a port held by another program fails with ERROR_ACCESS_DENIED:
// serial ports are opened exclusively.
constexpr std::array kTable{
    Mapping{ERROR_FILE_NOT_FOUND, CommErrc::PortNotFound, CommErrc::DeviceRemoved},
    Mapping{ERROR_PATH_NOT_FOUND, CommErrc::PortNotFound, CommErrc::DeviceRemoved},
    Mapping{ERROR_DEV_NOT_EXIST, CommErrc::PortNotFound, CommErrc::DeviceRemoved},
    Mapping{ERROR_BAD_UNIT, CommErrc::PortNotFound, CommErrc::DeviceRemoved},
    Mapping{ERROR_NOT_READY, CommErrc::PortNotFound, CommErrc::DeviceRemoved},
    Mapping{ERROR_DEVICE_NOT_CONNECTED, CommErrc::PortNotFound, CommErrc::DeviceRemoved},
    Mapping{ERROR_DEVICE_REMOVED, CommErrc::PortNotFound, CommErrc::DeviceRemoved},
    Mapping{ERROR_BAD_COMMAND, CommErrc::OpenFailed, CommErrc::DeviceRemoved},
    Mapping{ERROR_ACCESS_DENIED, CommErrc::PortBusy, CommErrc::DeviceRemoved},
    Mapping{ERROR_SHARING_VIOLATION, CommErrc::PortBusy, CommErrc::WriteFailed},
    Mapping{ERROR_BUSY, CommErrc::PortBusy, CommErrc::WriteFailed},
    Mapping{ERROR_INVALID_PARAMETER, CommErrc::SetStateFailed, CommErrc::SetStateFailed},
    Mapping{ERROR_NOT_SUPPORTED, CommErrc::SetStateFailed, CommErrc::SetStateFailed},
    Mapping{ERROR_INVALID_FUNCTION, CommErrc::OpenFailed, CommErrc::SetStateFailed},
    Mapping{ERROR_PRIVILEGE_NOT_HELD, CommErrc::PermissionDenied, CommErrc::WriteFailed},
    Mapping{ERROR_OPERATION_ABORTED, CommErrc::OpenFailed, CommErrc::WriteFailed},
};

} // namespace

// Finds dwError in kTable and picks the column by step. Numbers missing from the table fall
// through to a default for each step below. Example: ERROR_ACCESS_DENIED gives PortBusy on Open
// but DeviceRemoved on Configure, Write or Read.
CommErrc CommErrcFromSystem(uint32_t dwError, PortStep step)
{
    for (const Mapping& m : kTable) {
        if (m.dwError != dwError)
            continue;
        // Open reads the open column. Every other step reads the other column, which Configure
        // narrows to SetStateFailed unless the row says DeviceRemoved.
        if (step == PortStep::Open)
            return m.open;
        // A line that cannot be configured is a configuration failure, whatever the reason.
        if (step == PortStep::Configure && m.other != CommErrc::DeviceRemoved)
            return CommErrc::SetStateFailed;
        return m.other;
    }
    // An unlisted number gives OpenFailed on Open and SetStateFailed on Configure. Write and Read
    // leave the switch and get WriteFailed.
    switch (step) {
    case PortStep::Open:
        return CommErrc::OpenFailed;
    case PortStep::Configure:
        return CommErrc::SetStateFailed;
    case PortStep::Write:
    case PortStep::Read:
        break;
    }
    return CommErrc::WriteFailed;
}

bool IsDeviceGone(uint32_t dwError)
{
    // Read takes the other column unchanged, so this is true for exactly the nine rows whose other
    // column is DeviceRemoved, ERROR_ACCESS_DENIED and ERROR_BAD_COMMAND included.
    return CommErrcFromSystem(dwError, PortStep::Read) == CommErrc::DeviceRemoved;
}

std::string SystemErrorText(uint32_t dwError)
{
    char buf[512] = {};
    // FormatMessageA returns the number of characters it wrote, or 0 when it fails. A failure
    // leaves s empty, and the fallback below then supplies the text.
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, dwError,
        MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT), buf, sizeof buf, nullptr);
    std::string s(buf, n);
    // Trailing line breaks, spaces and periods are stripped in any mix. Line breaks inside the
    // text then become spaces, so the result is always one line.
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.'))
        s.pop_back();
    for (char& c : s)
        if (c == '\r' || c == '\n')
            c = ' ';
    if (s.empty())
        s = "system error " + std::to_string(dwError);
    return s;
}

} // namespace tkr740::win32_platform
