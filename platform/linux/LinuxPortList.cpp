#include "LinuxPortList.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/PortName.h"

namespace tkr740::linux_platform {

namespace {

constexpr int16_t kFirstOtherNumber = 17;
constexpr int16_t kMaxNumber = 255;

// Reads a small attribute file; empty when missing, unreadable or odd
// (a FIFO or a directory must not block or confuse the scan).
std::string ReadAttr(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return {};
    struct stat st { };
    std::string s;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        char buf[256];
        ssize_t n;
        do {
            n = ::read(fd, buf, sizeof buf);
        } while (n < 0 && errno == EINTR);
        if (n > 0)
            s.assign(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // One printable line, no control characters.
    auto nl = s.find('\n');
    if (nl != std::string::npos)
        s.resize(nl);
    std::string out;
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f)
            out += c;
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    while (!out.empty() && out.front() == ' ')
        out.erase(out.begin());
    return out;
}

bool Exists(const std::string& path)
{
    struct stat st { };
    return ::lstat(path.c_str(), &st) == 0;
}

std::string RealPath(const std::string& path)
{
    char* r = ::realpath(path.c_str(), nullptr);
    if (!r)
        return {};
    std::string s(r);
    std::free(r);
    return s;
}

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
    return ComNumber(name);
}

std::vector<PortEntry> LinuxPortList::SystemPorts(std::map<std::string, int16_t>* pNumbers)
{
    std::vector<PortEntry> out;
    if (!m_cfg.systemPorts)
        return out;
    const std::string classDir = m_cfg.sysfsRoot + "/class/tty";

    std::vector<std::string> consoles;
    {
        std::string active = ReadAttr(classDir + "/console/active");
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

std::map<int16_t, PortEntry> LinuxPortList::DirPorts()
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
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)))
        return ports;

    for (const std::string& name : ListDir(dir)) {
        int16_t n = DirEntryNumber(name);
        if (n == 0 || ports.count(n))
            continue;
        const std::string path = dir + "/" + name;
        struct stat lst {
        }, tst{};
        if (::lstat(path.c_str(), &lst) != 0 || !S_ISLNK(lst.st_mode))
            continue;
        if (::stat(path.c_str(), &tst) != 0 || !S_ISCHR(tst.st_mode))
            continue; // dangling, a loop, or not a device
        std::string target = RealPath(path);
        if (target.empty())
            continue;
        PortEntry e;
        e.nNumber = n;
        e.szName = "COM" + std::to_string(n);
        e.szDevice = std::move(target);
        ports[n] = std::move(e);
    }
    return ports;
}

std::vector<PortEntry> LinuxPortList::Ports()
{
    std::map<int16_t, PortEntry> all;
    for (PortEntry& e : SystemPorts(nullptr))
        all[e.nNumber] = std::move(e);
    for (auto& [n, e] : DirPorts())
        all[n] = std::move(e); // a link takes the number over
    std::vector<PortEntry> out;
    out.reserve(all.size());
    for (auto& [n, e] : all)
        out.push_back(std::move(e));
    return out;
}

} // namespace tkr740::linux_platform
