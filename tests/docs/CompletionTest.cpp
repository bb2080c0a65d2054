// SPDX-License-Identifier: MIT
// The tool's bash completion, run in bash against the built tool and two
// emulated readers in a private port directory.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/Proc.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using tkr740::testsupport::Proc;
using tkr740::testsupport::RunResult;
using tkr740::testsupport::RunTool;
using tkr740::testsupport::TempDir;
using Words = std::set<std::string>;

class Completion : public ::testing::Test {
protected:
    // What bash offers for the last word of the line (the tool's name first).
    Words Complete(const std::vector<std::string>& words)
    {
        // Bash sources the completion script, passed as $0, and builds COMP_WORDS from the
        // remaining arguments. It calls _tkr740 with the command, the current word and the
        // previous word, then prints COMPREPLY one item per line. XDG_RUNTIME_DIR points into the
        // private directory.
        std::vector<std::string> argv{"/usr/bin/env", "XDG_RUNTIME_DIR=" + m_dir.Path(), "bash", "--norc",
            "--noprofile", "-c",
            R"(source "$0" || exit 9
               COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
               _tkr740 "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
               printf '%s\n' "${COMPREPLY[@]}")",
            TKR740_COMPLETION};
        // The words follow the script path, so the first one, the tool's name, becomes $1.
        argv.insert(argv.end(), words.begin(), words.end());
        RunResult r = RunTool(argv, 30s);
        // A nonzero code includes 9, which the script returns when sourcing fails.
        EXPECT_EQ(r.rc, 0) << r.err;
        Words offered;
        std::istringstream in(r.out);
        // Empty lines are dropped. A set is used, so order and duplicates do not affect the
        // comparison.
        for (std::string w; std::getline(in, w);)
            if (!w.empty())
                offered.insert(w);
        return offered;
    }

    // Readers linked as COM3 and COM12.
    void LinkReaders()
    {
        // Each emulated reader prints a line ending in "/COM3" or "/COM12" once its link exists.
        // The test waits up to 5 s for that line.
        for (const char* port : {"COM3", "COM12"}) {
            m_readers.push_back(std::make_unique<Proc>(
                std::vector<std::string>{TKR740_SIM_PATH, "--ports-dir", m_ports, "--link", port}));
            ASSERT_TRUE(m_readers.back()->WaitLine(Proc::Out, "/" + std::string(port), 5s)) << port;
        }
    }

    // Every reader started by LinkReaders is stopped, with up to 5 s for each.
    void TearDown() override
    {
        for (auto& reader : m_readers)
            reader->Stop(5s);
    }

    TempDir m_dir;
    const std::string m_ports = m_dir / "ports";
    const std::string m_tool = TKR740_CLI_PATH;
    std::vector<std::unique_ptr<Proc>> m_readers;
};

// Each line is completed at its last word. A word that is an option, or an option's value, does
// not count as the command.
TEST_F(Completion, CommandsAndOptions)
{
    struct Case {
        std::vector<std::string> line;
        Words offered;
    } cases[] = {
        {{""}, {"ports", "scan", "info", "read", "alarm", "beep", "send", "watch"}},
        {{"s"}, {"scan", "send"}},
        {{"--json", "w"}, {"watch"}}, // an option is no command
        {{"--port", "COM3", "re"}, {"read"}}, // nor is an option's value
        {{"read", "--j"}, {"--json"}},
        {{"send", "--t"}, {"--timeout", "--tx-checksum"}},
        {{"--t"}, {}}, // options of send only after send
        {{"send", "--timeout", ""}, {}},
        {{"read", ""}, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> line{m_tool};
        line.insert(line.end(), c.line.begin(), c.line.end());
        EXPECT_EQ(Complete(line), c.offered) << ::testing::PrintToString(c.line);
    }
    // Completing "--" must include the global options. Other options may also be offered.
    const Words options = Complete({m_tool, "--"});
    for (const char* o : {"--port", "--ports-dir", "--no-system-ports", "--json", "--help", "--version"})
        EXPECT_TRUE(options.count(o)) << o;
}

// With --no-system-ports, only the two emulated readers are offered. "COM1" narrows the list to
// COM12. A "=" word is handled like the split form. Once scan has its port, nothing more is
// offered. A partial --ports-dir completes to the ports directory.
TEST_F(Completion, PortNamesComeFromThePortList)
{
    LinkReaders();
    struct Case {
        std::vector<std::string> line;
        Words offered;
    } cases[] = {
        {{"--no-system-ports", "--ports-dir", m_ports, "--port", ""}, {"COM3", "COM12"}},
        {{"--no-system-ports", "--ports-dir", m_ports, "--port", "COM1"}, {"COM12"}},
        // --option=value reaches the function split at the "=".
        {{"--no-system-ports", "--ports-dir", "=", m_ports, "--port", "=", ""}, {"COM3", "COM12"}},
        {{"--ports-dir", m_ports, "scan", "--no-system-ports", "C"}, {"COM3", "COM12"}},
        {{"--no-system-ports", "--ports-dir", m_ports, "scan", "COM3", ""}, {}},
        {{"--ports-dir", m_dir / "po"}, {m_ports}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> line{m_tool};
        line.insert(line.end(), c.line.begin(), c.line.end());
        EXPECT_EQ(Complete(line), c.offered) << ::testing::PrintToString(c.line);
    }
}

} // namespace
