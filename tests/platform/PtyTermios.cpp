// SPDX-License-Identifier: MIT
#include "PtyTermios.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <cstring>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Turns a kernel termios2 into a PtyLine; both ReadPtyLine and DecodeTermios2 go through it.
PtyLine Decode(const termios2& t)
{
    PtyLine line;
    line.ispeed = t.c_ispeed;
    line.ospeed = t.c_ospeed;
    switch (t.c_cflag & CSIZE) {
    case CS5:
        line.dataBits = 5;
        break;
    case CS6:
        line.dataBits = 6;
        break;
    case CS7:
        line.dataBits = 7;
        break;
    // CS8, and any other value of the size field, reads as 8 bits.
    default:
        line.dataBits = 8;
        break;
    }
    // With CMSPAR set, parity is a fixed mark or space bit, so PARODD picks M or S rather than O
    // or E.
    if (!(t.c_cflag & PARENB))
        line.parity = 'N';
    else if (t.c_cflag & CMSPAR)
        line.parity = (t.c_cflag & PARODD) ? 'M' : 'S';
    else
        line.parity = (t.c_cflag & PARODD) ? 'O' : 'E';
    line.twoStop = (t.c_cflag & CSTOPB) != 0;
    // raw holds only when every listed flag is clear; ICRNL alone, for example, makes it false.
    line.raw = !(t.c_lflag & (ICANON | ECHO | ISIG)) && !(t.c_oflag & OPOST) && !(t.c_iflag & (ICRNL | IXON));
    line.clocal = (t.c_cflag & CLOCAL) != 0;
    line.cread = (t.c_cflag & CREAD) != 0;
    return line;
}

} // namespace

bool ReadPtyLine(int fd, PtyLine& line)
{
    termios2 t{};
    // On a failed ioctl, line is left as it was.
    if (syscall(SYS_ioctl, fd, TCGETS2, &t) != 0)
        return false;
    line = Decode(t);
    return true;
}

unsigned long SetTermios2Request()
{
    return TCSETS2;
}

std::vector<uint8_t> CopyTermios2(const void* arg)
{
    // Copies exactly sizeof(termios2) bytes, so arg must point at a whole termios2.
    std::vector<uint8_t> block(sizeof(termios2));
    std::memcpy(block.data(), arg, block.size());
    return block;
}

PtyLine DecodeTermios2(const std::vector<uint8_t>& block)
{
    termios2 t{};
    // A block of any other size is ignored, and the zeroed struct decodes as speed 0, 5 data bits
    // (CS5 is zero), no parity.
    if (block.size() == sizeof t)
        std::memcpy(&t, block.data(), sizeof t);
    return Decode(t);
}
