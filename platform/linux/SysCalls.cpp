// SPDX-License-Identifier: MIT
#include "SysCalls.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace tkr740::linux_platform {

// Each member forwards straight to the global call of the same name, so return values and errno
// are the kernel's own.
SysCalls SysCalls::Real()
{
    SysCalls s;
    s.open = [](const char* path, int flags) { return ::open(path, flags); };
    s.close = [](int fd) { return ::close(fd); };
    s.read = [](int fd, void* buf, std::size_t len) { return ::read(fd, buf, len); };
    s.write = [](int fd, const void* buf, std::size_t len) { return ::write(fd, buf, len); };
    s.ioctl = [](int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); };
    s.poll = [](pollfd* fds, nfds_t nfds, int timeoutMs) { return ::poll(fds, nfds, timeoutMs); };
    s.flock = [](int fd, int operation) { return ::flock(fd, operation); };
    s.fstat = [](int fd, struct stat* st) { return ::fstat(fd, st); };
    s.stat = [](const char* path, struct stat* st) { return ::stat(path, st); };
    return s;
}

std::shared_ptr<const SysCalls> RealSysCalls()
{
    // Built once on the first call; every caller shares the same immutable instance.
    static const auto real = std::make_shared<const SysCalls>(SysCalls::Real());
    return real;
}

CommErrc ErrcFromErrno(int e, CommErrc orElse)
{
    // Only OpenFailed as the fallback marks an open in progress; any other orElse means the
    // descriptor was already open.
    const bool bOpening = orElse == CommErrc::OpenFailed;
    switch (e) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
        // Example: ENODEV while opening gives PortNotFound, and during a read on an open port it
        // gives DeviceRemoved.
        return bOpening ? CommErrc::PortNotFound : CommErrc::DeviceRemoved;
    case EIO:
    case EPIPE:
    case EBADF:
        // While opening, I/O errors keep the caller's OpenFailed; on an open port they mean the
        // device went away.
        return bOpening ? orElse : CommErrc::DeviceRemoved;
    case EACCES:
    case EPERM:
        // Permission and busy errors are mapped only while opening; on an open descriptor they
        // fall through to orElse.
        return bOpening ? CommErrc::PermissionDenied : orElse;
    case EBUSY:
    case EWOULDBLOCK:
        return bOpening ? CommErrc::PortBusy : orElse;
    default:
        return orElse;
    }
}

} // namespace tkr740::linux_platform
