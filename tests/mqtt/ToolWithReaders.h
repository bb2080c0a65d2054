// SPDX-License-Identifier: MIT
#pragma once
// A private port directory, the tool confined to it, and emulated readers
// linked into it: what the watch's end-to-end tests start from.
#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/Proc.h"
#include "tests/support/TempDir.h"

namespace tkr740::test {

class ToolWithReaders : public ::testing::Test {
protected:
    explicit ToolWithReaders(const char* szTmpName)
        : m_tmp(szTmpName)
    {
    }

    // The tool's command line, seeing only the private port directory.
    std::vector<std::string> Tool(std::initializer_list<std::string> args) const
    {
        std::vector<std::string> argv{TKR740_CLI_PATH, "--no-system-ports", "--ports-dir", m_ports};
        argv.insert(argv.end(), args);
        return argv;
    }

    // An emulated reader linked as COM<n>, once it is there.
    testsupport::Proc& Sim(int n)
    {
        using testsupport::Proc;
        auto& p = *m_sims.emplace_back(std::make_unique<Proc>(std::vector<std::string>{
            TKR740_SIM_PATH, "--ports-dir", m_ports, "--link", "COM" + std::to_string(n), "-v"}));
        EXPECT_TRUE(p.WaitLine(Proc::Out, "/COM" + std::to_string(n), std::chrono::seconds(15))) << p.Text(Proc::Err);
        return p;
    }

    testsupport::TempDir m_tmp;
    std::string m_ports = m_tmp / "ports";
    std::vector<std::unique_ptr<testsupport::Proc>> m_sims;
};

} // namespace tkr740::test
