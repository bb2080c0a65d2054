// SPDX-License-Identifier: MIT
#pragma once
// The rate of an open line, by its descriptor (LinuxComm::CommID).
#include <memory>

#include "CommRegistry.h"
#include "SysCalls.h"
#include "platform/ILineRate.h"

namespace tkr740::linux_platform {

class LinuxLineRate final : public ILineRate {
public:
    // Only descriptors the registry lists as open lines are used.
    explicit LinuxLineRate(const CommRegistry& registry, std::shared_ptr<const SysCalls> sys = RealSysCalls());
    bool GetCommState(int32_t hCom, DCB& dcb) override;
    bool SetCommState(int32_t hCom, const DCB& dcb) override;

private:
    const CommRegistry& m_registry;
    std::shared_ptr<const SysCalls> m_sys;
};

} // namespace tkr740::linux_platform
