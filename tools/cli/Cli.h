// SPDX-License-Identifier: MIT
#pragma once

namespace tkr740::cli {

// The whole tool: parses the command line, runs the command, returns the exit status.
int RunCli(int argc, char** argv);

} // namespace tkr740::cli
