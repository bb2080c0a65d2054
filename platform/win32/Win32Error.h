// SPDX-License-Identifier: MIT
#pragma once
// The one place where the system's error numbers become the port's errors.
#include <cstdint>
#include <string>

#include "platform/CommError.h"

namespace tkr740::win32_platform {

// What the port was doing when the system refused.
enum class PortStep { Open, Configure, Write, Read };

// GetLastError() after a failed step, as the serial port component reports it.
CommErrc CommErrcFromSystem(uint32_t dwError, PortStep step);

// The system's own text for an error number, one line, without a trailing period.
std::string SystemErrorText(uint32_t dwError);

// A failure of the device itself: it went away under an open handle.
bool IsDeviceGone(uint32_t dwError);

} // namespace tkr740::win32_platform
