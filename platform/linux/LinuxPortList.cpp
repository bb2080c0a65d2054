#include "LinuxPortList.h"

#include "SysfsFiles.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <libudev.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tkr740::linux_platform {

namespace {

constexpr int16_t kFirstOtherNumber = 17;
constexpr int16_t kMaxNumber = 255;

std::vector<std::string> ListDir(const std::string& dir)
{
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return names;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..")
            names.push_back(std::move(n));
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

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

void FillUsbInfo(const std::string& sysfsRoot, const std::string& ttyDir, PortEntry& e)
{
    std::string root = RealPath(sysfsRoot);
    std::string dir = RealPath(ttyDir + "/device");
    if (root.empty() || dir.empty())
        return;
    for (int depth = 0; depth < 8 && dir.size() > root.size() && dir.compare(0, root.size(), root) == 0; ++depth) {
        if (Exists(dir + "/idVendor")) {
            e.szVendorId = ReadAttr(dir + "/idVendor");
            e.szProductId = ReadAttr(dir + "/idProduct");
            e.szManufacturer = ReadAttr(dir + "/manufacturer");
            e.szProduct = ReadAttr(dir + "/product");
            e.szSerial = ReadAttr(dir + "/serial");
            return;
        }
        auto slash = dir.rfind('/');
        if (slash == std::string::npos || slash == 0)
            return;
        dir.resize(slash);
    }
}

bool IsHex4(const std::string& s)
{
    return s.size() == 4
        && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

std::string Printable(const char* text)
{
    std::string out;
    for (const char* p = text; p && *p && out.size() < 200; ++p)
        if (static_cast<unsigned char>(*p) >= 0x20 && *p != 0x7f)
            out += *p;
    return out;
}

// The vendor and model names the hardware database has for a USB device;
// nothing where the database is not installed.
void FillHwdbNames(PortEntry& e)
{
    if (!IsHex4(e.szVendorId) || !IsHex4(e.szProductId))
        return;
    static udev* u = udev_new();
    static udev_hwdb* hwdb = u ? udev_hwdb_new(u) : nullptr;
    if (!hwdb)
        return;
    auto upper = [](std::string h) {
        for (char& c : h)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return h;
    };
    const std::string modalias = "usb:v" + upper(e.szVendorId) + "p" + upper(e.szProductId) + "*";
    for (udev_list_entry* it = udev_hwdb_get_properties_list_entry(hwdb, modalias.c_str(), 0); it;
         it = udev_list_entry_get_next(it)) {
        const std::string key = udev_list_entry_get_name(it) ? udev_list_entry_get_name(it) : "";
        if (key == "ID_VENDOR_FROM_DATABASE")
            e.szVendor = Printable(udev_list_entry_get_value(it));
        else if (key == "ID_MODEL_FROM_DATABASE")
            e.szModel = Printable(udev_list_entry_get_value(it));
    }
}

// The link in byIdDir that leads to the kernel device name, if any.
std::string StableName(const std::string& byIdDir, const std::string& kernelName)
{
    if (byIdDir.empty())
        return {};
    for (const std::string& entry : ListDir(byIdDir)) {
        const std::string path = byIdDir + "/" + entry;
        char target[4096];
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        const std::string t(target, static_cast<std::size_t>(n));
        if (t.substr(t.rfind('/') + 1) == kernelName)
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

int16_t LinuxPortList::DirEntryNumber(std::string_view name)
{
    if (name.size() < 4)
        return 0;
    for (std::size_t i = 0; i < 3; ++i)
        if (std::toupper(static_cast<unsigned char>(name[i])) != "COM"[i])
            return 0;
    int n = SmallNumber(name.substr(3));
    return n >= 1 && n <= kMaxNumber ? static_cast<int16_t>(n) : 0;
}

std::vector<PortEntry> LinuxPortList::SystemPorts(std::map<std::string, int16_t>* pNumbers)
{
    std::vector<PortEntry> out;
    if (!m_cfg.systemPorts)
        return out;
    const std::string classDir = m_cfg.sysfsRoot + "/class/tty";

    std::vector<std::string> consoles;
    {
        std::string active = ReadAttr(m_cfg.consoleActive.empty() ? classDir + "/console/active" : m_cfg.consoleActive);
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

    std::vector<std::string> fixed, others;
    for (const std::string& name : ListDir(classDir)) {
        const std::string dir = classDir + "/" + name;
        if (!Exists(dir + "/device"))
            continue; // virtual terminals, pseudo-terminals, the console alias
        if (ReadAttr(dir + "/type") == "0")
            continue; // a UART slot with no hardware behind it
        if (ReadAttr(dir + "/console") == "Y" || std::find(consoles.begin(), consoles.end(), name) != consoles.end())
            continue; // the system console is never ours to open
        (FixedNumber(name) ? fixed : others).push_back(name);
    }
    std::sort(others.begin(), others.end(), NaturalLess);

    auto add = [&](const std::string& name, int16_t n) {
        PortEntry e;
        e.nNumber = n;
        e.szName = "COM" + std::to_string(n);
        e.szDevice = "/dev/" + name;
        FillUsbInfo(m_cfg.sysfsRoot, classDir + "/" + name, e);
        FillHwdbNames(e);
        e.szStableName = StableName(m_cfg.byIdDir, name);
        out.push_back(std::move(e));
        if (pNumbers)
            (*pNumbers)[name] = n;
    };
    for (const std::string& name : fixed)
        add(name, FixedNumber(name));
    int16_t next = kFirstOtherNumber;
    for (const std::string& name : others) {
        if (next > kMaxNumber)
            break;
        add(name, next++);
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
        int16_t n = DirEntryNumber(name);
        if (n == 0)
            continue;
        const std::string path = dir + "/" + name;
        PortEntry e;
        e.nNumber = n;
        e.szName = "COM" + std::to_string(n);
        auto refuse = [&](const std::string& why) {
            if (!pRefused)
                return;
            e.szRefused = name + ": " + why;
            pRefused->push_back(e);
        };
        if (ports.count(n)) {
            refuse("COM" + std::to_string(n) + " is linked already");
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
