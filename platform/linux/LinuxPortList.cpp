// SPDX-License-Identifier: MIT
#include "LinuxPortList.h"

#include "SysfsFiles.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/PortName.h"

namespace tkr740::linux_platform {

namespace {

constexpr int16_t kFirstOtherNumber = 17;
// The machine's own sysfs, the only tree libudev reads.
constexpr std::string_view kSystemSysfs = "/sys";

// Digits only, no leading zero, at most 3 digits; -1 otherwise.
int SmallNumber(std::string_view s)
{
    if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0'))
        return -1;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return -1;
        v = v * 10 + (c - '0');
    }
    return v;
}

// Natural order: "ttyS2" before "ttyS10".
bool NaturalLess(const std::string& a, const std::string& b)
{
    auto split = [](const std::string& s) {
        std::size_t i = s.size();
        while (i > 0 && std::isdigit(static_cast<unsigned char>(s[i - 1])))
            --i;
        std::string digits = s.substr(i);
        while (digits.size() > 1 && digits[0] == '0')
            digits.erase(digits.begin());
        return std::make_pair(s.substr(0, i), digits);
    };
    auto [pa, da] = split(a);
    auto [pb, db] = split(b);
    if (pa != pb)
        return pa < pb;
    if (da.size() != db.size())
        return da.size() < db.size();
    if (da != db)
        return da < db;
    return a < b;
}

// The device's stable name: the link udev recorded in byIdDir, or else the
// link found there that leads to the kernel device name.
std::string StableName(const std::string& byIdDir, const TtyDevice& dev)
{
    if (byIdDir.empty())
        return {};
    for (const std::string& link : dev.links)
        if (link.size() > byIdDir.size() + 1 && link.compare(0, byIdDir.size(), byIdDir) == 0
            && link[byIdDir.size()] == '/')
            return link;
    for (const std::string& entry : ListDir(byIdDir)) {
        const std::string path = byIdDir + "/" + entry;
        char target[4096];
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        const std::string t(target, static_cast<std::size_t>(n));
        if (t.substr(t.rfind('/') + 1) == dev.szName)
            return path;
    }
    return {};
}

} // namespace

LinuxPortList::LinuxPortList(Config cfg)
    : m_cfg(std::move(cfg))
{
}

int16_t LinuxPortList::FixedNumber(std::string_view name)
{
    struct Range {
        std::string_view prefix;
        int first, count;
    };
    static constexpr Range ranges[] = {{"ttyS", 1, 4}, {"ttyUSB", 5, 6}, {"ttyACM", 11, 6}};
    for (const Range& r : ranges) {
        if (name.size() > r.prefix.size() && name.substr(0, r.prefix.size()) == r.prefix) {
            int n = SmallNumber(name.substr(r.prefix.size()));
            if (n >= 0 && n < r.count)
                return static_cast<int16_t>(r.first + n);
        }
    }
    return 0;
}

std::vector<TtyDevice> LinuxPortList::TtyDevices()
{
    std::optional<std::vector<TtyDevice>> found;
    if (m_cfg.enumerate)
        found = m_cfg.enumerate();
    else if (m_cfg.sysfsRoot == kSystemSysfs)
        found = UdevTtyDevices();
    if (found && !found->empty())
        return std::move(*found);
    return SysfsTtyDevices(m_cfg.sysfsRoot);
}

std::vector<PortEntry> LinuxPortList::SystemPorts(std::map<std::string, int16_t>* pNumbers)
{
    std::vector<PortEntry> out;
    if (!m_cfg.systemPorts)
        return out;

    std::vector<std::string> consoles;
    {
        std::string active = ReadAttr(
            m_cfg.consoleActive.empty() ? m_cfg.sysfsRoot + "/class/tty/console/active" : m_cfg.consoleActive);
        std::size_t pos = 0;
        while (pos < active.size()) {
            auto end = active.find(' ', pos);
            if (end == std::string::npos)
                end = active.size();
            if (end > pos)
                consoles.push_back(active.substr(pos, end - pos));
            pos = end + 1;
        }
    }

    std::vector<TtyDevice> devices = TtyDevices();
    std::sort(
        devices.begin(), devices.end(), [](const TtyDevice& a, const TtyDevice& b) { return a.szName < b.szName; });
    std::vector<const TtyDevice*> fixed, others;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const TtyDevice& t = devices[i];
        if (t.szName.empty() || (i > 0 && devices[i - 1].szName == t.szName))
            continue;
        if (!t.bHasDevice)
            continue; // virtual terminals, pseudo-terminals, the console alias
        if (t.szType == "0")
            continue; // a UART slot with no hardware behind it
        if (t.bConsole || std::find(consoles.begin(), consoles.end(), t.szName) != consoles.end())
            continue; // the system console is never ours to open
        (FixedNumber(t.szName) ? fixed : others).push_back(&t);
    }
    std::sort(others.begin(), others.end(),
        [](const TtyDevice* a, const TtyDevice* b) { return NaturalLess(a->szName, b->szName); });

    auto add = [&](const TtyDevice& t, int16_t n) {
        PortEntry e;
        e.nNumber = n;
        e.szName = ComName(n);
        e.szDevice = "/dev/" + t.szName;
        e.szVendorId = t.szVendorId;
        e.szProductId = t.szProductId;
        e.szManufacturer = t.szManufacturer;
        e.szProduct = t.szProduct;
        e.szSerial = t.szSerial;
        e.szVendor = t.szVendor;
        e.szModel = t.szModel;
        HwdbNames(e.szVendorId, e.szProductId, e.szVendor, e.szModel);
        e.szStableName = StableName(m_cfg.byIdDir, t);
        out.push_back(std::move(e));
        if (pNumbers)
            (*pNumbers)[t.szName] = n;
    };
    for (const TtyDevice* t : fixed)
        add(*t, FixedNumber(t->szName));
    int16_t next = kFirstOtherNumber;
    for (const TtyDevice* t : others) {
        if (next > kMaxPortNumber)
            break;
        add(*t, next++);
    }
    return out;
}

std::map<std::string, int16_t> LinuxPortList::SystemPortNumbers()
{
    std::map<std::string, int16_t> numbers;
    SystemPorts(&numbers);
    return numbers;
}

void LinuxPortList::Notice(const std::string& szText)
{
    if (m_bNoticed)
        return;
    m_bNoticed = true;
    if (m_cfg.onNotice)
        m_cfg.onNotice(szText);
    else
        std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, szText.c_str());
}

std::map<int16_t, PortEntry> LinuxPortList::ReadDir(std::vector<PortEntry>* pRefused)
{
    std::map<int16_t, PortEntry> ports;
    const std::string& dir = m_cfg.portsDir;
    if (dir.empty())
        return ports;
    struct stat st { };
    if (::stat(dir.c_str(), &st) != 0) {
        if (errno == ENOENT)
            EnsurePortsDir(dir);
        return ports;
    }
    // Links planted by another user must not become our ports.
    if (!S_ISDIR(st.st_mode)) {
        Notice("the port directory " + dir + " is ignored: it is not a directory");
        return ports;
    }
    if (st.st_uid != ::geteuid()) {
        Notice("the port directory " + dir + " is ignored: it belongs to user " + std::to_string(st.st_uid)
            + ", not to you");
        return ports;
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        Notice("the port directory " + dir + " is ignored: others may write to it (chmod 700 " + dir + ")");
        return ports;
    }

    const LineGuardConfig guard = Guard();
    for (const std::string& name : ListDir(dir)) {
        int16_t n = ComNumber(name);
        if (n == 0)
            continue;
        const std::string path = dir + "/" + name;
        PortEntry e;
        e.nNumber = n;
        e.szName = ComName(n);
        auto refuse = [&](const std::string& why) {
            if (!pRefused)
                return;
            e.szRefused = name + ": " + why;
            pRefused->push_back(e);
        };
        if (ports.count(n)) {
            refuse(ComName(n) + " is linked already");
            continue;
        }
        struct stat lst {
        }, tst{};
        if (::lstat(path.c_str(), &lst) != 0)
            continue; // gone since the listing
        if (!S_ISLNK(lst.st_mode)) {
            refuse("not a symbolic link");
            continue;
        }
        if (::stat(path.c_str(), &tst) != 0) {
            refuse(std::strerror(errno)); // dangling, or a loop
            continue;
        }
        e.szDevice = RealPath(path);
        if (e.szDevice.empty()) {
            refuse(std::strerror(errno));
            continue;
        }
        if (std::string why = LineRefusal(tst, guard); !why.empty()) {
            refuse(why);
            continue;
        }
        ports[n] = std::move(e);
    }
    return ports;
}

std::map<int16_t, PortEntry> LinuxPortList::DirPorts()
{
    return ReadDir(nullptr);
}

std::vector<PortEntry> LinuxPortList::Ports()
{
    std::map<int16_t, PortEntry> all;
    for (PortEntry& e : SystemPorts(nullptr))
        all[e.nNumber] = std::move(e);
    for (auto& [n, e] : ReadDir(nullptr))
        all[n] = std::move(e); // a link takes the number over
    std::vector<PortEntry> out;
    out.reserve(all.size());
    for (auto& [n, e] : all)
        out.push_back(std::move(e));
    return out;
}

std::vector<PortEntry> LinuxPortList::Listing()
{
    std::map<int16_t, PortEntry> all;
    for (PortEntry& e : SystemPorts(nullptr))
        all[e.nNumber] = std::move(e);
    std::vector<PortEntry> refused;
    for (auto& [n, e] : ReadDir(&refused))
        all[n] = std::move(e);
    std::vector<PortEntry> out;
    out.reserve(all.size() + refused.size());
    for (auto& [n, e] : all)
        out.push_back(std::move(e));
    for (PortEntry& e : refused)
        out.push_back(std::move(e));
    std::stable_sort(
        out.begin(), out.end(), [](const PortEntry& a, const PortEntry& b) { return a.nNumber < b.nNumber; });
    return out;
}

} // namespace tkr740::linux_platform
