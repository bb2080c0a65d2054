// SPDX-License-Identifier: MIT
// The port list that the control reads over and over, on the Linux/Qt
// platform: every change to the port directory, or to what its links lead
// to, shows in the very next reading, with no event loop running in between.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <unistd.h>

#include "PlatformTestSupport.h"
#include "platform/qt/LinuxQtPlatform.h"

namespace tkr740 {
namespace {

using test::TempDir;

class CachedPortList : public ::testing::Test {
protected:
    CachedPortList()
    {
        LinuxQtPlatform::Config cfg;
        cfg.sysfsRoot = m_tmp / "no-sysfs";
        cfg.portsDir = m_dir;
        cfg.systemPorts = false;
        m_platform = std::make_unique<LinuxQtPlatform>(cfg);
        EXPECT_TRUE(linux_platform::EnsurePortsDir(m_dir));
    }

    // The list read twice (the second time from whatever the first kept):
    // both must be the same. Name -> device.
    std::map<std::string, std::string> Read()
    {
        std::map<std::string, std::string> first, second;
        for (const PortEntry& e : m_platform->PortList().Ports())
            first[e.szName] = e.szDevice;
        for (const PortEntry& e : m_platform->PortList().Ports())
            second[e.szName] = e.szDevice;
        EXPECT_EQ(first, second);
        return first;
    }

    void Link(const std::string& path, const std::string& target)
    {
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
    }

    TempDir m_tmp;
    test::Pty m_a, m_b;
    std::string m_dir = m_tmp / "ports";
    std::unique_ptr<LinuxQtPlatform> m_platform;
};

using Ports = std::map<std::string, std::string>;

TEST_F(CachedPortList, EveryChangeToTheDirectoryShowsInTheNextReading)
{
    const std::string a = m_a.SlavePath(), b = m_b.SlavePath();
    EXPECT_EQ(Read(), Ports{});
    EXPECT_EQ(Read(), Ports{});

    Link(m_dir + "/COM3", a);
    EXPECT_EQ(Read(), (Ports{{"COM3", a}}));
    Link(m_dir + "/com4", b);
    EXPECT_EQ(Read(), (Ports{{"COM3", a}, {"COM4", b}}));

    // Replaced in one step.
    Link(m_dir + "/next", b);
    ASSERT_EQ(std::rename((m_dir + "/next").c_str(), (m_dir + "/COM3").c_str()), 0);
    EXPECT_EQ(Read(), (Ports{{"COM3", b}, {"COM4", b}}));

    ASSERT_EQ(unlink((m_dir + "/com4").c_str()), 0);
    EXPECT_EQ(Read(), (Ports{{"COM3", b}}));

    // The whole directory replaced by another that holds other links.
    const std::string other = m_tmp / "other";
    ASSERT_TRUE(linux_platform::EnsurePortsDir(other));
    Link(other + "/COM9", a);
    std::filesystem::remove_all(m_dir);
    EXPECT_EQ(Read(), Ports{});
    ASSERT_EQ(std::rename(other.c_str(), m_dir.c_str()), 0);
    EXPECT_EQ(Read(), (Ports{{"COM9", a}}));
    Link(m_dir + "/COM10", b);
    EXPECT_EQ(Read(), (Ports{{"COM10", b}, {"COM9", a}}));

    // Others given write access: the directory no longer counts.
    ASSERT_EQ(chmod(m_dir.c_str(), 0777), 0);
    EXPECT_EQ(Read(), Ports{});
    ASSERT_EQ(chmod(m_dir.c_str(), 0700), 0);
    EXPECT_EQ(Read(), (Ports{{"COM10", b}, {"COM9", a}}));
}

TEST_F(CachedPortList, ADeviceThatGoesAwayLeavesTheNextReading)
{
    const std::string a = m_a.SlavePath();
    Link(m_dir + "/COM5", a);
    EXPECT_EQ(Read(), (Ports{{"COM5", a}}));
    m_a.CloseMaster(); // the pseudo-terminal's node goes with it
    ASSERT_FALSE(std::filesystem::exists(a));
    EXPECT_EQ(Read(), Ports{});
}

TEST_F(CachedPortList, LinksThatLeadOnThroughOtherLinksAreFollowedEveryTime)
{
    // Only the port directory and the device's own directory are watched:
    // a hop elsewhere may change unseen.
    const std::string a = m_a.SlavePath(), b = m_b.SlavePath(), hop = m_tmp / "hop";
    Link(hop, a);
    Link(m_dir + "/COM6", hop);
    Link(m_dir + "/COM7", "../hop"); // relative
    EXPECT_EQ(Read(), (Ports{{"COM6", a}, {"COM7", a}}));
    ASSERT_EQ(unlink(hop.c_str()), 0);
    Link(hop, b);
    EXPECT_EQ(Read(), (Ports{{"COM6", b}, {"COM7", b}}));
}

} // namespace
} // namespace tkr740
