// SPDX-License-Identifier: MIT
#include "Notify.h"

#include <QTimer>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#ifdef __unix__
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/linux/SysCalls.h"
#endif

namespace tkr740::cli {

#ifndef __unix__
bool NotifyServiceManager(std::string_view)
{
    return false; // no service manager of this kind
}
#else
bool NotifyServiceManager(std::string_view state)
{
    // Without NOTIFY_SOCKET, or with it empty, nothing is sent and the caller gets false.
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (!path || !*path)
        return false;
    const std::size_t len = std::strlen(path);
    sockaddr_un addr{};
    // Only an absolute path or an '@' name is accepted, and len must be less than sun_path's size,
    // which leaves room for the path form's NUL.
    if ((path[0] != '/' && path[0] != '@') || len >= sizeof addr.sun_path)
        return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path, len);
    if (path[0] == '@')
        addr.sun_path[0] = '\0'; // abstract namespace: the name is not NUL-terminated
    // The length counts the trailing NUL for a path but not for an abstract name: "/run/n" gives
    // the offset of sun_path plus 7, "@n" gives it plus 2.
    const auto addrLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len + (path[0] == '@' ? 0 : 1));

    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const ssize_t n = linux_platform::RetryOnEintr([&] {
        return ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), addrLen);
    });
    ::close(fd);
    // A datagram goes whole or not at all, so the result is true only when every byte of state was
    // sent.
    return n == static_cast<ssize_t>(state.size());
}
#endif

ServiceNotifier::ServiceNotifier()
{
    const char* usec = std::getenv("WATCHDOG_USEC");
    if (!usec || !std::getenv("NOTIFY_SOCKET"))
        return;
#ifdef __unix__
    if (const char* pid = std::getenv("WATCHDOG_PID"); pid && std::to_string(getpid()) != pid)
        return;
#endif
    unsigned long long us = 0;
    const char* end = usec + std::strlen(usec);
    // WATCHDOG_USEC must be all digits and nonzero; otherwise no watchdog timer is made.
    if (auto r = std::from_chars(usec, end, us); r.ec != std::errc() || r.ptr != end || us == 0)
        return;
    m_watchdog = std::make_unique<QTimer>();
    m_watchdog->setTimerType(Qt::PreciseTimer);
    // Microseconds divided by 2000 give half the period in milliseconds: 30000000 becomes 15000
    // ms; the cap keeps the value inside an int.
    m_watchdog->setInterval(static_cast<int>(std::min<unsigned long long>(us / 2000, 1u << 30)));
    QObject::connect(m_watchdog.get(), &QTimer::timeout, [] { NotifyServiceManager("WATCHDOG=1"); });
    m_watchdog->start();
}

ServiceNotifier::~ServiceNotifier() = default;

void ServiceNotifier::Ready(std::string_view status)
{
    std::string text = "READY=1\nSTATUS=" + std::string(status);
    // erase(0, 8) drops "READY=1\n", so READY is sent on the first call only and later calls just
    // update STATUS.
    if (m_ready)
        text.erase(0, 8);
    m_ready = true;
    NotifyServiceManager(text);
}

void ServiceNotifier::Status(std::string_view status)
{
    NotifyServiceManager("STATUS=" + std::string(status));
}

void ServiceNotifier::Stopping()
{
    NotifyServiceManager("STOPPING=1");
}

} // namespace tkr740::cli
