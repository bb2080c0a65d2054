// SPDX-License-Identifier: MIT
#include "Cli.h"

// Runs the command-line tool and returns its result as the exit status.
int main(int argc, char** argv)
{
    return tkr740::cli::RunCli(argc, argv);
}
