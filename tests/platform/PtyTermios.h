// SPDX-License-Identifier: MIT
#pragma once
// A line configuration as the kernel holds it (kept apart: the kernel's
// termios headers clash with <termios.h>).
#include <cstddef>
#include <cstdint>
#include <vector>

struct PtyLine {
    uint32_t ispeed = 0, ospeed = 0;
    int dataBits = 0;
    char parity = '?';
    bool twoStop = false;
    bool raw = false; // no canonical mode, echo, signals or output processing
    bool clocal = false;
    bool cread = false;
};

// fd: either end of a pty pair (the master reports the slave's settings).
bool ReadPtyLine(int fd, PtyLine& line);

// The request that sets a termios2, and a decoder for the block it passes:
// pseudo-terminals force 8 bits without parity, so the format a component
// asked for is checked on what it handed to the kernel.
unsigned long SetTermios2Request();
std::vector<uint8_t> CopyTermios2(const void* arg);
PtyLine DecodeTermios2(const std::vector<uint8_t>& block);
