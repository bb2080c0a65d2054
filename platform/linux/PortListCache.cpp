// SPDX-License-Identifier: MIT
#include "PortListCache.h"

#include "SysCalls.h"
#include "SysfsFiles.h"

#include <cerrno>
#include <climits>
#include <libudev.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/PortName.h"

namespace tkr740::linux_platform {

namespace {

constexpr uint32_t kDirMask
    = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB | IN_ONLYDIR;
// Where the kernel makes and removes its device nodes.
constexpr const char* kDevDir = "/dev";

std::string DirName(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return {};
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

PortListCache::PortListCache(LinuxPortList& ports, Clock clock)
    : m_ports(ports)
    , m_clock(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); }))
{
    const PortListConfig& cfg = m_ports.GetConfig();
    // A caller's own enumeration or a sysfs other than the machine's cannot
    // be watched: such lists are read anew every time.
    if (cfg.systemPorts && (cfg.enumerate || cfg.sysfsRoot != "/sys"))
        return;
    m_inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_inotifyFd < 0)
        return;
    if (cfg.systemPorts) {
        StartUdev();
        if (!m_monitor)
            return;
    }
    m_bCacheable = true;
}

PortListCache::~PortListCache()
{
    StopUdev();
    if (m_inotifyFd >= 0)
        ::close(m_inotifyFd);
}

void PortListCache::StartUdev()
{
    m_udev = udev_new();
    if (!m_udev)
        return;
    m_monitor = udev_monitor_new_from_netlink(m_udev, "udev");
    if (!m_monitor || udev_monitor_filter_add_match_subsystem_devtype(m_monitor, "tty", nullptr) < 0
        || udev_monitor_enable_receiving(m_monitor) < 0 || udev_monitor_get_fd(m_monitor) < 0)
        StopUdev();
}

void PortListCache::StopUdev()
{
    if (m_monitor)
        udev_monitor_unref(m_monitor);
    if (m_udev)
        udev_unref(m_udev);
    m_monitor = nullptr;
    m_udev = nullptr;
}

bool PortListCache::Watch(const std::string& szDir)
{
    const int wd = inotify_add_watch(m_inotifyFd, szDir.c_str(), kDirMask);
    auto it = m_watches.find(szDir);
    const bool bKnown = it != m_watches.end() && it->second == wd;
    if (wd >= 0)
        m_watches[szDir] = wd;
    else
        m_watches.erase(szDir);
    return bKnown;
}

bool PortListCache::Changed()
{
    // Any event at all: the events are only a reason to read again.
    alignas(inotify_event) char buf[4096];
    bool bChanged = false;
    for (;;) {
        const ssize_t n = RetryOnEintr([&] { return ::read(m_inotifyFd, buf, sizeof buf); });
        if (n > 0) {
            bChanged = true;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        return true; // not a healthy descriptor: trust nothing
    }
    if (m_monitor) {
        pollfd p{udev_monitor_get_fd(m_monitor), POLLIN, 0};
        while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
            bChanged = true;
            udev_device* dev = udev_monitor_receive_device(m_monitor);
            if (!dev)
                break;
            udev_device_unref(dev);
        }
    }
    return bChanged;
}

std::vector<PortEntry> PortListCache::Ports()
{
    if (!m_bCacheable)
        return m_ports.Ports();
    const auto now = m_clock();
    // Events are taken before the age is judged, so none is left over for
    // the reading that follows.
    const bool bChanged = Changed();
    if (m_bValid && !bChanged && now - m_readAt < kMaxAge)
        return m_snapshot;

    // Watch first, then read: a change during the reading shows up as an
    // event and makes the next call read again. A directory watched for the
    // first time (or anew, after it was replaced) may have changed unseen.
    const PortListConfig& cfg = m_ports.GetConfig();
    bool bWatched = true;
    std::vector<std::string> dirs;
    for (const auto& [dir, wd] : m_watches)
        dirs.push_back(dir);
    if (!cfg.portsDir.empty())
        dirs.push_back(cfg.portsDir);
    if (cfg.systemPorts)
        dirs.push_back(kDevDir);
    for (const std::string& dir : dirs)
        bWatched = Watch(dir) && bWatched;

    std::vector<PortEntry> ports = m_ports.Ports();

    // A link is followed only as far as the directory that holds its target:
    // a link that leads on through another link, or through a directory
    // that is itself a link, could change where nothing is watched.
    if (!cfg.portsDir.empty()) {
        for (const std::string& name : ListDir(cfg.portsDir)) {
            if (ComNumber(name) == 0)
                continue;
            char target[PATH_MAX];
            const ssize_t n = ::readlink((cfg.portsDir + "/" + name).c_str(), target, sizeof target - 1);
            if (n <= 0)
                continue; // not a link: refused, and stays so until the directory changes
            const std::string szTarget(target, static_cast<std::size_t>(n));
            const std::string szDir = DirName(szTarget);
            struct stat st { };
            const bool bDirect = szTarget[0] == '/' && RealPath(szDir) == szDir
                && (::lstat(szTarget.c_str(), &st) != 0 || !S_ISLNK(st.st_mode));
            if (!bDirect) {
                bWatched = false;
                continue;
            }
            if (!m_watches.count(szDir)) {
                Watch(szDir);
                bWatched = false;
            }
        }
    }

    m_snapshot = ports;
    m_readAt = now;
    m_bValid = bWatched;
    return ports;
}

} // namespace tkr740::linux_platform
