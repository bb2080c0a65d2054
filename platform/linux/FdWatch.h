// SPDX-License-Identifier: MIT
#pragma once
// The event-loop seam of the Linux components: they watch file descriptors
// through it and need no toolkit of their own.
#include <functional>
#include <memory>

namespace tkr740::linux_platform {

// One watched descriptor. Destroying it stops the watch (also from inside
// its own callback).
class IFdWatch {
public:
    virtual ~IFdWatch() = default;
    virtual void Enabled(bool bEnabled) = 0;
    virtual bool Enabled() const = 0;
};

class IEventLoop {
public:
    virtual ~IEventLoop() = default;
    // Calls onReady on the loop's thread, level-triggered, while fd is
    // readable or hung up and the watch is enabled. Created enabled.
    virtual std::unique_ptr<IFdWatch> WatchReadable(int fd, std::function<void()> onReady) = 0;
};

} // namespace tkr740::linux_platform
