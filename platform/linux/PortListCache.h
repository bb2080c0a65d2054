// SPDX-License-Identifier: MIT
#pragma once
// The port list as callers that read it over and over (a scan asks for it
// once per index) see it: one reading is kept for as long as nothing that
// could change it has happened. What could is watched directly (inotify on
// the port directory and on the directories of the devices its links lead
// to, udev for the kernel's devices) and checked on every call, so no event
// loop has to run for a change to be seen; whatever is not watched is
// bounded by a short age.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "LinuxPortList.h"

struct udev;
struct udev_monitor;

namespace tkr740::linux_platform {

class PortListCache final : public IPortList {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::milliseconds kMaxAge{500};

    // ports must outlive the cache. clock null: the steady clock.
    explicit PortListCache(LinuxPortList& ports, Clock clock = {});
    ~PortListCache() override;
    PortListCache(const PortListCache&) = delete;
    PortListCache& operator=(const PortListCache&) = delete;

    std::vector<PortEntry> Ports() override;
    // For people to read: always read anew.
    std::vector<PortEntry> Listing() override { return m_ports.Listing(); }

    // Something outside the watches (a device notification, a line that
    // hung up) may have changed the list: the next call reads it anew.
    void Invalidate() { m_bValid = false; }

private:
    bool Changed();
    bool Watch(const std::string& szDir);
    void StartUdev();
    void StopUdev();

    LinuxPortList& m_ports;
    Clock m_clock;
    bool m_bCacheable = false; // every source of change can be watched
    bool m_bValid = false;
    std::chrono::steady_clock::time_point m_readAt{};
    std::vector<PortEntry> m_snapshot;

    int m_inotifyFd = -1;
    std::map<std::string, int> m_watches; // directory -> watch descriptor
    udev* m_udev = nullptr;
    udev_monitor* m_monitor = nullptr;
};

} // namespace tkr740::linux_platform
