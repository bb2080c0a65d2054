#include "CliPlatform.h"

#include "platform/qt/LinuxQtPlatform.h"

namespace tkr740::cli {

std::unique_ptr<IPlatform> MakePlatform(const Invocation& inv)
{
    LinuxQtPlatform::Config cfg;
    if (!inv.portsDir.empty())
        cfg.portsDir = inv.portsDir;
    cfg.systemPorts = !inv.noSystemPorts;
    return std::make_unique<LinuxQtPlatform>(cfg);
}

} // namespace tkr740::cli
