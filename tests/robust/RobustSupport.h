// SPDX-License-Identifier: MIT
#pragma once
// What the staying-up tests share: CPU time and descriptor counts, and a
// Linux/Qt platform whose only ports are COM<n> links to pseudo-terminals in
// a private port directory.
#include "tests/support/EventLoop.h"
#include "tests/support/ProcStats.h"
#include "tests/support/Pty.h"
#include "tests/support/PtyPorts.h"
#include "tests/support/TempDir.h"

namespace tkr740::test {

using testsupport::CpuSeconds;
using testsupport::OpenFds;
using testsupport::Pty;
using testsupport::PtyPorts;
using testsupport::SpinFor;
using testsupport::SpinUntil;
using testsupport::TempDir;

} // namespace tkr740::test
