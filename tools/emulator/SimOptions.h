// SPDX-License-Identifier: MIT
#pragma once
// The command line of tkr740-sim.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/emulator/ReaderModel.h"

namespace tkr740::emulator {

struct SimOptions {
    ReaderConfig reader;
    bool bLink = false;
    int nLinkNumber = 0; // 0: first free
    std::string szPortsDir; // never empty after parsing
    int nFirst = 1;
    uint32_t lDelayMs = 2;
    std::optional<uint64_t> seed;
    bool bDemo = false;
    bool bExitOnEof = false;
    bool bVerbose = false;
};

struct SimArgs {
    SimOptions opt;
    bool bHelp = false; // answered before anything else is parsed
    bool bVersion = false;
    std::string szError; // not empty: bad usage, one line
};

SimArgs ParseSimArgs(const std::vector<std::string>& args); // without the program name

std::string SimHelpText();
std::string SimVersionText();

} // namespace tkr740::emulator
