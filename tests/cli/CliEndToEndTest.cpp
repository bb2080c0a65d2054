// SPDX-License-Identifier: MIT
// The tkr740 tool run as a user runs it, against emulated readers on
// pseudo-terminals linked into a private port directory. System ports are
// always off. Bounds are generous: these runs share a busy machine.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ToolOutput.h"
#include "tests/support/Proc.h"
#include "tests/support/TempDir.h"

using namespace tkr740::test;
using namespace tkr740::testsupport;
using namespace std::chrono_literals;

namespace {

// Runs the built tool as a child process against emulator processes, each linking a
// pseudo-terminal as COM<n> in a private port directory, and checks stdout, stderr and exit codes.
// The `Cli` fixture prefixes every tool run with --no-system-ports and that directory, and `Sim`
// starts an emulator and waits until it has announced its device and link. Tests steer an emulator
// through its stdin (present, remove, key, unplug, quit) and wait for its stderr log before
// asserting. The exit codes in use are 0 for success, 1 when nothing is found or nothing answers,
// 2 for bad usage and 3 for a system failure.
constexpr auto kRun = 30s; // a whole short command
constexpr auto kInsert = 20s; // a plugged reader is taken up after 4 s of quiet, plus the checks
// Bound for a single expected line from the tool or an emulator.
constexpr auto kEvent = 10s;

using Json = std::map<std::string, std::string>;

// Failure to parse is recorded but returns an empty map. Lookups with [] then give "" instead of
// stopping the test.
Json ParseLine(const std::string& line)
{
    auto members = ParseFlatJson(line);
    EXPECT_TRUE(members.has_value()) << "not a flat JSON object: " << line;
    return members.value_or(Json{});
}

class Cli : public ::testing::Test {
protected:
    void TearDown() override
    {
        m_sims.clear(); // killed; their links are left to the directory's removal
    }

    std::vector<std::string> Tool(std::initializer_list<std::string> args) const
    {
        // The fixed options come first, so each test's own arguments follow them unchanged.
        std::vector<std::string> argv{TKR740_CLI_PATH, "--no-system-ports", "--ports-dir", m_ports};
        argv.insert(argv.end(), args);
        return argv;
    }

    // An emulated reader linked as COM<n>; returns its line's device path.
    Proc& Sim(int n, std::initializer_list<std::string> extra = {}, std::string* device = nullptr)
    {
        std::vector<std::string> argv{
            TKR740_SIM_PATH, "--ports-dir", m_ports, "--link", "COM" + std::to_string(n), "-v"};
        argv.insert(argv.end(), extra);
        auto& p = *m_sims.emplace_back(std::make_unique<Proc>(argv));
        // The first stdout line containing "/" is taken as the device path. Because `WaitLine`
        // takes the lines it passes over, the link line is searched only after it.
        auto path = p.WaitLine(Proc::Out, "/", kEvent);
        auto link = p.WaitLine(Proc::Out, "/COM" + std::to_string(n), kEvent);
        EXPECT_TRUE(path && link) << "emulator did not start: " << p.Text(Proc::Err);
        if (device && path)
            *device = *path;
        return p;
    }

    TempDir m_tmp{"tkr740-cli-test"};
    // Declared after m_tmp so the directory object exists when this path is built.
    std::string m_ports = m_tmp / "ports";
    std::vector<std::unique_ptr<Proc>> m_sims;
};

TEST_F(Cli, PortsListsTheLinkedLines)
{
    std::string dev3, dev5;
    Sim(3, {}, &dev3);
    Sim(5, {}, &dev5);

    RunResult r = RunTool(Tool({"ports"}), kRun);
    ASSERT_EQ(r.rc, 0) << r.err;
    auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    // Rows show index, name and device, padded, then "-" where no vendor is known; JSON reports
    // the same as an empty vendor_id.
    EXPECT_TRUE(std::regex_match(lines[0], std::regex("0  COM3  " + dev3 + " *  -"))) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex("1  COM5  " + dev5 + " *  -"))) << lines[1];

    r = RunTool(Tool({"--json", "ports"}), kRun);
    ASSERT_EQ(r.rc, 0) << r.err;
    lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    // JSON values all come back as strings, so the index compares as "1".
    Json j = ParseLine(lines[1]);
    EXPECT_EQ(j["event"], "port-entry");
    EXPECT_EQ(j["index"], "1");
    EXPECT_EQ(j["name"], "COM5");
    EXPECT_EQ(j["device"], dev5);
    EXPECT_EQ(j["vendor_id"], "");
    EXPECT_EQ(j["refused"], "");
    EXPECT_EQ(j.count("time"), 1u);

    // Links that are no serial line are shown with why, without an index.
    ASSERT_EQ(symlink("/dev/null", (m_ports + "/COM4").c_str()), 0);
    ASSERT_EQ(symlink("/dev/tty", (m_ports + "/COM6").c_str()), 0);
    r = RunTool(Tool({"ports"}), kRun);
    ASSERT_EQ(r.rc, 0) << r.err;
    lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 4u) << r.out;
    EXPECT_TRUE(std::regex_match(lines[1], std::regex("-  COM4  /dev/null *  refused: COM4: not a serial line.*")))
        << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], std::regex("1  COM5  .*"))) << lines[2];
    EXPECT_TRUE(std::regex_match(lines[3], std::regex("-  COM6  /dev/tty *  refused: COM6: the controlling terminal")))
        << lines[3];

    // A port directory others may write to is ignored, and the tool says so once.
    ASSERT_EQ(chmod(m_ports.c_str(), 0777), 0);
    r = RunTool(Tool({"ports"}), kRun);
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "");
    const std::string note
        = "tkr740: the port directory " + m_ports + " is ignored: others may write to it (chmod 700 " + m_ports + ")";
    ASSERT_FALSE(Lines(r.err).empty()) << r.err;
    EXPECT_EQ(Lines(r.err)[0], note);
    // A second "ignored" after the first would mean the note was repeated.
    EXPECT_EQ(r.err.find("ignored", r.err.find("ignored") + 1), std::string::npos) << "said once: " << r.err;
    chmod(m_ports.c_str(), 0700);
}

TEST_F(Cli, ScanPassesOverASilentPortAndAnotherProduct)
{
    // A silent port is reported on stderr as "not found device!", and a reader with another name
    // is skipped without a word. Only the matching reader appears on stdout.
    Sim(1, {"--silent"});
    Sim(2, {"--name", "ACME-99"});
    Proc& reader = Sim(3);

    RunResult r = RunTool(Tool({"scan"}), kRun);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "COM3 TKR740-02\n");
    EXPECT_NE(r.err.find("error: COM1 not found device!\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("COM2"), std::string::npos) << "another product is passed over silently: " << r.err;

    // The default port is tried first: nothing else is asked.
    r = RunTool(Tool({"--json", "scan", "com3"}), kRun);
    ASSERT_EQ(r.rc, 0) << r.err;
    // Empty stderr shows the silent COM1 was never probed once COM3 answered.
    EXPECT_EQ(r.err, "");
    Json j = ParseLine(r.out.substr(0, r.out.find('\n')));
    EXPECT_EQ(j["event"], "scan");
    EXPECT_EQ(j["port"], "COM3");
    EXPECT_EQ(j["module"], "TKR740-02");

    // Only the real reader quits; the other two emulators still run, and neither counts as a
    // reader, so the scan finds none.
    reader.Send("quit\n");
    ASSERT_EQ(reader.Wait(kEvent), 0);
    r = RunTool(Tool({"scan"}), kRun);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("error: no reader found\n"), std::string::npos) << r.err;
}

TEST_F(Cli, ReaderCommands)
{
    Proc& sim = Sim(4);
    sim.Send("present 0123456789\n");
    // Waiting for the emulator's log keeps the read from racing the card's arrival.
    ASSERT_TRUE(sim.WaitLine(Proc::Err, "card 0123456789", kEvent));

    RunResult r = RunTool(Tool({"read"}), kRun);
    EXPECT_EQ(r.rc, 0) << r.err;
    // With no --port the tool scans for the reader and prints the card with its leading '*'.
    EXPECT_EQ(r.out, "*0123456789\n");

    r = RunTool(Tool({"--json", "--port", "COM4", "read"}), kRun);
    EXPECT_EQ(r.rc, 0) << r.err;
    Json j = ParseLine(r.out.substr(0, r.out.find('\n')));
    EXPECT_EQ(j["event"], "card");
    EXPECT_EQ(j["port"], "COM4");
    EXPECT_EQ(j["card"], "*0123456789");

    r = RunTool(Tool({"--port", "COM4", "info"}), kRun);
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "module: TKR740-02\nversion: V1.0R12 2026-12\n");

    for (const char* cmd : {"alarm", "beep"}) {
        r = RunTool(Tool({"--port", "COM4", cmd}), kRun);
        EXPECT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(r.out, "");
        // These commands print nothing, so the emulator's log is the proof that they arrived.
        EXPECT_TRUE(sim.WaitLine(Proc::Err, std::string("tkr740-sim: ") + cmd, kEvent)) << cmd;
    }

    sim.Send("remove\n");
    ASSERT_TRUE(sim.WaitLine(Proc::Err, "card removed", kEvent));
    r = RunTool(Tool({"--port", "COM4", "read"}), kRun);
    // A reader with no card is a "not found" outcome, exit 1, not a system failure.
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("no card"), std::string::npos) << r.err;
}

TEST_F(Cli, SendFramesWithChecksums)
{
    Sim(2, {"--expect-checksum", "--reply-checksum"});

    RunResult r = RunTool(Tool({"--port", "COM2", "send", "--tx-checksum", "--rx-checksum", "HELLO"}), kRun);
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "HELLO\n");

    // "--" lets a command that starts with '-' and contains quotes be sent; JSON gives it back
    // intact both ways.
    r = RunTool(Tool({"--json", "send", "--tx-checksum", "--rx-checksum", "--", "-x \"q\""}), kRun);
    EXPECT_EQ(r.rc, 0) << r.err;
    Json j = ParseLine(r.out.substr(0, r.out.find('\n')));
    EXPECT_EQ(j["event"], "send");
    EXPECT_EQ(j["command"], "-x \"q\"");
    EXPECT_EQ(j["reply"], "-x \"q\"");

    // Without its checksum the reader refuses the frame (NAK alone): no reply line.
    r = RunTool(Tool({"--port", "COM2", "send", "--timeout", "200", "--rx-checksum", "HELLO"}), kRun);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("error: no reply from COM2"), std::string::npos) << r.err;

    // Not waiting is not a failure.
    r = RunTool(Tool({"--port", "COM2", "send", "--timeout", "0", "--tx-checksum", "HELLO"}), kRun);
    // --timeout 0 sends without reading any reply, so nothing is printed.
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST_F(Cli, SendRefusesRepliesThatFailTheirChecksum)
{
    Sim(2, {"--bad-checksum"});
    // With --rx-checksum a reply whose checksum is wrong is dropped, and the run ends as "no
    // reply", exit 1.
    RunResult r = RunTool(Tool({"--port", "COM2", "send", "--rx-checksum", "--timeout", "300", "HI"}), kRun);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("failed their checksum"), std::string::npos) << r.err;
}

TEST_F(Cli, AReaderUnpluggedUnderACommandIsASystemFailure)
{
    Proc& sim = Sim(2, {"--silent"});
    // Started as a `Proc`, not through `RunTool`, so the test can unplug the line while the
    // command is still waiting.
    Proc send(Tool({"--port", "COM2", "send", "--timeout", "2000", "HELLO"}));
    ASSERT_TRUE(sim.WaitLine(Proc::Err, "frame \"HELLO\"", kEvent)) << sim.Text(Proc::Err);
    sim.Send("unplug\n");
    EXPECT_EQ(send.Wait(kRun), 3);
    EXPECT_EQ(send.Text(Proc::Out), "");
    EXPECT_EQ(Lines(send.Text(Proc::Err)).size(), 1u) << send.Text(Proc::Err);
    // Exit 3 with exactly one stderr line, which starts with the port name.
    EXPECT_EQ(send.Text(Proc::Err).rfind("error: COM2: ", 0), 0u) << send.Text(Proc::Err);
}

TEST_F(Cli, AReaderGoneDuringReadOrInfoEndsWithTheSystemsReason)
{
    // Each command is paired with the frame text the emulator logs when that command's query
    // arrives.
    const std::pair<const char*, const char*> cases[] = {{"read", "R"}, {"info", "N"}};
    for (const auto& [cmd, query] : cases) {
        SCOPED_TRACE(cmd);
        Proc& sim = Sim(2, {"--silent"});
        Proc tool(Tool({"--port", "COM2", cmd}));
        ASSERT_TRUE(sim.WaitLine(Proc::Err, std::string("tkr740-sim: ") + query, kEvent)) << sim.Text(Proc::Err);
        sim.Send("unplug\n");
        EXPECT_EQ(tool.Wait(kRun), 3) << tool.Text(Proc::Err);
        EXPECT_EQ(tool.Text(Proc::Out), "");
        EXPECT_EQ(Lines(tool.Text(Proc::Err)).size(), 1u) << tool.Text(Proc::Err);
        EXPECT_EQ(tool.Text(Proc::Err).rfind("error: COM2: the device went away: ", 0), 0u) << tool.Text(Proc::Err);
        sim.Send("quit\n");
        sim.Wait(kEvent);
        // Drops the finished emulator before the next iteration links a new one as COM2.
        m_sims.clear();
    }
}

TEST_F(Cli, WatchEndsQuietlyWhenItsReaderGoesAway)
{
    Proc& sim = Sim(2);
    // `"$@"` runs the tool with the arguments after "bash", which becomes $0. head exits after one
    // line, and `PIPESTATUS[0]` reports the tool's own exit status on stderr.
    std::vector<std::string> argv{"/bin/bash", "-c", R"("$@" | head -n 1; echo "status ${PIPESTATUS[0]}" >&2)", "bash"};
    for (const std::string& a : Tool({"--port", "COM2", "watch"}))
        argv.push_back(a);
    Proc pipeline(argv);
    ASSERT_TRUE(pipeline.WaitLine(Proc::Out, " open COM2", kRun)) << pipeline.Text(Proc::Err);
    // The open line has already satisfied head, so the tool's next write meets a closed pipe. The
    // second key, sent later, makes sure such a write happens after head has gone.
    sim.Send("key\n");
    std::this_thread::sleep_for(300ms);
    sim.Send("key\n");
    // The pipeline's status is that of the echo, so 0; the tool's status is checked through
    // stderr.
    EXPECT_EQ(pipeline.Wait(kRun), 0);
    // Ended as a pipe's writer ends, with nothing said.
    EXPECT_EQ(pipeline.Text(Proc::Err), "status " + std::to_string(128 + SIGPIPE) + "\n");
    EXPECT_EQ(Lines(pipeline.Text(Proc::Out)).size(), 1u);
}

TEST_F(Cli, WatchTakesUpAPluggedReaderAndReportsItsEventsInOrder)
{
    // Without --port, watch waits for any reader to appear.
    Proc watch(Tool({"watch"}));
    ASSERT_TRUE(watch.WaitLine(Proc::Err, "waiting", kRun)) << watch.Text(Proc::Err);

    Proc& sim = Sim(7);
    // The `ClockStamp` shape followed by a space, anchored at the start of the line.
    const std::string stamp = R"(^\d\d:\d\d:\d\d\.\d\d\d )";
    auto line = watch.WaitLine(Proc::Out, "port COM7", kInsert);
    ASSERT_TRUE(line) << watch.Text(Proc::Out) << watch.Text(Proc::Err);
    EXPECT_TRUE(std::regex_search(*line, std::regex(stamp + "port COM7 Insert$"))) << *line;

    sim.Send("present 1234ABCD\nkey\nremove\n");
    // Lines passed over are taken: each wait below finds its line only after the one before.
    line = watch.WaitLine(Proc::Out, " card", kEvent);
    ASSERT_TRUE(line) << watch.Text(Proc::Out);
    EXPECT_TRUE(std::regex_search(*line, std::regex(stamp + R"(card \*1234ABCD$)"))) << *line;
    line = watch.WaitLine(Proc::Out, " key", kEvent);
    ASSERT_TRUE(line) << watch.Text(Proc::Out);
    EXPECT_TRUE(std::regex_search(*line, std::regex(stamp + "key$"))) << *line;
    line = watch.WaitLine(Proc::Out, " card-removed", kEvent);
    ASSERT_TRUE(line) << watch.Text(Proc::Out);
    EXPECT_TRUE(std::regex_search(*line, std::regex(stamp + "card-removed$"))) << *line;

    sim.Send("unplug\n");
    // Unplugging is reported as Remove, and watch keeps running until the signal.
    line = watch.WaitLine(Proc::Out, "port COM7", kEvent);
    ASSERT_TRUE(line) << watch.Text(Proc::Out);
    EXPECT_TRUE(std::regex_search(*line, std::regex(stamp + "port COM7 Remove$"))) << *line;

    watch.Signal(SIGINT);
    EXPECT_EQ(watch.Wait(kEvent), 0) << watch.Text(Proc::Err);
    for (const auto& l : Lines(watch.Text(Proc::Out)))
        EXPECT_TRUE(std::regex_search(l, std::regex(stamp))) << l;
}

TEST_F(Cli, JsonWatchLinesParseBackAndSigtermReleasesThePort)
{
    Proc& sim = Sim(2);
    Proc watch(Tool({"--json", "--port", "COM2", "watch"}));
    ASSERT_TRUE(watch.WaitLine(Proc::Out, "\"open\"", kRun)) << watch.Text(Proc::Err);

    // Another program is refused the port while the watch holds it.
    RunResult r = RunTool(Tool({"--port", "COM2", "info"}), kRun);
    EXPECT_EQ(r.rc, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("error: COM2 could not be opened: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("in use by another program"), std::string::npos) << r.err;
    // A scan reports it with the reason and goes on; finding nothing else,
    // it ends as a system failure that names the refusal last.
    r = RunTool(Tool({"read"}), kRun);
    EXPECT_EQ(r.rc, 3);
    EXPECT_NE(r.err.find("error: COM2 already open! ("), std::string::npos) << r.err;
    ASSERT_FALSE(Lines(r.err).empty());
    EXPECT_EQ(Lines(r.err).back().rfind("error: no reader found; refused: COM2: ", 0), 0u) << r.err;
    EXPECT_NE(Lines(r.err).back().find("in use by another program"), std::string::npos) << r.err;

    sim.Send("present 0000DEADBEEF00\nkey\nremove\n");
    ASSERT_TRUE(watch.WaitLine(Proc::Out, "card-removed", kEvent)) << watch.Text(Proc::Out);
    watch.Signal(SIGTERM);
    ASSERT_EQ(watch.Wait(kEvent), 0) << watch.Text(Proc::Err);

    std::vector<std::string> events;
    for (const auto& l : Lines(watch.Text(Proc::Out))) {
        Json j = ParseLine(l);
        // The `IsoStamp` shape: date, time with milliseconds, and a ±hh:mm offset.
        EXPECT_TRUE(std::regex_match(j["time"], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)")))
            << l;
        events.push_back(j["event"]);
        if (j["event"] == "open") {
            EXPECT_EQ(j["port"], "COM2");
            EXPECT_EQ(j["module"], "TKR740-02");
        }
        if (j["event"] == "card") {
            EXPECT_EQ(j["card"], "*0000DEADBEEF00");
        }
    }
    // Exactly these four events in this order, so SIGTERM added no line of its own.
    EXPECT_EQ(events, (std::vector<std::string>{"open", "card", "key", "card-removed"}));

    // The port was closed and its lock released.
    r = RunTool(Tool({"--port", "COM2", "info"}), kRun);
    EXPECT_EQ(r.rc, 0) << r.err;
}

TEST_F(Cli, ExitCodes)
{
    // No emulator runs in this test, so every port lookup finds nothing.
    RunResult r = RunTool(Tool({"read"}), kRun);
    EXPECT_EQ(r.rc, 1) << "no reader";
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: no reader found\n");

    r = RunTool(Tool({"ports"}), kRun);
    EXPECT_EQ(r.rc, 0) << "an empty list is still a list";
    EXPECT_EQ(r.out, "");

    r = RunTool(Tool({"--port", "COM9", "read"}), kRun);
    EXPECT_EQ(r.rc, 3) << "a port that is not there";
    EXPECT_NE(r.err.find("error: COM9 could not be opened: "), std::string::npos) << r.err;

    // Run without the fixture's options. --rx-checksum is refused for read, and an empty argv
    // counts as bad usage.
    const std::vector<std::vector<std::string>> badUsage
        = {{"bogus"}, {"send"}, {"read", "--rx-checksum"}, {"--port", "COM0", "read"}, {"--json=1", "ports"}, {}};
    for (const auto& args : badUsage) {
        std::vector<std::string> argv{TKR740_CLI_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        r = RunTool(argv, kRun);
        EXPECT_EQ(r.rc, 2) << r.err;
        EXPECT_EQ(r.out, "");
        // Each usage error prints one line pointing to --help, exit 2, and nothing on stdout.
        EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
        EXPECT_NE(r.err.find("see tkr740 --help"), std::string::npos) << r.err;
    }

    // --help after a command exits 0 and prints that command's usage first.
    r = RunTool({TKR740_CLI_PATH, "watch", "--help"}, kRun);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out.rfind("Usage: tkr740 [OPTIONS] watch", 0), 0u) << r.out;
    r = RunTool({TKR740_CLI_PATH, "--version"}, kRun);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "tkr740 " TKR740_PROJECT_VERSION "\n");
}

} // namespace
