// SPDX-License-Identifier: MIT
#pragma once
// What the staying-up programs share: child processes such as the emulator, a
// private port directory, and the figures of a process from /proc.
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/Proc.h"
#include "tests/support/ProcStats.h"
#include "tests/support/Pty.h"
#include "tests/support/PtyPorts.h"
#include "tests/support/TempDir.h"

namespace tkr740::bench {

using testsupport::CpuSeconds;
using testsupport::OpenFds;
using testsupport::Proc;
using testsupport::ProcessCpuSeconds;
using testsupport::Pty;
using testsupport::PtyPorts;
using testsupport::SelfDir;
using testsupport::StatusField;

class TempDir : public testsupport::TempDir {
public:
    TempDir()
        : testsupport::TempDir("tkr740-bench")
    {
    }
};

// Starts a program with its standard input, and its standard output when
// asked, on pipes (standard error stays ours); nullptr when it cannot start.
inline std::unique_ptr<Proc> Spawn(const std::vector<std::string>& argv, bool bPipeStdout = true)
{
    try {
        return std::make_unique<Proc>(argv, bPipeStdout ? Proc::CaptureOut : 0);
    } catch (const std::exception&) {
        return nullptr;
    }
}

// One line of the child's standard output, within ms.
inline std::optional<std::string> ReadLine(Proc& child, int ms)
{
    return child.WaitLine(Proc::Out, "", std::chrono::milliseconds(ms));
}

} // namespace tkr740::bench
