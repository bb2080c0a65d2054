// SPDX-License-Identifier: MIT
// Which devices may be opened as serial lines, decided from device numbers
// and a fake sysfs tree; nothing here opens a device.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "PlatformTestSupport.h"
#include "platform/linux/LineGuard.h"

namespace tkr740 {
namespace {

using linux_platform::LineGuardConfig;
using linux_platform::LineRefusal;
using test::Pty;
using test::TempDir;

struct stat CharDevice(unsigned maj, unsigned min)
{
    struct stat st { };
    st.st_mode = S_IFCHR | 0660;
    st.st_rdev = makedev(maj, min);
    return st;
}

class GuardOnFakeSysfs : public ::testing::Test {
protected:
    // A tty the kernel knows, as /sys/dev/char/M:m and /sys/class/tty/NAME.
    void Tty(const std::string& name, unsigned maj, unsigned min, const std::string& attr = {})
    {
        const std::string dev = std::to_string(maj) + ":" + std::to_string(min);
        const std::string dir = m_sys + "/devices/platform/serial/tty/" + name;
        std::filesystem::create_directories(dir);
        std::filesystem::create_directories(m_sys + "/class/tty");
        std::filesystem::create_directories(m_sys + "/dev/char");
        std::filesystem::create_symlink(m_sys + "/class/tty", dir + "/subsystem");
        std::filesystem::create_symlink(dir, m_sys + "/dev/char/" + dev);
        std::filesystem::create_symlink(dir, m_sys + "/class/tty/" + name);
        std::ofstream(dir + "/dev") << dev << "\n";
        if (!attr.empty())
            std::ofstream(dir + "/" + attr.substr(0, attr.find('='))) << attr.substr(attr.find('=') + 1) << "\n";
    }

    TempDir m_tmp;
    std::string m_sys = m_tmp / "sys";
    LineGuardConfig m_cfg{m_sys, m_tmp / "console-active"};
};

TEST_F(GuardOnFakeSysfs, OnlySerialLinesPass)
{
    Tty("ttyS0", 4, 64);
    Tty("ttyS1", 4, 65);
    Tty("ttyS2", 4, 66, "console=Y");
    Tty("ttyS3", 4, 67, "type=0");
    Tty("ttyUSB0", 188, 0);
    Tty("hvc0", 229, 0);
    Tty("ttyprintk", 5, 3);
    std::ofstream(m_tmp / "console-active") << "tty0 ttyS1 hvc0\n";
    std::filesystem::create_directories(m_sys + "/dev/char/1:3"); // a memory device: no tty
    std::filesystem::create_symlink(m_sys + "/class/mem", m_sys + "/dev/char/1:3/subsystem");

    struct Case {
        unsigned maj, min;
        const char* refusal; // part of the reason; "" when it may be opened
    };
    const Case cases[] = {
        {4, 64, ""},
        {188, 0, ""},
        {136, 5, ""}, // a pseudo-terminal
        {143, 1000, ""},
        {5, 0, "controlling terminal"},
        {5, 1, "system console"},
        {5, 2, "not a serial line"}, // ptmx
        {5, 3, "not a serial line"},
        {4, 0, "virtual console"},
        {4, 63, "virtual console"},
        {4, 65, "system console"}, // named in console/active
        {229, 0, "system console"},
        {4, 66, "system console"}, // its console attribute
        {4, 67, "no hardware"},
        {1, 3, "not a tty"}, // /dev/null
        {1, 5, "not a tty"}, // /dev/zero: no sysfs entry at all
        {7, 1, "not a tty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.maj) + ":" + std::to_string(c.min));
        const std::string why = LineRefusal(CharDevice(c.maj, c.min), m_cfg);
        if (*c.refusal == 0)
            EXPECT_EQ(why, "");
        else
            EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
    }
    struct stat file { };
    file.st_mode = S_IFREG | 0600;
    EXPECT_EQ(LineRefusal(file, m_cfg), "not a character device");

    // The console list read from its default place under the sysfs root.
    std::filesystem::create_directories(m_sys + "/class/tty/console");
    std::ofstream(m_sys + "/class/tty/console/active") << "ttyUSB0\n";
    EXPECT_NE(LineRefusal(CharDevice(188, 0), LineGuardConfig{m_sys, ""}).find("system console"), std::string::npos);
    EXPECT_EQ(LineRefusal(CharDevice(4, 65), LineGuardConfig{m_sys, ""}), "");
}

TEST_F(GuardOnFakeSysfs, TheTerminalThisProgramRunsOnIsRefused)
{
    Pty pty;
    const int slave = open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    struct stat st { };
    ASSERT_EQ(fstat(slave, &st), 0);
    EXPECT_EQ(LineRefusal(st, m_cfg), "");

    // The pseudo-terminal becomes this program's standard input for a moment.
    const int savedIn = dup(0);
    ASSERT_GE(savedIn, 0);
    ASSERT_EQ(dup2(slave, 0), 0);
    const std::string why = LineRefusal(st, m_cfg);
    dup2(savedIn, 0);
    close(savedIn);
    close(slave);
    EXPECT_EQ(why, "the terminal this program runs on");
}

} // namespace
} // namespace tkr740
