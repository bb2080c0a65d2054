// SPDX-License-Identifier: MIT
#pragma once
// The port list of the registry key HARDWARE\DEVICEMAP\SERIALCOMM.
#include "platform/IPortList.h"

namespace tkr740::win32_platform {

class Win32PortList final : public IPortList {
public:
    // In the registry's own order: entry i is the key's value i. A value
    // that cannot be read keeps its place with an empty name.
    std::vector<PortEntry> Ports() override;
};

// "COM7" -> 7, by the text after "COM"; 0 when there is no number.
int16_t PortNumberOf(const std::string& szName);

} // namespace tkr740::win32_platform
