#pragma once
// What the staying-up tests share: CPU time and descriptor counts, and a
// Linux/Qt platform whose only ports are COM<n> links to pseudo-terminals in
// a private port directory.
#include <QCoreApplication>
#include <dirent.h>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#include "platform/linux/PortsDir.h"
#include "platform/qt/LinuxQtPlatform.h"
#include "tests/platform/PlatformTestSupport.h"

namespace tkr740::robust {

using testing::Pty;
using testing::SpinFor;
using testing::SpinUntil;
using testing::TempDir;

inline double CpuSeconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec)
        + static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

inline int OpenFds()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                ++n;
        closedir(d);
    }
    return n - 1; // the directory's own descriptor
}

// A private port directory and a platform that lists only its links.
class PtyPorts {
public:
    explicit PtyPorts(
        std::shared_ptr<const linux_platform::SysCalls> sys = nullptr, linux_platform::LinuxCommOptions opt = {})
    {
        linux_platform::EnsurePortsDir(m_dir);
        LinuxQtPlatform::Config cfg;
        cfg.sysfsRoot = m_tmp / "no-sysfs";
        cfg.portsDir = m_dir;
        cfg.systemPorts = false;
        m_platform = std::make_unique<LinuxQtPlatform>(cfg, sys ? sys : linux_platform::RealSysCalls(), opt);
    }

    LinuxQtPlatform& Platform() { return *m_platform; }
    const std::string& Dir() const { return m_dir; }
    std::string LinkPath(int n) const { return m_dir + "/COM" + std::to_string(n); }

    // Links COM<n> to the slave of pty.
    bool Link(int n, const Pty& pty) const { return symlink(pty.SlavePath().c_str(), LinkPath(n).c_str()) == 0; }
    bool Link(int n, const std::string& target) const { return symlink(target.c_str(), LinkPath(n).c_str()) == 0; }
    void Unlink(int n) const { ::unlink(LinkPath(n).c_str()); }

private:
    TempDir m_tmp;
    std::string m_dir = m_tmp / "ports";
    std::unique_ptr<LinuxQtPlatform> m_platform;
};

} // namespace tkr740::robust
