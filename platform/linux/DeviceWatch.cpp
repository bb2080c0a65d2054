// SPDX-License-Identifier: MIT
#include "DeviceWatch.h"
#include "SysCalls.h"

#include <cerrno>
#include <cstring>
#include <libudev.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <vector>

#include "platform/PortName.h"

namespace tkr740::linux_platform {

namespace {
// Watches entries created, deleted or renamed in or out, attribute changes, and the directory
// itself being deleted or moved; IN_ONLYDIR fails the watch when the path is no directory.
constexpr uint32_t kDirMask
    = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB | IN_ONLYDIR;
// Events past this count stay queued on the monitor's socket for a later wake.
constexpr int kMaxUdevPerWake = 64; // let the loop breathe during an event storm
} // namespace

DeviceWatch::DeviceWatch(IEventLoop& loop, LinuxPortList& ports, Sink sink)
    : m_loop(loop)
    , m_ports(ports)
    , m_sink(std::move(sink))
    , m_alive(std::make_shared<bool>(true))
{
    // The numbers are read before udev starts, so a later removal can still be mapped to the
    // number its device had.
    if (m_ports.GetConfig().systemPorts)
        m_sysNumbers = m_ports.SystemPortNumbers();
    StartUdev();
    StartDir();
}

DeviceWatch::~DeviceWatch()
{
    *m_alive = false;
    StopUdev();
    StopDir();
}

void DeviceWatch::Emit(bool bArrival, int16_t nPort)
{
    if (m_sink)
        m_sink(bArrival, ComName(nPort));
}

void DeviceWatch::Flush()
{
    // A local copy of the flag outlives this object, since a sink run from OnUdev may destroy it;
    // the directory pass is then skipped.
    std::shared_ptr<bool> alive = m_alive;
    if (m_monitor)
        OnUdev(); // the monitor's socket does not block
    if (*alive && m_dirWatch && m_dirWatch->Enabled())
        OnDir();
}

// --- kernel devices ---------------------------------------------------------

void DeviceWatch::StartUdev()
{
    if (!m_ports.GetConfig().systemPorts)
        return;
    m_udev = udev_new();
    if (!m_udev)
        return;
    m_monitor = udev_monitor_new_from_netlink(m_udev, "udev");
    if (!m_monitor || udev_monitor_filter_add_match_subsystem_devtype(m_monitor, "tty", nullptr) < 0
        || udev_monitor_enable_receiving(m_monitor) < 0 || udev_monitor_get_fd(m_monitor) < 0) {
        // Any failed step releases what was made, so UdevActive stays false.
        StopUdev();
        return;
    }
    m_udevWatch = m_loop.WatchReadable(udev_monitor_get_fd(m_monitor), [this] { OnUdev(); });
}

void DeviceWatch::StopUdev()
{
    // The readiness watch goes before the monitor is released, so its callback cannot run on a
    // freed monitor.
    m_udevWatch.reset();
    if (m_monitor)
        udev_monitor_unref(m_monitor);
    if (m_udev)
        udev_unref(m_udev);
    m_monitor = nullptr;
    m_udev = nullptr;
}

void DeviceWatch::OnUdev()
{
    std::shared_ptr<bool> alive = m_alive;
    // Re-checked on every pass because a sink run by KernelDeviceEvent may destroy the watch.
    for (int i = 0; i < kMaxUdevPerWake && *alive && m_monitor; ++i) {
        udev_device* dev = udev_monitor_receive_device(m_monitor);
        if (!dev)
            break;
        const char* action = udev_device_get_action(dev);
        const char* sysname = udev_device_get_sysname(dev);
        // Copied before the device is unreferenced, since both pointers belong to it.
        std::string szAction = action ? action : "", szName = sysname ? sysname : "";
        udev_device_unref(dev);
        KernelDeviceEvent(szAction, szName);
    }
}

void DeviceWatch::KernelDeviceEvent(const std::string& szAction, const std::string& szSysName)
{
    if (!m_ports.GetConfig().systemPorts || szSysName.empty() || (szAction != "add" && szAction != "remove"))
        return;
    // A removed device is gone from sysfs: its number is the one it had.
    auto before = m_sysNumbers;
    m_sysNumbers = m_ports.SystemPortNumbers();
    // An "add" takes the number from the new reading; a "remove" takes it from the old one. For
    // example, ttyUSB0 known as 5 gives Emit(false, 5) though the new reading lacks it. Names in
    // neither reading emit nothing.
    const auto& numbers = szAction == "add" ? m_sysNumbers : before;
    auto it = numbers.find(szSysName);
    if (it != numbers.end())
        Emit(szAction == "add", it->second);
}

// --- the port directory -----------------------------------------------------

void DeviceWatch::StartDir()
{
    const std::string& dir = m_ports.GetConfig().portsDir;
    if (dir.empty())
        return;
    m_inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_inotifyFd < 0)
        return;
    if (!WatchDir()) {
        StopDir();
        return;
    }
    // Seeds the known links, so the first OnDir reports only later changes.
    for (auto& [n, e] : m_ports.DirPorts())
        m_dirKnown[n] = e.szDevice;
    m_dirWatch = m_loop.WatchReadable(m_inotifyFd, [this] { OnDir(); });
}

bool DeviceWatch::WatchDir()
{
    const std::string& dir = m_ports.GetConfig().portsDir;
    // The directory is ensured first, so a missing or just-deleted one can still be watched.
    EnsurePortsDir(dir);
    m_dirWd = inotify_add_watch(m_inotifyFd, dir.c_str(), kDirMask);
    return m_dirWd >= 0;
}

void DeviceWatch::StopDir()
{
    m_dirWatch.reset();
    if (m_inotifyFd >= 0)
        ::close(m_inotifyFd);
    m_inotifyFd = -1;
    m_dirWd = -1;
}

void DeviceWatch::OnDir()
{
    alignas(inotify_event) char buf[8192];
    std::set<int16_t> replaced; // names written over while they existed
    bool bDirGone = false;
    for (;;) {
        // The descriptor is non-blocking, so reading goes on until EAGAIN drains every queued
        // event.
        const ssize_t n = RetryOnEintr([&] { return ::read(m_inotifyFd, buf, sizeof buf); });
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n <= 0) { // cannot happen on a healthy inotify descriptor; never spin on it
            m_dirWatch->Enabled(false);
            return;
        }
        // Each record is a header plus len name bytes; the scan stops once a whole header no
        // longer fits.
        for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
            off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            if ((ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) && ev->wd == m_dirWd)
                bDirGone = true;
            // A COM<n> name created or moved in is remembered, so a link rewritten to the same
            // device still yields a removal and then an arrival.
            if (ev->len > 0 && (ev->mask & (IN_CREATE | IN_MOVED_TO))) {
                std::string name(ev->name, strnlen(ev->name, ev->len));
                if (int16_t nPort = ComNumber(name))
                    replaced.insert(nPort);
            }
        }
    }

    if (bDirGone) {
        // Removed or replaced: watch whatever now has the name, creating it if need be.
        if (m_dirWd >= 0)
            inotify_rm_watch(m_inotifyFd, m_dirWd);
        m_dirWd = -1;
        WatchDir();
    }

    // Diffs the last-known links against a fresh listing, removals first: COM3 moving from ttyUSB0
    // to ttyUSB1 gives Emit(false, 3), then Emit(true, 3).
    std::map<int16_t, std::string> now;
    for (auto& [nPort, e] : m_ports.DirPorts())
        now[nPort] = e.szDevice;
    std::map<int16_t, std::string> before;
    before.swap(m_dirKnown);
    m_dirKnown = now;

    std::shared_ptr<bool> alive = m_alive;
    for (auto& [nPort, dev] : before) {
        auto it = now.find(nPort);
        if (it == now.end() || it->second != dev || replaced.count(nPort)) {
            Emit(false, nPort);
            // A sink may have destroyed the watch; return before touching members.
            if (!*alive)
                return;
        }
    }
    for (auto& [nPort, dev] : now) {
        auto it = before.find(nPort);
        if (it == before.end() || it->second != dev || replaced.count(nPort)) {
            Emit(true, nPort);
            if (!*alive)
                return;
        }
    }
}

} // namespace tkr740::linux_platform
