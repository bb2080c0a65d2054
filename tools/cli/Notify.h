// SPDX-License-Identifier: MIT
#pragma once
// The service manager's notification protocol: one datagram of "KEY=VALUE"
// lines to the AF_UNIX socket named by $NOTIFY_SOCKET (a path, or with a
// leading '@' a name in the abstract namespace). Nothing happens without it.
#include <memory>
#include <string_view>

class QTimer;

namespace tkr740::cli {

// Sends state ("READY=1", "STOPPING=1", ...); false when there is no socket
// or the datagram could not be sent.
bool NotifyServiceManager(std::string_view state);

// READY, STOPPING, STATUS, and WATCHDOG=1 at half of $WATCHDOG_USEC (when it
// is set and $WATCHDOG_PID, if set, is this process) while it lives on the Qt thread.
class ServiceNotifier {
public:
    ServiceNotifier();
    ~ServiceNotifier();
    ServiceNotifier(const ServiceNotifier&) = delete;
    ServiceNotifier& operator=(const ServiceNotifier&) = delete;

    void Ready(std::string_view status);
    void Status(std::string_view status);
    void Stopping();

private:
    std::unique_ptr<QTimer> m_watchdog;
    bool m_ready = false;
};

} // namespace tkr740::cli
