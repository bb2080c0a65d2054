// SPDX-License-Identifier: MIT
#pragma once
// A private port directory of COM<n> links to pseudo-terminals, and a Linux/Qt
// platform that lists only those links.
#include <memory>
#include <string>
#include <unistd.h>

#include "platform/linux/PortsDir.h"
#include "platform/qt/LinuxQtPlatform.h"
#include "tests/support/Pty.h"
#include "tests/support/TempDir.h"

namespace tkr740::testsupport {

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
    TempDir m_tmp{"tkr740-ports"};
    std::string m_dir = m_tmp / "ports";
    std::unique_ptr<LinuxQtPlatform> m_platform;
};

} // namespace tkr740::testsupport
