// SPDX-License-Identifier: MIT
#include "PtyLine.h"

// termios2 carries any rate; it cannot share a unit with <termios.h>.
#include <asm/termbits.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace tkr740::emulator {

namespace {

std::string Why(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

} // namespace

bool PtyLine::Open(std::string& szError)
{
    Close();
    // O_NOCTTY keeps the pty from becoming the process's controlling terminal.
    int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m < 0) {
        szError = Why("posix_openpt");
        return false;
    }
    char name[128] = {};
    // grantpt and unlockpt must succeed before the slave can be opened; ptsname_r gives its path.
    if (grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, name, sizeof name) != 0) {
        szError = Why("pseudo-terminal setup");
        ::close(m);
        return false;
    }
    int flags = fcntl(m, F_GETFL);
    // The master is made non-blocking so that reads return at once when the control has sent
    // nothing.
    if (flags < 0 || fcntl(m, F_SETFL, flags | O_NONBLOCK) != 0) {
        szError = Why("fcntl");
        ::close(m);
        return false;
    }
    int s = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (s < 0) {
        szError = Why(name);
        ::close(m);
        return false;
    }
    struct termios2 t { };
    if (ioctl(s, TCGETS2, &t) != 0) {
        szError = Why("TCGETS2");
        ::close(s);
        ::close(m);
        return false;
    }
    // Raw 8N1: no echo, no line editing, no translation of CR or LF.
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    // The rate bits are cleared for both output and input (shifted by IBSHIFT) and replaced by
    // BOTHER, so c_ispeed and c_ospeed hold the rate as a plain number.
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= CS8 | CREAD | CLOCAL | BOTHER | (BOTHER << IBSHIFT);
    t.c_ispeed = t.c_ospeed = 9600;
    // For openers that block, a read returns as soon as one byte arrives, with no timer.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (ioctl(s, TCSETS2, &t) != 0) {
        szError = Why("TCSETS2");
        ::close(s);
        ::close(m);
        return false;
    }
    // The members are set only after every step has succeeded, so a failure leaves the object
    // closed, as Close at the top made it.
    m_master = m;
    m_slave = s;
    m_path = name;
    return true;
}

void PtyLine::Close()
{
    if (m_slave >= 0)
        ::close(m_slave);
    if (m_master >= 0)
        ::close(m_master);
    m_slave = m_master = -1;
    m_path.clear();
}

uint32_t PtyLine::Rate() const
{
    struct termios2 t { };
    // A reported rate of 0 also falls back to 9600.
    if (m_slave < 0 || ioctl(m_slave, TCGETS2, &t) != 0 || t.c_ospeed == 0)
        return 9600;
    return t.c_ospeed;
}

} // namespace tkr740::emulator
