// SPDX-License-Identifier: MIT
#include <tkr740/DefaultPlatform.h>

#include "Win32Platform.h"

namespace tkr740 {

// The platform of the thread that first asks for it; it lives as long as the program.
IPlatform& DefaultPlatform()
{
    static win32_platform::Win32Platform platform;
    return platform;
}

} // namespace tkr740
