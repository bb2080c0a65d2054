// SPDX-License-Identifier: MIT
#pragma once
// Serial devices arriving and leaving: kernel devices through udev, and
// COM<n> links appearing in and leaving the port directory (inotify).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "FdWatch.h"
#include "LinuxPortList.h"

struct udev;
struct udev_monitor;

namespace tkr740::linux_platform {

class DeviceWatch {
public:
    // bArrival false: removal. szName is "COM<n>".
    using Sink = std::function<void(bool bArrival, const std::string& szName)>;

    // Starts watching at once; where udev or inotify is not available that
    // source stays silent. loop and ports must outlive the watch.
    DeviceWatch(IEventLoop& loop, LinuxPortList& ports, Sink sink);
    ~DeviceWatch();
    DeviceWatch(const DeviceWatch&) = delete;
    DeviceWatch& operator=(const DeviceWatch&) = delete;

    bool UdevActive() const { return m_udevWatch != nullptr; }
    bool DirActive() const { return m_dirWd >= 0; }

    // A kernel tty device event ("add", "remove"; others are ignored) by its
    // kernel name, as the udev monitor reports it. Devices the port list
    // leaves out (consoles, empty UART slots) give no notification.
    void KernelDeviceEvent(const std::string& szAction, const std::string& szSysName);

    // Handles at once the changes that have happened but not yet been read,
    // as the event loop would. A new listener calls it before it joins, so
    // that it hears only of changes made during its own life.
    void Flush();

private:
    void StartUdev();
    void StopUdev();
    void OnUdev();
    void StartDir();
    void StopDir();
    bool WatchDir();
    void OnDir();
    void Emit(bool bArrival, int16_t nPort);

    IEventLoop& m_loop;
    LinuxPortList& m_ports;
    Sink m_sink;
    std::shared_ptr<bool> m_alive; // false once destroyed (a sink may destroy us)

    udev* m_udev = nullptr;
    udev_monitor* m_monitor = nullptr;
    std::unique_ptr<IFdWatch> m_udevWatch;
    std::map<std::string, int16_t> m_sysNumbers; // kernel name -> number, as last seen

    int m_inotifyFd = -1;
    int m_dirWd = -1;
    std::unique_ptr<IFdWatch> m_dirWatch;
    std::map<int16_t, std::string> m_dirKnown; // number -> device, as last seen
};

} // namespace tkr740::linux_platform
