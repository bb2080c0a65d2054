// SPDX-License-Identifier: MIT
#include "LineTermios.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <cerrno>

namespace tkr740::linux_platform {

namespace {

// 0, or the errno of the failed call.
int Ioctl(const SysCalls& sys, int fd, unsigned long request, void* arg)
{
    if (RetryOnEintr([&] { return sys.ioctl(fd, request, arg); }) == 0)
        return 0;
    return errno != 0 ? errno : EIO;
}

void SetRate(termios2& t, uint32_t lBaud)
{
    t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    t.c_ispeed = lBaud;
    t.c_ospeed = lBaud;
}

} // namespace

int ApplyLineSettings(const SysCalls& sys, int fd, const LineSettings& ls)
{
    if (ls.lBaud == 0)
        return EINVAL;
    termios2 t{};
    if (int e = Ioctl(sys, fd, TCGETS2, &t))
        return e;

    // Raw: no translation, no echo, no signals, no software flow control.
    t.c_iflag
        &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    t.c_cflag |= CLOCAL | CREAD;
    switch (ls.nDataBits) {
    case 5:
        t.c_cflag |= CS5;
        break;
    case 6:
        t.c_cflag |= CS6;
        break;
    case 7:
        t.c_cflag |= CS7;
        break;
    default:
        t.c_cflag |= CS8;
        break;
    }
    switch (ls.cParity) {
    case 'E':
        t.c_cflag |= PARENB;
        break;
    case 'O':
        t.c_cflag |= PARENB | PARODD;
        break;
    case 'M':
        t.c_cflag |= PARENB | PARODD | CMSPAR;
        break;
    case 'S':
        t.c_cflag |= PARENB | CMSPAR;
        break;
    default:
        break;
    }
    if (ls.cParity != 'N')
        t.c_iflag |= INPCK;
    else
        t.c_iflag &= ~static_cast<tcflag_t>(INPCK);
    // 1.5 stop bits is what a UART sends for "two" at 5 data bits.
    if (ls.nStopHalves > 2)
        t.c_cflag |= CSTOPB;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    SetRate(t, ls.lBaud);
    return Ioctl(sys, fd, TCSETS2, &t);
}

int ReadLineRate(const SysCalls& sys, int fd, uint32_t& lBaud)
{
    termios2 t{};
    if (int e = Ioctl(sys, fd, TCGETS2, &t))
        return e;
    lBaud = t.c_ospeed;
    return 0;
}

int WriteLineRate(const SysCalls& sys, int fd, uint32_t lBaud)
{
    if (lBaud == 0)
        return EINVAL;
    termios2 t{};
    if (int e = Ioctl(sys, fd, TCGETS2, &t))
        return e;
    SetRate(t, lBaud);
    return Ioctl(sys, fd, TCSETS2, &t);
}

} // namespace tkr740::linux_platform
