// SPDX-License-Identifier: MIT
// Device notifications from the port directory, and errors that escape
// handlers Qt calls.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

#include "PlatformTestSupport.h"
#include "platform/qt/LinuxQtPlatform.h"

namespace tkr740 {
namespace {

using test::SpinFor;
using test::SpinUntil;
using test::TempDir;

// One notification, arrival or removal with its port name; == and << let gtest compare and print
// vectors of them.
struct Note {
    bool bArrival;
    std::string szName;
    bool operator==(const Note& o) const { return bArrival == o.bArrival && szName == o.szName; }
};
std::ostream& operator<<(std::ostream& os, const Note& n)
{
    return os << (n.bArrival ? "arrival " : "removal ") << n.szName;
}

class PortDirWatch : public ::testing::Test {
protected:
    // The sysfs root does not exist and system ports are off, so only the port directory watch
    // produces notes, recorded in the order the handlers are called.
    void SetUp() override
    {
        LinuxQtPlatform::Config cfg;
        cfg.sysfsRoot = m_tmp / "no-sysfs";
        cfg.portsDir = m_dir;
        cfg.systemPorts = false;
        m_platform = std::make_unique<LinuxQtPlatform>(cfg);
        m_info = m_platform->CreateSysInfo();
        m_info->DeviceArrival = [this](int32_t type, int32_t, const std::string& name, int32_t) {
            EXPECT_EQ(type, DBT_DEVTYP_PORT);
            m_notes.push_back({true, name});
        };
        m_info->DeviceRemoveComplete = [this](int32_t type, int32_t, const std::string& name, int32_t) {
            EXPECT_EQ(type, DBT_DEVTYP_PORT);
            m_notes.push_back({false, name});
        };
        ASSERT_NE(m_platform->DeviceWatcher(), nullptr);
        // The directory watch must already be running, so every link the test makes comes after it
        // started.
        ASSERT_TRUE(m_platform->DeviceWatcher()->DirActive());
    }

    // Waits for exactly these notes (and a little longer for stray ones).
    void Expect(std::vector<Note> want)
    {
        // The 5000 ms limit is not asserted on its own; a missing note shows up in the comparison,
        // and the notes are cleared so each call sees only new ones.
        SpinUntil([&] { return m_notes.size() >= want.size(); }, 5000);
        SpinFor(30);
        EXPECT_EQ(m_notes, want);
        m_notes.clear();
    }

    void Link(const std::string& name, const std::string& target)
    {
        ASSERT_EQ(symlink(target.c_str(), (m_dir + "/" + name).c_str()), 0);
    }

    TempDir m_tmp;
    test::Pty m_a, m_b; // link targets: only serial lines are ports
    std::string m_dir = m_tmp / "run/ports"; // created by the watch
    std::unique_ptr<LinuxQtPlatform> m_platform;
    std::unique_ptr<ISysInfo> m_info;
    std::vector<Note> m_notes;
};

TEST_F(PortDirWatch, LinksComingAndGoingBecomeNotifications)
{
    Link("COM40", m_a.SlavePath());
    Expect({{true, "COM40"}});

    // Not ports: no notification.
    Link("COM41", m_tmp / "nowhere");
    Link("notes.txt", m_a.SlavePath());
    Link("com42", m_b.SlavePath());
    Expect({{true, "COM42"}});

    // Replaced in one step (rename over it): removal, then arrival.
    Link("tmp-link", m_b.SlavePath());
    // rename replaces the existing link in one atomic step, yet both the removal and the new
    // arrival are reported.
    ASSERT_EQ(rename((m_dir + "/tmp-link").c_str(), (m_dir + "/COM40").c_str()), 0);
    Expect({{false, "COM40"}, {true, "COM40"}});

    ASSERT_EQ(unlink((m_dir + "/COM40").c_str()), 0);
    Expect({{false, "COM40"}});
}

TEST_F(PortDirWatch, KeepsWatchingWhenTheDirectoryIsRemovedOrReplaced)
{
    Link("COM50", m_a.SlavePath());
    Expect({{true, "COM50"}});

    // Removing the whole directory reports every port it held as removed.
    std::filesystem::remove_all(m_dir);
    Expect({{false, "COM50"}});
    ASSERT_TRUE(linux_platform::EnsurePortsDir(m_dir)); // the watch may have re-created it already
    Link("COM51", m_a.SlavePath());
    Expect({{true, "COM51"}});

    // Replaced by another directory that already holds a link.
    const std::string other = m_tmp / "other";
    ASSERT_TRUE(linux_platform::EnsurePortsDir(other));
    ASSERT_EQ(symlink(m_b.SlavePath().c_str(), (other + "/COM52").c_str()), 0);
    std::filesystem::remove_all(m_dir);
    ASSERT_EQ(rename(other.c_str(), m_dir.c_str()), 0);
    // Expect cannot be used here because the order of the two notes varies.
    SpinUntil([&] { return m_notes.size() >= 2; }, 5000);
    SpinFor(30);
    // COM51 left; COM52 came (the order of the two depends on event batching).
    std::vector<Note> got = m_notes;
    m_notes.clear();
    EXPECT_NE(std::find(got.begin(), got.end(), Note{false, "COM51"}), got.end());
    EXPECT_NE(std::find(got.begin(), got.end(), Note{true, "COM52"}), got.end());

    Link("COM53", m_a.SlavePath());
    Expect({{true, "COM53"}});
}

TEST_F(PortDirWatch, EveryLiveSysInfoIsToldAndErrorsDoNotReachQt)
{
    std::vector<std::string> errors;
    m_platform->OnUnhandledError = [&](const std::string& e) { errors.push_back(e); };

    // A first handler that throws does not keep the others from hearing.
    m_info->DeviceArrival
        = [](int32_t, int32_t, const std::string&, int32_t) { throw std::runtime_error("handler failed"); };
    // The test holds only if SysInfos are told in creation order (m_info, second, third): second
    // destroys third before third's turn, and a call to a destroyed SysInfo would fail.
    auto second = m_platform->CreateSysInfo();
    std::unique_ptr<ISysInfo> third = m_platform->CreateSysInfo();
    std::vector<std::string> heard;
    second->DeviceArrival = [&](int32_t, int32_t, const std::string& name, int32_t) {
        heard.push_back(name);
        third.reset(); // destroyed before its turn: not called
    };
    third->DeviceArrival = [&](int32_t, int32_t, const std::string&, int32_t) { ADD_FAILURE() << "dead SysInfo"; };

    Link("COM60", m_a.SlavePath());
    ASSERT_TRUE(SpinUntil([&] { return !heard.empty(); }, 5000));
    EXPECT_EQ(heard, std::vector<std::string>{"COM60"});
    // The exception text from the first handler reaches OnUnhandledError, exactly once.
    EXPECT_EQ(errors, std::vector<std::string>{"handler failed"});

    // A timer tick that throws: reported, and the timer keeps running.
    auto timer = m_platform->CreateTimer();
    int ticks = 0;
    timer->OnTimer = [&] {
        ++ticks;
        throw std::runtime_error("tick failed");
    };
    timer->Interval(5);
    timer->Enabled(true);
    // Two ticks mean the timer kept running after its first tick threw.
    ASSERT_TRUE(SpinUntil([&] { return ticks >= 2; }, 5000));
    timer->Enabled(false);
    EXPECT_EQ(errors.back(), "tick failed");
}

TEST(KernelDevices, EventsMapToTheListsNumbers)
{
    TempDir tmp;
    const std::string tty = tmp / "sys/class/tty";
    // Each fake tty gets a device directory and a class entry linking to it; a null type writes no
    // type attribute at all.
    auto addTty = [&](const std::string& name, const char* type) {
        const std::string dev = tmp / ("sys/devices/" + name);
        std::filesystem::create_directories(dev);
        std::filesystem::create_directories(tty + "/" + name);
        ASSERT_EQ(symlink(dev.c_str(), (tty + "/" + name + "/device").c_str()), 0);
        if (type)
            std::ofstream(tty + "/" + name + "/type") << type << "\n";
    };
    addTty("ttyS0", "4");
    addTty("ttyS1", "0");

    LinuxQtPlatform::Config cfg;
    cfg.sysfsRoot = tmp / "sys";
    // An empty port directory means no directory watch, so only the kernel events fed in below
    // produce notes.
    cfg.portsDir.clear();
    LinuxQtPlatform platform(cfg);
    auto info = platform.CreateSysInfo(); // with or without a udev daemon, nothing fails
    std::vector<Note> notes;
    info->DeviceArrival = [&](int32_t, int32_t, const std::string& name, int32_t) { notes.push_back({true, name}); };
    info->DeviceRemoveComplete = [&](int32_t, int32_t, const std::string& name, int32_t) {
        notes.push_back({false, name});
    };
    auto* watch = platform.DeviceWatcher();
    ASSERT_NE(watch, nullptr);

    addTty("ttyUSB0", nullptr);
    watch->KernelDeviceEvent("add", "ttyUSB0");
    watch->KernelDeviceEvent("change", "ttyUSB0");
    watch->KernelDeviceEvent("add", "ttyS1"); // an empty UART slot
    addTty("ttyAMA0", nullptr);
    watch->KernelDeviceEvent("add", "ttyAMA0");
    std::filesystem::remove_all(tty + "/ttyUSB0"); // gone from sysfs before the event
    watch->KernelDeviceEvent("remove", "ttyUSB0");
    watch->KernelDeviceEvent("remove", "ttyUSB9");
    // The change event adds nothing, ttyS1 (type 0) is skipped, ttyUSB0's removal is still
    // reported as COM5 after its sysfs entry is gone, and the never-seen ttyUSB9 is ignored.
    EXPECT_EQ(notes, (std::vector<Note>{{true, "COM5"}, {true, "COM17"}, {false, "COM5"}}));
}

TEST(QtTimer, RunsOnlyWhileEnabledWithAnInterval)
{
    LinuxQtPlatform::Config cfg;
    cfg.portsDir.clear();
    cfg.systemPorts = false;
    LinuxQtPlatform platform(cfg);
    auto timer = platform.CreateTimer();
    int ticks = 0;
    timer->OnTimer = [&] {
        if (++ticks == 3)
            timer->Enabled(false); // from inside its own tick
    };
    // Enabled with no interval set: no ticks until Interval(5) is called.
    timer->Enabled(true); // no interval yet
    SpinFor(30);
    EXPECT_EQ(ticks, 0);
    timer->Interval(5);
    EXPECT_TRUE(SpinUntil([&] { return ticks == 3; }, 5000));
    SpinFor(30);
    // Disabling from inside the third tick stops it at exactly 3, and the interval stays 5.
    EXPECT_EQ(ticks, 3);
    EXPECT_FALSE(timer->Enabled());
    EXPECT_EQ(timer->Interval(), 5u);
}

} // namespace
} // namespace tkr740
