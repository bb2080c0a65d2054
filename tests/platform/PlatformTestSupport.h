// SPDX-License-Identifier: MIT
#pragma once
// Temporary directories, pseudo-terminals and a bounded Qt event loop.
#include "tests/support/EventLoop.h"
#include "tests/support/Pty.h"
#include "tests/support/TempDir.h"

namespace tkr740::test {

using testsupport::Pty;
using testsupport::SpinFor;
using testsupport::SpinUntil;

// Named for the tests that made it, should one be left behind.
class TempDir : public testsupport::TempDir {
public:
    TempDir()
        : testsupport::TempDir("tkr740-platform-test")
    {
    }
};

} // namespace tkr740::test
