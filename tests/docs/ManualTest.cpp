// SPDX-License-Identifier: MIT
// The programs' help, their manuals and the window's metainfo agree, and
// help and version answer where there is no display.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/Proc.h"

namespace {

using tkr740::testsupport::RunResult;
using tkr740::testsupport::RunTool;
using Names = std::set<std::string>;

// No display of any kind: what these runs print must not need one.
RunResult RunWithoutDisplay(std::vector<std::string> argv)
{
    // env drops the three variables from the environment before it starts the program, so any
    // display the program would try to reach is gone rather than merely unused.
    argv.insert(argv.begin(), {"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM"});
    return RunTool(argv);
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Options that start a help line: "  -h, --help   this text", "  --port COMn ...".
Names HelpOptions(const std::string& help)
{
    // A help line counts only if it is indented and starts with a dash: "  -h, --help   this text"
    // gives -h and --help, and "  --port COMn ..." gives --port alone, because COMn has no dash.
    static const std::regex lead(R"(^\s+(-[-\w]+(,\s*-[-\w]+)*))");
    static const std::regex name(R"(-[-\w]+)");
    Names names;
    for (const std::string& line : Lines(help)) {
        std::smatch m;
        if (!std::regex_search(line, m, lead))
            continue;
        const std::string names_part = m[1];
        for (std::sregex_iterator it(names_part.begin(), names_part.end(), name), end; it != end; ++it)
            names.insert(it->str());
    }
    return names;
}

// The bold words of the manual's term lines, those that start with a bold
// word of the pattern: "*-h*, *--help*" or "*alarm*, *beep*"; all the
// manual's, or one section's.
Names ManualTerms(const std::string& source, const std::string& section, const std::string& pattern)
{
    // A term line must start with a bold word of the pattern. Every bold word of the pattern on
    // that line is then taken, so "*-h*, *--help*" gives both -h and --help.
    const std::regex termLine(R"(^\*()" + pattern + R"()\*)");
    const std::regex term(R"(\*()" + pattern + R"()\*)");
    Names names;
    // With no section, every line counts. Otherwise each "# " heading switches on counting only
    // when it is exactly "# " followed by the section.
    bool inside = section.empty();
    for (const std::string& line : Lines(source)) {
        if (line.rfind("# ", 0) == 0)
            inside = section.empty() || line == "# " + section;
        if (!inside || !std::regex_search(line, termLine))
            continue;
        for (std::sregex_iterator it(line.begin(), line.end(), term), end; it != end; ++it)
            names.insert((*it)[1].str());
    }
    return names;
}

// The commands a help lists under "Commands:".
Names HelpCommands(const std::string& help)
{
    // Commands are indented by two spaces and start with a lower-case letter. The list runs from
    // the "Commands:" line to the next empty line.
    static const std::regex command(R"(^  ([a-z][-a-z0-9]*))");
    Names names;
    bool inside = false;
    for (const std::string& line : Lines(help)) {
        if (line == "Commands:") {
            inside = true;
        } else if (line.empty()) {
            inside = false;
        } else if (std::smatch m; inside && std::regex_search(line, m, command)) {
            names.insert(m[1]);
        }
    }
    return names;
}

struct Program {
    const char* name;
    const char* path;
};

const std::vector<Program>& Programs()
{
    static const std::vector<Program> programs{
        {"tkr740", TKR740_CLI_PATH},
        {"tkr740-sim", TKR740_SIM_PATH},
#ifdef TKR740_GUI_PATH
        {"tkr740-gui", TKR740_GUI_PATH},
#endif
    };
    return programs;
}

// With a command, this runs "path command --help". EXPECT rather than ASSERT lets a failing
// program still hand back whatever it printed, so the comparisons that follow report what differs.
std::string Help(const Program& p, const std::string& command = {})
{
    std::vector<std::string> argv{p.path};
    if (!command.empty())
        argv.push_back(command);
    argv.push_back("--help");
    RunResult r = RunWithoutDisplay(argv);
    EXPECT_EQ(r.rc, 0) << p.name << " " << command << ": " << r.err;
    return r.out;
}

TEST(Manual, ListsTheOptionsOfTheHelpAndNoOthers)
{
    for (const Program& p : Programs()) {
        // The commands' helps are appended to the program's own help. A help with no "Commands:"
        // section adds nothing.
        std::string help = Help(p);
        // The tool's commands each have a help of their own, with their options.
        for (const std::string& command : HelpCommands(help))
            help += Help(p, command);
        const Names fromHelp = HelpOptions(help);
        const Names inManual
            = ManualTerms(ReadFile(TKR740_MAN_SOURCE_DIR "/" + std::string(p.name) + ".1.scd"), "", R"(-[-\w]+)");
        // At least two options are required, so a help whose lines the regex no longer matches
        // fails here instead of passing on two empty sets.
        EXPECT_GE(fromHelp.size(), 2u) << p.name << " help:\n" << help;
        for (const std::string& o : fromHelp)
            EXPECT_TRUE(inManual.count(o)) << p.name << ": " << o << " is in --help but not in the manual";
        for (const std::string& o : inManual)
            EXPECT_TRUE(fromHelp.count(o)) << p.name << ": " << o << " is in the manual but not in --help";
    }
}

TEST(Manual, ListsTheToolsCommands)
{
    // front() is the first entry of Programs(), the tkr740 tool, which is the only one with
    // commands.
    const Names fromHelp = HelpCommands(Help(Programs().front()));
    const Names inManual = ManualTerms(ReadFile(TKR740_MAN_SOURCE_DIR "/tkr740.1.scd"), "COMMANDS", "[a-z][-a-z0-9]*");
    EXPECT_TRUE(fromHelp.count("watch"));
    EXPECT_EQ(fromHelp, inManual);
}

#ifdef TKR740_MAN_BUILD_DIR
TEST(Manual, PagesRenderWithoutWarnings)
{
    for (const Program& p : Programs()) {
        const std::string page = TKR740_MAN_BUILD_DIR "/" + std::string(p.name) + ".1.gz";
        // man -l reads the page from the given path. MANWIDTH fixes the width, and --warnings
        // sends formatting complaints to standard error, which must stay empty.
        RunResult r = RunTool({"/usr/bin/env", "MANWIDTH=80", "man", "--warnings", "-l", page});
        EXPECT_EQ(r.rc, 0) << page;
        EXPECT_EQ(r.err, "") << page;
        EXPECT_NE(r.out.find(std::string(p.name) + " - "), std::string::npos) << r.out.substr(0, 400);
        EXPECT_NE(r.out.find("EXIT STATUS"), std::string::npos) << p.name;
    }
}
#endif

TEST(Programs, VersionAnswersWithoutADisplay)
{
    for (const Program& p : Programs()) {
        RunResult r = RunWithoutDisplay({p.path, "--version"});
        EXPECT_EQ(r.rc, 0) << p.name << ": " << r.err;
        // The whole output is one line: the name, a space, the project version and a newline.
        EXPECT_EQ(r.out, std::string(p.name) + " " TKR740_PROJECT_VERSION "\n");
    }
}

#ifdef TKR740_GUI_PATH
TEST(Programs, WindowTakesQtsOptionsAndRefusesOthers)
{
    // Qt's own options come before -v, and the version must still be printed. The offscreen
    // platform keeps this run from needing a display.
    RunResult r = RunWithoutDisplay({TKR740_GUI_PATH, "-platform", "offscreen", "-style=Fusion", "-v"});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "tkr740-gui " TKR740_PROJECT_VERSION "\n");

    for (std::vector<std::string> args :
        std::vector<std::vector<std::string>>{{"--bogus"}, {"stray"}, {"-platform"}, {"--help=yes"}}) {
        args.insert(args.begin(), TKR740_GUI_PATH);
        r = RunWithoutDisplay(args);
        EXPECT_EQ(r.rc, 2) << args[1];
        EXPECT_EQ(r.out, "") << args[1];
        EXPECT_EQ(r.err.rfind("tkr740-gui: ", 0), 0u) << r.err;
        // The only newline is the last character, so the refusal is exactly one line.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    }
}
#endif

#ifdef TKR740_METAINFO
TEST(Metainfo, IsValidAndNamesThisRelease)
{
#ifndef TKR740_APPSTREAMCLI
    // GTEST_SKIP ends the test here, so the release check below only runs when the validator also
    // ran.
    GTEST_SKIP() << "appstreamcli is not installed";
#else
    RunResult r = RunTool({TKR740_APPSTREAMCLI, "validate", "--no-net", "--pedantic", "--strict", TKR740_METAINFO});
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
#endif
    std::smatch m;
    const std::string xml = ReadFile(TKR740_METAINFO);
    // regex_search takes the first release element, so the version that must match is the one
    // listed first.
    ASSERT_TRUE(std::regex_search(xml, m, std::regex(R"re(<release version="([^"]+)")re")));
    EXPECT_EQ(m[1], TKR740_PROJECT_VERSION) << "the newest release comes first";
}
#endif

} // namespace
