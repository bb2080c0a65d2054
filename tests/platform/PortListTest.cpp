// SPDX-License-Identifier: MIT
// The port list on a fake sysfs tree and a port directory in a temp dir, on
// a device list fed in place of libudev's, and on this machine (listing only).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <libudev.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "PlatformTestSupport.h"
#include "platform/PortName.h"
#include "platform/linux/LinuxPortList.h"

namespace tkr740 {
namespace {

using linux_platform::LinuxPortList;
using linux_platform::TtyDevice;
using test::TempDir;

// Tty rows become entries under class/tty in the fake sysfs, while Link rows become entries in the
// port directory.
enum class Kind { Tty, Link };

struct Row {
    Kind kind;
    const char* name;
    // Tty: "" plain serial, "type=N", "console=Y", "active" (in console/active),
    //      "usb", "fifo-type" (an attribute that is a FIFO), "no-device".
    // Link: "pty" (a pseudo-terminal), a device path, or "file", "dangling", "loop", "dir", "not-a-link".
    const char* how;
    int16_t number; // expected COM number, 0: not listed
    const char* device; // expected device path; "=" for the kernel name under /dev, "pty"
    const char* refused = nullptr; // a link left out: part of the reason Listing() gives
};

// The expected numbers follow fixed blocks: ttyS0 at 1, ttyUSBn at 5+n and ttyACMn at 11+n. Names
// outside those blocks take numbers from 17 in natural order, so ttyAMA0 gets 17, ttyS4 18 and
// ttyS10 19. COM11 takes 11 from ttyACM0. COM0, COM256, COM012 and COMX are not valid port names,
// so they are neither listed nor refused.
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
    {Kind::Link, "COM11", "pty", 11, "pty"},
    {Kind::Link, "com30", "pty", 30, "pty"},
    {Kind::Link, "COM36", "/dev/null", 0, "", "not a tty"},
    {Kind::Link, "COM37", "/dev/tty", 0, "", "controlling terminal"},
    {Kind::Link, "COM31", "file", 0, "", "not a character device"},
    {Kind::Link, "COM32", "dangling", 0, "", "No such file"},
    {Kind::Link, "COM33", "loop", 0, "", "symbolic links"},
    {Kind::Link, "COM35", "dir", 0, "", "not a character device"},
    {Kind::Link, "COM34", "not-a-link", 0, "", "not a symbolic link"},
    {Kind::Link, "COM0", "/dev/null", 0, ""},
    {Kind::Link, "COM256", "/dev/null", 0, ""},
    {Kind::Link, "COM012", "/dev/null", 0, ""},
    {Kind::Link, "COMX", "/dev/null", 0, ""},
};

// A file that cannot be created is skipped without any error.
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
    // Builds the fake tree. Each Tty row gets a directory under class/tty with a device link,
    // except "no-device". USB rows are placed under an interface directory whose ancestor holds
    // the USB attributes.
    void SetUp() override
    {
        const std::string tty = m_sys + "/class/tty";
        MakeDirs(tty);
        MakeDirs(m_ports);
        // The port directory must not be writable by others, or the whole directory is ignored, as
        // SourcesCanBeLeftOutOrRefused shows.
        chmod(m_ports.c_str(), 0700);
        // The console/active text starts with tty0, gathers every "active" row, and is written
        // once after the loop.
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
                    // These attributes sit two levels above the tty's device directory.
                    const std::string usb = m_sys + "/devices/pci0000:00/usb1/1-2";
                    WriteFile(usb + "/idVendor", "0403\n");
                    WriteFile(usb + "/idProduct", "6001\n");
                    WriteFile(usb + "/manufacturer", "FTDI\n");
                    // The control character in the product name must be dropped from the reported
                    // text.
                    WriteFile(usb + "/product", "FT232R USB\x01 UART\n");
                    WriteFile(usb + "/serial", "A50285BI\n");
                }
            } else {
                const std::string link = m_ports + "/" + r.name;
                std::string target = how;
                if (how == "pty")
                    target = m_pty.SlavePath();
                else if (how == "file" || how == "not-a-link") {
                    target = m_tmp / (std::string("plain-") + r.name);
                    WriteFile(target, "x");
                } else if (how == "dangling")
                    target = m_tmp / "nowhere";
                else if (how == "loop")
                    target = link;
                else if (how == "dir")
                    target = m_tmp.Path();
                // COM34 is a regular file, not a link.
                if (how == "not-a-link")
                    WriteFile(link, "x");
                else
                    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
            }
        }
        // udev's stable names: one for the USB adapter, one leading nowhere we list.
        MakeDirs(m_byId);
        // The relative target resolves to tmp/dev/ttyUSB0, which does not exist. So the stable
        // name must be matched by the target's last part, not by resolving it.
        ASSERT_EQ(symlink("../../ttyUSB0", (m_byId + "/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0").c_str()), 0);
        // ttyUSB9 is not in the tree. This entry serves the enumerator test, where ttyUSB9 is fed.
        ASSERT_EQ(symlink("../../ttyUSB9", (m_byId + "/usb-gone-if00-port0").c_str()), 0);
        MakeDirs(tty + "/console");
        WriteFile(tty + "/console/active", active + "\n");
    }

    // A null enumerate makes the list read the fake sysfs. Notices are collected so tests can
    // count them.
    LinuxPortList List(bool systemPorts = true, decltype(LinuxPortList::Config::enumerate) enumerate = nullptr)
    {
        LinuxPortList::Config cfg;
        cfg.enumerate = std::move(enumerate);
        cfg.sysfsRoot = m_sys;
        cfg.portsDir = m_ports;
        cfg.systemPorts = systemPorts;
        cfg.byIdDir = m_byId;
        cfg.onNotice = [this](const std::string& text) { m_notices.push_back(text); };
        return LinuxPortList(cfg);
    }

    // Gathers the rows with a number from the chosen sources. "=" maps to /dev/<name> and "pty" to
    // the slave, and the result is sorted by number.
    std::vector<std::pair<int16_t, std::string>> Expected(bool systemPorts, bool links) const
    {
        std::vector<std::pair<int16_t, std::string>> v;
        for (const Row& r : kTree)
            if (r.number && ((r.kind == Kind::Tty && systemPorts) || (r.kind == Kind::Link && links)))
                v.emplace_back(r.number,
                    r.device == std::string("=")         ? "/dev/" + std::string(r.name)
                        : r.device == std::string("pty") ? m_pty.SlavePath()
                                                         : r.device);
        std::sort(v.begin(), v.end());
        return v;
    }

    // Keeps the list's own order, so comparing with the sorted Expected also checks that ports
    // come ordered by number. It also checks that each name is COM<number>.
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
    test::Pty m_pty;
    std::string m_sys = m_tmp / "sys";
    std::string m_ports = m_tmp / "ports";
    std::string m_byId = m_tmp / "dev/serial/by-id";
    std::vector<std::string> m_notices;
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
    EXPECT_EQ(usb->szStableName, m_byId + "/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
    // The front entry is COM1 on ttyS0, which is not USB, so it has no ids and no stable name.
    EXPECT_TRUE(ports.front().szVendorId.empty());
    EXPECT_TRUE(ports.front().szStableName.empty());

    // SystemPortNumbers maps kernel names to the numbers they would take. It includes ttyACM0,
    // which is not listed, but not the console ttyS2.
    auto numbers = list.SystemPortNumbers();
    EXPECT_EQ(numbers.at("ttyACM0"), 11); // listed under its own number until the link takes it
    EXPECT_EQ(numbers.count("ttyS2"), 0u);
}

TEST_F(PortListOnFakeSysfs, TheListingShowsLeftOutLinksWithTheirReason)
{
    auto list = List();
    std::vector<std::pair<int16_t, std::string>> usable;
    std::map<std::string, std::string> refused; // link name -> reason
    int16_t last = 0;
    for (const PortEntry& e : list.Listing()) {
        EXPECT_GE(e.nNumber, last) << "ordered by number";
        last = e.nNumber;
        // A refused entry's reason starts with the link name and a colon, which the key is cut
        // from.
        if (e.szRefused.empty())
            usable.emplace_back(e.nNumber, e.szDevice);
        else
            refused[e.szRefused.substr(0, e.szRefused.find(':'))] = e.szRefused;
    }
    // Without the refused entries, Listing holds exactly what Ports returns.
    EXPECT_EQ(usable, Got(list.Ports()));
    std::size_t nRefused = 0;
    for (const Row& r : kTree) {
        if (!r.refused)
            continue;
        ++nRefused;
        SCOPED_TRACE(r.name);
        ASSERT_EQ(refused.count(r.name), 1u);
        EXPECT_NE(refused[r.name].find(r.refused), std::string::npos) << refused[r.name];
    }
    EXPECT_EQ(refused.size(), nRefused) << "names that are no COM<n> are no ports at all";
    // With the directory at 0700, no notice is given.
    EXPECT_TRUE(m_notices.empty());
}

TEST_F(PortListOnFakeSysfs, SourcesCanBeLeftOutOrRefused)
{
    // With systemPorts off, only the links are listed.
    EXPECT_EQ(Got(List(false).Ports()), Expected(false, true));

    // A port directory others may write to is not trusted, and says so once.
    chmod(m_ports.c_str(), 0777);
    // Once the directory is ignored, ttyACM0 returns at 11, which the link had taken.
    auto system = Expected(true, false);
    system.emplace_back(11, "/dev/" + std::string("ttyACM0")); // the sysfs port the link had overridden
    std::sort(system.begin(), system.end());
    auto list = List();
    EXPECT_EQ(Got(list.Ports()), system);
    EXPECT_EQ(Got(list.Listing()), system);
    // Ports and Listing were both read, yet the notice came only once.
    ASSERT_EQ(m_notices.size(), 1u);
    EXPECT_NE(m_notices[0].find(m_ports + " is ignored: others may write to it"), std::string::npos) << m_notices[0];

    // Nothing there at all: an empty list, and the port directory is created.
    std::filesystem::remove_all(m_sys);
    // With both sources gone, List() must recreate the port directory with mode 0700.
    std::filesystem::remove_all(m_ports);
    EXPECT_TRUE(List().Ports().empty());
    struct stat st { };
    ASSERT_EQ(stat(m_ports.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Builds a device that has a device link and a type. Type "0" marks an empty slot, as with ttyS1
// in the tree.
TtyDevice Tty(const char* name, const char* type = "4")
{
    TtyDevice t;
    t.szName = name;
    t.bHasDevice = true;
    t.szType = type;
    return t;
}

// Decides which expectation about database names applies on this machine.
bool HwdbInstalled()
{
    udev* u = udev_new();
    udev_hwdb* hwdb = u ? udev_hwdb_new(u) : nullptr;
    const bool found = hwdb != nullptr;
    udev_hwdb_unref(hwdb);
    udev_unref(u);
    return found;
}

TEST_F(PortListOnFakeSysfs, AnEnumeratedDeviceListIsNumberedAndFilteredAsSysfsIs)
{
    // In no particular order, as an enumerator may give them; the fake tree
    // must not be read while the list has devices.
    std::vector<TtyDevice> fed;
    TtyDevice ftdi = Tty("ttyUSB0");
    ftdi.szVendorId = "0403";
    ftdi.szProductId = "6001";
    ftdi.szManufacturer = "FTDI";
    ftdi.szVendor = "Future Technology Devices International, Ltd";
    ftdi.szModel = "FT232 Serial (UART) IC";
    ftdi.links = {"/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0", m_byId + "/usb-FTDI_recorded-if00-port0"};
    fed.push_back(ftdi);
    TtyDevice named = Tty("ttyUSB3"); // names recorded by udev win over the database's
    named.szVendorId = "0403";
    named.szProductId = "6001";
    named.szVendor = "Recorded Vendor";
    named.szModel = "Recorded Model";
    fed.push_back(named);
    TtyDevice bare = Tty("ttyUSB9"); // no names, no links: the database and the by-id folder
    bare.szVendorId = "0403";
    bare.szProductId = "6001";
    fed.push_back(bare);
    fed.push_back(Tty("ttyS10"));
    fed.push_back(Tty("ttyS1", "0"));
    TtyDevice console = Tty("ttyS2");
    console.bConsole = true;
    fed.push_back(console);
    fed.push_back(Tty("ttyS3")); // in console/active
    fed.push_back(Tty("ttyAMA0"));
    fed.push_back(Tty("ttyS0"));
    // ttyS0 is fed twice but numbered once.
    fed.push_back(Tty("ttyS0")); // listed twice: numbered once
    // With no device, the virtual terminal is not listed.
    TtyDevice vt;
    vt.szName = "tty1";
    fed.push_back(vt);

    // The expected numbers lack ttyS4 and ttyACM5, which exist only in the tree, so the tree's tty
    // entries are not read. ttyS3 is still left out, because the console/active text is still
    // consulted.
    auto list = List(true, [&fed] { return std::optional(fed); });
    const std::map<std::string, int16_t> numbers{
        {"ttyS0", 1}, {"ttyUSB0", 5}, {"ttyUSB3", 8}, {"ttyAMA0", 17}, {"ttyS10", 18}, {"ttyUSB9", 19}};
    EXPECT_EQ(list.SystemPortNumbers(), numbers);

    std::map<int16_t, PortEntry> byNumber;
    for (PortEntry& e : list.Ports())
        byNumber[e.nNumber] = e;
    // Links in the port directory are read as before.
    EXPECT_EQ(byNumber.at(11).szDevice, m_pty.SlavePath()) << "the port directory is still read";
    const PortEntry& com5 = byNumber.at(5);
    EXPECT_EQ(com5.szDevice, "/dev/" + ftdi.szName) << "the kernel name under /dev";
    EXPECT_EQ(com5.szVendorId, "0403");
    EXPECT_EQ(com5.szManufacturer, "FTDI");
    EXPECT_EQ(com5.szVendor, ftdi.szVendor);
    EXPECT_EQ(com5.szModel, ftdi.szModel);
    // The stable name is the recorded link inside the by-id directory, not the by-path one.
    EXPECT_EQ(com5.szStableName, m_byId + "/usb-FTDI_recorded-if00-port0") << "udev's link, not the folder's";
    EXPECT_EQ(byNumber.at(8).szVendor, "Recorded Vendor");
    EXPECT_EQ(byNumber.at(8).szModel, "Recorded Model");
    // ttyUSB3 has no links and no by-id entry, so its stable name is empty.
    EXPECT_TRUE(byNumber.at(8).szStableName.empty());
    const PortEntry& com19 = byNumber.at(19);
    // With no recorded links, ttyUSB9's stable name comes from the by-id folder.
    EXPECT_EQ(com19.szStableName, m_byId + "/usb-gone-if00-port0");
    if (HwdbInstalled()) {
        EXPECT_NE(com19.szVendor.find("Future Technology Devices"), std::string::npos) << com19.szVendor;
        EXPECT_FALSE(com19.szModel.empty());
    } else {
        EXPECT_TRUE(com19.szVendor.empty() && com19.szModel.empty());
    }
}

TEST_F(PortListOnFakeSysfs, WhereTheEnumeratorFindsNothingTheTreeIsRead)
{
    // Both a failed enumeration and an empty result fall back to reading the tree.
    const std::function<std::optional<std::vector<TtyDevice>>()> enumerators[] = {
        [] { return std::optional<std::vector<TtyDevice>>(); }, // libudev failed
        [] { return std::optional(std::vector<TtyDevice>()); }, // no tty devices at all
    };
    for (const auto& enumerate : enumerators) {
        auto list = List(true, enumerate);
        EXPECT_EQ(Got(list.Ports()), Expected(true, true));
        EXPECT_EQ(list.SystemPortNumbers().at("ttyUSB0"), 5);
    }
}

// The machine's own devices, listed both ways; nothing is opened but sysfs
// attribute files.
TEST(PortListOnThisMachine, TheEnumeratorAndTheSysfsReadingAgree)
{
    if (!std::filesystem::is_directory("/sys/class/tty"))
        GTEST_SKIP() << "no sysfs here";
    auto key = [](const TtyDevice& t) {
        return std::make_tuple(t.szName, t.bHasDevice, t.szType, t.bConsole, t.szVendorId, t.szProductId,
            t.szManufacturer, t.szProduct, t.szSerial);
    };
    auto keys = [&key](const std::vector<TtyDevice>& devices) {
        std::vector<decltype(key(devices.front()))> v;
        for (const TtyDevice& t : devices)
            v.push_back(key(t));
        std::sort(v.begin(), v.end());
        return v;
    };
    const auto viaUdev = linux_platform::UdevTtyDevices();
    ASSERT_TRUE(viaUdev.has_value()) << "libudev works without its daemon";
    const auto viaSysfs = linux_platform::SysfsTtyDevices("/sys");
    ASSERT_FALSE(viaSysfs.empty());
    EXPECT_EQ(keys(*viaUdev), keys(viaSysfs));

    // Clearing portsDir leaves only the machine's own devices. A null enumerate leaves the choice
    // of source to the list, while the enumerator that returns no value forces the sysfs reading,
    // so the two listings must agree.
    auto ports = [](decltype(LinuxPortList::Config::enumerate) enumerate) {
        LinuxPortList::Config cfg;
        cfg.portsDir.clear();
        cfg.enumerate = std::move(enumerate);
        std::vector<std::tuple<int16_t, std::string, std::string, std::string, std::string, std::string>> v;
        for (const PortEntry& e : LinuxPortList(cfg).Listing())
            v.emplace_back(e.nNumber, e.szDevice, e.szVendorId, e.szProductId, e.szSerial, e.szStableName);
        return v;
    };
    EXPECT_EQ(ports(nullptr), ports([] { return std::optional<std::vector<TtyDevice>>(); }));
}

// The one reading of a port's name, shared by the list, the emulator's links
// and the tool's --port: anything but the plain spelling names no port.
TEST(PortName, OnlyThePlainSpellingNamesAPort)
{
    // Only 1 through 255 are accepted, with a case-insensitive prefix. Leading zeros, spaces,
    // signs and any other prefix are refused.
    const std::pair<const char*, int16_t> cases[] = {{"COM1", 1}, {"com255", 255}, {"cOm7", 7}, {"COM0", 0},
        {"COM256", 0}, {"COM007", 0}, {"COM07", 0}, {"COM7 ", 0}, {" COM7", 0}, {"COM+7", 0}, {"COM", 0}, {"COMX", 0},
        {"COM1000", 0}, {"CON7", 0}, {"ttyS0", 0}};
    for (auto [name, n] : cases)
        EXPECT_EQ(ComNumber(name), n) << name;
    // Each of these numbers survives a round trip through ComName and ComNumber.
    for (int n : {1, 9, 10, 99, 100, 255})
        EXPECT_EQ(ComNumber(ComName(n)), n);
}

} // namespace
} // namespace tkr740
