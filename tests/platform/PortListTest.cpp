// The port list on a fake sysfs tree and a port directory in a temp dir.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "PlatformTestSupport.h"
#include "platform/PortName.h"
#include "platform/linux/LinuxPortList.h"

namespace tkr740 {
namespace {

using linux_platform::LinuxPortList;
using test::TempDir;

enum class Kind { Tty, Link };

struct Row {
    Kind kind;
    const char* name;
    // Tty: "" plain serial, "type=N", "console=Y", "active" (in console/active),
    //      "usb", "fifo-type" (an attribute that is a FIFO), "no-device".
    // Link: a device path, or "file", "dangling", "loop", "dir", "not-a-link".
    const char* how;
    int16_t number; // expected COM number, 0: not listed
    const char* device; // expected device path; "=" for the kernel name under /dev
};

const Row kTree[] = {
    {Kind::Tty, "ttyS0", "type=4", 1, "="},
    {Kind::Tty, "ttyS1", "type=0", 0, ""}, // a UART slot with nothing behind it
    {Kind::Tty, "ttyS2", "console=Y", 0, ""}, // the console, by its attribute
    {Kind::Tty, "ttyS3", "active", 0, ""}, // the console, by console/active
    {Kind::Tty, "ttyUSB0", "usb", 5, "="},
    {Kind::Tty, "ttyUSB1", "fifo-type", 6, "="},
    {Kind::Tty, "ttyACM0", "", 0, ""}, // its number taken over by a link below
    {Kind::Tty, "ttyACM5", "", 16, "="},
    {Kind::Tty, "ttyS10", "", 19, "="}, // others from 17, in natural order
    {Kind::Tty, "ttyS4", "", 18, "="},
    {Kind::Tty, "ttyAMA0", "", 17, "="},
    {Kind::Tty, "tty0", "no-device", 0, ""}, // a virtual terminal
    {Kind::Link, "COM11", "/dev/null", 11, "/dev/null"},
    {Kind::Link, "com30", "/dev/zero", 30, "/dev/zero"},
    {Kind::Link, "COM31", "file", 0, ""},
    {Kind::Link, "COM32", "dangling", 0, ""},
    {Kind::Link, "COM33", "loop", 0, ""},
    {Kind::Link, "COM35", "dir", 0, ""},
    {Kind::Link, "COM34", "not-a-link", 0, ""},
    {Kind::Link, "COM0", "/dev/null", 0, ""},
    {Kind::Link, "COM256", "/dev/null", 0, ""},
    {Kind::Link, "COM012", "/dev/null", 0, ""},
    {Kind::Link, "COMX", "/dev/null", 0, ""},
};

void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream(path) << text;
}

void MakeDirs(const std::string& path)
{
    std::filesystem::create_directories(path);
}

class PortListOnFakeSysfs : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string tty = m_sys + "/class/tty";
        MakeDirs(tty);
        MakeDirs(m_ports);
        chmod(m_ports.c_str(), 0700);
        std::string active = "tty0";
        for (const Row& r : kTree) {
            const std::string how = r.how;
            if (r.kind == Kind::Tty) {
                const std::string dir = tty + "/" + r.name;
                MakeDirs(dir);
                if (how == "no-device")
                    continue;
                std::string devDir = how == "usb" ? m_sys + "/devices/pci0000:00/usb1/1-2/1-2:1.0/" + r.name
                                                  : m_sys + "/devices/platform/serial8250/" + r.name;
                MakeDirs(devDir);
                ASSERT_EQ(symlink(devDir.c_str(), (dir + "/device").c_str()), 0);
                if (how.rfind("type=", 0) == 0)
                    WriteFile(dir + "/type", how.substr(5) + "\n");
                else if (how == "console=Y")
                    WriteFile(dir + "/console", "Y\n");
                else if (how == "active")
                    active += std::string(" ") + r.name;
                else if (how == "fifo-type")
                    ASSERT_EQ(mkfifo((dir + "/type").c_str(), 0600), 0);
                else if (how == "usb") {
                    const std::string usb = m_sys + "/devices/pci0000:00/usb1/1-2";
                    WriteFile(usb + "/idVendor", "0403\n");
                    WriteFile(usb + "/idProduct", "6001\n");
                    WriteFile(usb + "/manufacturer", "FTDI\n");
                    WriteFile(usb + "/product", "FT232R USB\x01 UART\n");
                    WriteFile(usb + "/serial", "A50285BI\n");
                }
            } else {
                const std::string link = m_ports + "/" + r.name;
                std::string target = how;
                if (how == "file" || how == "not-a-link") {
                    target = m_tmp / (std::string("plain-") + r.name);
                    WriteFile(target, "x");
                } else if (how == "dangling")
                    target = m_tmp / "nowhere";
                else if (how == "loop")
                    target = link;
                else if (how == "dir")
                    target = m_tmp.Path();
                if (how == "not-a-link")
                    WriteFile(link, "x");
                else
                    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
            }
        }
        MakeDirs(tty + "/console");
        WriteFile(tty + "/console/active", active + "\n");
    }

    LinuxPortList List(bool systemPorts = true)
    {
        LinuxPortList::Config cfg;
        cfg.sysfsRoot = m_sys;
        cfg.portsDir = m_ports;
        cfg.systemPorts = systemPorts;
        return LinuxPortList(cfg);
    }

    static std::vector<std::pair<int16_t, std::string>> Expected(bool systemPorts, bool links)
    {
        std::vector<std::pair<int16_t, std::string>> v;
        for (const Row& r : kTree)
            if (r.number && ((r.kind == Kind::Tty && systemPorts) || (r.kind == Kind::Link && links)))
                v.emplace_back(r.number, r.device == std::string("=") ? "/dev/" + std::string(r.name) : r.device);
        std::sort(v.begin(), v.end());
        return v;
    }

    static std::vector<std::pair<int16_t, std::string>> Got(const std::vector<PortEntry>& ports)
    {
        std::vector<std::pair<int16_t, std::string>> v;
        for (const PortEntry& e : ports) {
            EXPECT_EQ(e.szName, "COM" + std::to_string(e.nNumber));
            v.emplace_back(e.nNumber, e.szDevice);
        }
        return v;
    }

    TempDir m_tmp;
    std::string m_sys = m_tmp / "sys";
    std::string m_ports = m_tmp / "ports";
};

TEST_F(PortListOnFakeSysfs, ListsUsablePortsByNumber)
{
    auto list = List();
    auto ports = list.Ports();
    EXPECT_EQ(Got(ports), Expected(true, true));

    auto usb = std::find_if(ports.begin(), ports.end(), [](const PortEntry& e) { return e.nNumber == 5; });
    ASSERT_NE(usb, ports.end());
    EXPECT_EQ(usb->szVendorId, "0403");
    EXPECT_EQ(usb->szProductId, "6001");
    EXPECT_EQ(usb->szManufacturer, "FTDI");
    EXPECT_EQ(usb->szProduct, "FT232R USB UART"); // control characters dropped
    EXPECT_EQ(usb->szSerial, "A50285BI");
    EXPECT_TRUE(ports.front().szVendorId.empty());

    auto numbers = list.SystemPortNumbers();
    EXPECT_EQ(numbers.at("ttyACM0"), 11); // listed under its own number until the link takes it
    EXPECT_EQ(numbers.count("ttyS2"), 0u);
}

TEST_F(PortListOnFakeSysfs, SourcesCanBeLeftOutOrRefused)
{
    EXPECT_EQ(Got(List(false).Ports()), Expected(false, true));

    // A port directory others may write to is not trusted.
    chmod(m_ports.c_str(), 0777);
    auto system = Expected(true, false);
    system.emplace_back(11, "/dev/" + std::string("ttyACM0")); // the sysfs port the link had overridden
    std::sort(system.begin(), system.end());
    EXPECT_EQ(Got(List().Ports()), system);

    // Nothing there at all: an empty list, and the port directory is created.
    std::filesystem::remove_all(m_sys);
    std::filesystem::remove_all(m_ports);
    EXPECT_TRUE(List().Ports().empty());
    struct stat st { };
    ASSERT_EQ(stat(m_ports.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The one reading of a port's name, shared by the list, the emulator's links
// and the tool's --port: anything but the plain spelling names no port.
TEST(PortName, OnlyThePlainSpellingNamesAPort)
{
    const std::pair<const char*, int16_t> cases[] = {{"COM1", 1}, {"com255", 255}, {"cOm7", 7}, {"COM0", 0},
        {"COM256", 0}, {"COM007", 0}, {"COM07", 0}, {"COM7 ", 0}, {" COM7", 0}, {"COM+7", 0}, {"COM", 0}, {"COMX", 0},
        {"COM1000", 0}, {"CON7", 0}, {"ttyS0", 0}};
    for (auto [name, n] : cases)
        EXPECT_EQ(ComNumber(name), n) << name;
    for (int n : {1, 9, 10, 99, 100, 255})
        EXPECT_EQ(ComNumber(ComName(n)), n);
}

} // namespace
} // namespace tkr740
