#pragma once
// The system calls of the serial component, replaceable so that tests can
// make them fail the way real devices do. Each behaves like the call it is
// named after: -1 with errno set on failure.
#include <cstddef>
#include <functional>
#include <memory>
#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>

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

} // namespace tkr740::linux_platform
