// SPDX-License-Identifier: MIT
// The reader control on the real platform, end to end: a scripted reader on
// the master side of a pseudo-terminal, the control scanning, asking and
// following the port's link leaving and coming back. Real time, generous bounds.
#include <gtest/gtest.h>

#include <unistd.h>

#include "PlatformTestSupport.h"
#include "control/link/ucTKR740.h"
#include "platform/qt/DefaultPlatform.h"
#include "platform/qt/LinuxQtPlatform.h"

namespace tkr740 {
namespace {

using test::Pty;
using test::SpinUntil;
using test::TempDir;

// Answers "N" and "V" like a reader; polled, since the master end reports
// hang-up for as long as no one holds the slave.
class ScriptedReader {
public:
    explicit ScriptedReader(const Pty& pty)
        : m_pty(pty)
    {
        QObject::connect(&m_poll, &QTimer::timeout, [this] { Serve(); });
        m_poll.start(5);
    }

private:
    void Serve()
    {
        for (char c : m_pty.ReadAvailable()) {
            if (c == 'N')
                m_pty.Write("TKR740-02\r");
            else if (c == 'V')
                m_pty.Write("V1.07\r\n");
        }
    }
    const Pty& m_pty;
    QTimer m_poll;
};

TEST(ControlOverPty, ScansAsksAndFollowsThePortLink)
{
    TempDir tmp;
    const std::string ports = tmp / "ports";
    ASSERT_TRUE(linux_platform::EnsurePortsDir(ports));
    Pty pty;
    ScriptedReader reader(pty);
    const std::string link = ports + "/COM7";
    ASSERT_EQ(symlink(pty.SlavePath().c_str(), link.c_str()), 0);

    LinuxQtPlatform::Config cfg;
    cfg.sysfsRoot = tmp / "no-sysfs";
    cfg.portsDir = ports;
    cfg.systemPorts = false;
    LinuxQtPlatform platform(cfg);

    ucTKR740 ctl(platform);
    ctl.UserControl_ReadProperties(true);
    std::vector<std::string> errors, portEvents;
    ctl.OnError = [&](const std::string& e) { errors.push_back(e); };
    ctl.OnPort = [&](const std::string& port, const std::string& status) { portEvents.push_back(port + " " + status); };

    EXPECT_EQ(ctl.EnumCommPort(0), "COM7");
    ASSERT_TRUE(ctl.AutoScan());
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(ctl.PortOpen());
    EXPECT_EQ(ctl.CommPort(), 7);
    EXPECT_EQ(ctl.GetModuleName(), "TKR740-02");
    EXPECT_EQ(ctl.GetVersion(), "V1.07");
    EXPECT_FALSE(ctl.Timeout());
    EXPECT_EQ(ctl.BaudRate(), 9600);
    ctl.BaudRate(56000);
    EXPECT_EQ(ctl.BaudRate(), 56000);

    ASSERT_EQ(unlink(link.c_str()), 0);
    ASSERT_TRUE(SpinUntil([&] { return !portEvents.empty(); }, 5000));
    EXPECT_EQ(portEvents, std::vector<std::string>{"COM7 Remove"});
    EXPECT_FALSE(ctl.PortOpen());

    // Back again: taken up once the line has been quiet for a while.
    portEvents.clear();
    ASSERT_EQ(symlink(pty.SlavePath().c_str(), link.c_str()), 0);
    ASSERT_TRUE(SpinUntil([&] { return !portEvents.empty(); }, 15000));
    EXPECT_EQ(portEvents, std::vector<std::string>{"COM7 Insert"});
    EXPECT_TRUE(ctl.PortOpen());
}

TEST(ControlOverPty, DefaultPlatformIsOneInstanceWithTheDefaultConfig)
{
    // Keep the default port directory inside a temp dir. Nothing here
    // starts the device watch, which would read the machine's sysfs.
    TempDir tmp;
    setenv("XDG_RUNTIME_DIR", tmp.Path().c_str(), 1);
    IPlatform& platform = DefaultPlatform();
    EXPECT_EQ(&platform, &DefaultPlatform());
    auto& linuxPlatform = dynamic_cast<LinuxQtPlatform&>(platform);
    EXPECT_EQ(linuxPlatform.Ports().GetConfig().portsDir, tmp / "tkr740/ports");
    EXPECT_TRUE(linuxPlatform.Ports().GetConfig().systemPorts);
    // The control's default constructor is defined with the platform.
    [[maybe_unused]] auto make = [] { return std::make_unique<ucTKR740>(); };
}

} // namespace
} // namespace tkr740
