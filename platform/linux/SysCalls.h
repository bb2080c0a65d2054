// SPDX-License-Identifier: MIT
#pragma once
// The system calls of the serial component, replaceable so that tests can
// make them fail the way real devices do. Each behaves like the call it is
// named after: -1 with errno set on failure.
#include <cerrno>
#include <cstddef>
#include <functional>
#include <memory>
#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "platform/CommError.h"

namespace tkr740::linux_platform {

struct SysCalls {
    std::function<int(const char* path, int flags)> open;
    std::function<int(int fd)> close;
    std::function<ssize_t(int fd, void* buf, std::size_t len)> read;
    std::function<ssize_t(int fd, const void* buf, std::size_t len)> write;
    std::function<int(int fd, unsigned long request, void* arg)> ioctl;
    std::function<int(pollfd* fds, nfds_t nfds, int timeoutMs)> poll;
    std::function<int(int fd, int operation)> flock;
    std::function<int(int fd, struct stat* st)> fstat;
    std::function<int(const char* path, struct stat* st)> stat;

    // The real calls.
    static SysCalls Real();
};

// A shared instance of SysCalls::Real().
std::shared_ptr<const SysCalls> RealSysCalls();

// Makes call() again while a signal interrupts it (-1 and EINTR), as the
// call would have gone on had no signal come; the first other result, with
// errno as that call left it. Never for close(), which must not be repeated.
template <class Call> auto RetryOnEintr(Call&& call) -> decltype(call())
{
    for (;;) {
        errno = 0;
        auto r = call();
        if (!(r < 0 && errno == EINTR))
            return r;
    }
}

// The serial port error a failed call's errno stands for. While opening
// (orElse OpenFailed) a missing device is not found and a held one busy;
// once open, a device that vanished is removed. orElse for anything else.
CommErrc ErrcFromErrno(int e, CommErrc orElse);

} // namespace tkr740::linux_platform
