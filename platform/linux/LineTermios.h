// SPDX-License-Identifier: MIT
#pragma once
// Line configuration through termios2, so that any rate can be set, not
// only the ones with a Bnnn constant. Kept apart from <termios.h> users:
// the kernel's termios headers clash with the C library's.
#include <cstdint>

#include "SysCalls.h"
#include "platform/SettingsText.h"

namespace tkr740::linux_platform {

// Raw 8-bit-clean mode with the given format and rate, receiver on, modem
// lines ignored. 0 on success, else the errno.
int ApplyLineSettings(const SysCalls& sys, int fd, const LineSettings& ls);
// The output rate of the line. 0 on success, else the errno.
int ReadLineRate(const SysCalls& sys, int fd, uint32_t& lBaud);
// Sets input and output rate, leaving the rest as it was. A rate of 0
// would hang the line up and is refused with EINVAL.
int WriteLineRate(const SysCalls& sys, int fd, uint32_t lBaud);

} // namespace tkr740::linux_platform
