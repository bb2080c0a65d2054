// SPDX-License-Identifier: MIT
// tkr740-sim: a TKR740 reader on a pseudo-terminal, in real time.
#include <cstdio>
#include <string>
#include <vector>

#include "tools/emulator/SimLoop.h"
#include "tools/emulator/SimOptions.h"

using namespace tkr740::emulator;

int main(int argc, char** argv)
{
    SimArgs parsed = ParseSimArgs(std::vector<std::string>(argv + 1, argv + argc));
    // Usage errors exit with 2 after a one-line message on stderr.
    if (!parsed.szError.empty()) {
        std::fprintf(stderr, "tkr740-sim: %s (try --help)\n", parsed.szError.c_str());
        return 2;
    }
    if (parsed.bHelp || parsed.bVersion) {
        // When both flags are given, help wins over version.
        const std::string text = parsed.bHelp ? SimHelpText() : SimVersionText();
        std::fwrite(text.data(), 1, text.size(), stdout);
        // The status is 1 if the text could not be flushed to stdout.
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    Emulator emulator(std::move(parsed.opt));
    // The emulator's return value becomes the process exit status.
    return emulator.Run();
}
