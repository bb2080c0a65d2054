// SPDX-License-Identifier: MIT
#include "CliPlatform.h"

#include "platform/qt/LinuxQtPlatform.h"

namespace tkr740::cli {

CliPlatform MakePlatform(const Invocation& inv, std::function<void(const std::string&)> onNotice)
{
    LinuxQtPlatform::Config cfg;
    // An empty directory leaves the config's own default.
    if (!inv.portsDir.empty())
        cfg.portsDir = inv.portsDir;
    cfg.systemPorts = !inv.noSystemPorts;
    cfg.onNotice = std::move(onNotice);
    auto platform = std::make_unique<LinuxQtPlatform>(cfg);
    // The pointer is taken before ownership moves into out; the object itself stays put, so
    // lossReason can use it as long as out.platform holds it.
    const LinuxQtPlatform* qtLinux = platform.get();
    CliPlatform out;
    out.lossReason = [qtLinux](int16_t nPort) { return qtLinux->Registry().LossReason(nPort); };
    out.platform = std::move(platform);
    return out;
}

} // namespace tkr740::cli
