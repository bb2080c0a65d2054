// SPDX-License-Identifier: MIT
// tkr740-sim end to end over its pseudo-terminal, in real time with generous bounds.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include "control/link/Codec.h"
#include "tests/support/Proc.h"
#include "tests/support/ProcStats.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using tkr740::testsupport::Clock;
using tkr740::testsupport::Proc;
using tkr740::testsupport::ProcessCpuSeconds;
using tkr740::testsupport::TempDir;

// One run of the program with pipes on its standard streams.
class SimProcess {
public:
    explicit SimProcess(const std::vector<std::string>& args)
        : m_proc(WithProgram(args))
    {
    }

    // A line of standard output, or "" after the deadline.
    std::string ReadLine(std::chrono::milliseconds within = 5s)
    {
        // A missing line, after the deadline, becomes "".
        return m_proc.WaitLine(Proc::Out, "", within).value_or("");
    }
    std::string ReadErrLine(std::chrono::milliseconds within = 5s)
    {
        return m_proc.WaitLine(Proc::Err, "", within).value_or("");
    }

    void Tell(const std::string& line) { ASSERT_TRUE(m_proc.Send(line + "\n")); }
    void Signal(int sig) { m_proc.Signal(sig); }
    void CloseStdin() { m_proc.CloseInput(); }

    // Exit status, or -1 when it did not end within the time (and runs on).
    int Wait(std::chrono::milliseconds within = 5s) { return m_proc.Wait(within, false); }

    // User and system CPU time spent so far.
    double CpuSeconds() const { return ProcessCpuSeconds(m_proc.Pid()); }

private:
    static std::vector<std::string> WithProgram(std::vector<std::string> args)
    {
        args.insert(args.begin(), TKR740_SIM_PATH);
        return args;
    }

    Proc m_proc;
};

// The control's side of the line: the pty slave, raw.
class Port {
public:
    explicit Port(const std::string& path, speed_t speed = B9600)
    {
        m_fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        // If the open fails, m_fd stays -1 and IsOpen() reports it, so the tests can assert on it.
        if (m_fd < 0)
            return;
        termios t{};
        tcgetattr(m_fd, &t);
        // Raw mode turns off echo and line handling, so CR and LF arrive exactly as the program
        // sent them.
        cfmakeraw(&t);
        cfsetspeed(&t, speed);
        tcsetattr(m_fd, TCSANOW, &t);
    }
    ~Port()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    bool IsOpen() const { return m_fd >= 0; }
    // A short write fails the test; nothing is retried.
    void Write(const std::string& s) { ASSERT_EQ(write(m_fd, s.data(), s.size()), static_cast<ssize_t>(s.size())); }

    // Reads until want bytes came or the time is up.
    std::string Read(std::size_t want, std::chrono::milliseconds within = 5s)
    {
        std::string got;
        auto end = Clock::now() + within;
        while (got.size() < want) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0)
                break;
            pollfd p{m_fd, POLLIN, 0};
            // A poll that returns no data just loops, and the next pass recomputes the time left,
            // so the deadline still ends the wait.
            if (poll(&p, 1, static_cast<int>(left)) <= 0)
                continue;
            char c[256];
            // Reads are capped at the bytes still wanted, so nothing beyond them is taken from the
            // line.
            ssize_t n = read(m_fd, c, std::min(sizeof c, want - got.size()));
            // A read that returns zero or less means the other side hung up.
            if (n <= 0) {
                m_hungUp = true;
                break;
            }
            got.append(c, static_cast<std::size_t>(n));
        }
        return got;
    }
    bool HungUp() const { return m_hungUp; }

private:
    int m_fd = -1;
    bool m_hungUp = false;
};

// Always away from the user's real port directory.
std::vector<std::string> Args(const TempDir& dir, std::vector<std::string> more)
{
    // --ports-dir goes first, pointing the program at the temporary directory.
    more.insert(more.begin(), {"--ports-dir", dir / "ports"});
    return more;
}

TEST(SimProgram, AnswersCommandsAndStdinReportsOnItsLine)
{
    TempDir dir;
    SimProcess sim(Args(dir, {"--seed", "5"}));
    // The first line on standard output is the pty the program serves.
    std::string path = sim.ReadLine();
    ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;
    Port port(path);
    ASSERT_TRUE(port.IsOpen());

    port.Write("N");
    // 11 bytes: the 9-character name and CR LF.
    EXPECT_EQ(port.Read(11), "TKR740-02\r\n");
    port.Write("\x02"
               "AB\r");
    EXPECT_EQ(port.Read(4), "AB\r\n");

    sim.Tell("present 0A1B2C3D4E");
    // A 10-digit card gives 22 characters and CR LF.
    std::string line = port.Read(24);
    ASSERT_EQ(line.size(), 24u);
    EXPECT_EQ(line.substr(22), "\r\n");
    EXPECT_EQ(tkr740::codec::DecodeCardID(line.substr(0, 22), 0), "0A1B2C3D4E");

    sim.Tell("frobnicate");
    EXPECT_NE(sim.ReadErrLine().find("unknown command"), std::string::npos);
    sim.Tell("present 123"); // refused, reported, nothing sent
    EXPECT_NE(sim.ReadErrLine().find("hex digits"), std::string::npos);
    sim.Tell("key");
    sim.Tell("remove");
    // The key byte comes first, then the removal byte, in the order they were told.
    EXPECT_EQ(port.Read(2), "\x07\x1b");

    // The line survives the control closing and reopening it.
    {
        Port again(path);
        again.Write("V");
        EXPECT_EQ(again.Read(17), "V1.0R12 2026-12\r\n");
    }
    sim.Tell("quit");
    EXPECT_EQ(sim.Wait(), 0);
}

TEST(SimProgram, PacesOutputAtTheRateOfTheLine)
{
    TempDir dir;
    SimProcess sim(Args(dir, {}));
    Port port(sim.ReadLine(), B1200); // 17 bytes take 142 ms
    ASSERT_TRUE(port.IsOpen());
    auto t0 = Clock::now();
    port.Write("V");
    EXPECT_EQ(port.Read(17), "V1.0R12 2026-12\r\n");
    EXPECT_GE(Clock::now() - t0, 120ms);
}

TEST(SimProgram, LinksIntoThePortDirectoryAndUnlinksOnExit)
{
    TempDir dir;
    std::string ports = dir / "ports";
    {
        // A lower-case entry takes its number too.
        SimProcess first(Args(dir, {"--link"}));
        std::string path = first.ReadLine();
        // With --link, the second output line is the link. COM1 is the lowest free number in the
        // empty directory.
        EXPECT_EQ(first.ReadLine(), ports + "/COM1");
        EXPECT_EQ(fs::read_symlink(ports + "/COM1").string(), path);
        // The port directory is created for its owner only.
        EXPECT_EQ(fs::status(ports).permissions() & fs::perms::all, fs::perms::owner_all);
        std::ofstream(ports + "/com2").put('x');
        // A leading zero makes no port name: the port list ignores it, so it takes no number.
        std::ofstream(ports + "/COM03").put('x');

        SimProcess second(Args(dir, {"--link"}));
        second.ReadLine();
        // COM1 and com2 are taken and COM03 is not counted, so the lowest free number is 3.
        EXPECT_EQ(second.ReadLine(), ports + "/COM3");

        SimProcess fixed(Args(dir, {"--link", "COM9"}));
        fixed.ReadLine();
        EXPECT_EQ(fixed.ReadLine(), ports + "/COM9");
        SimProcess taken(Args(dir, {"--link=com9"}));
        // COM9 is already linked, and the lower-case name still clashes, so the start fails with
        // status 1.
        EXPECT_EQ(taken.Wait(), 1);

        // SIGTERM, SIGINT and "quit" each end the program with 0 and remove its link. Files the
        // program did not make stay.
        first.Signal(SIGTERM);
        EXPECT_EQ(first.Wait(), 0);
        second.Signal(SIGINT);
        EXPECT_EQ(second.Wait(), 0);
        fixed.Tell("quit");
        EXPECT_EQ(fixed.Wait(), 0);
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(ports + "/COM1")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(ports + "/COM3")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(ports + "/COM9")));
    EXPECT_TRUE(fs::exists(ports + "/com2"));
    EXPECT_TRUE(fs::exists(ports + "/COM03"));
}

TEST(SimProgram, UnplugHangsUpAndPlugServesANewLine)
{
    TempDir dir;
    std::string ports = dir / "ports";
    // --first 4 starts the numbering at 4.
    SimProcess sim(Args(dir, {"--link", "--first", "4"}));
    std::string path = sim.ReadLine();
    ASSERT_EQ(sim.ReadLine(), ports + "/COM4");
    Port port(path);
    ASSERT_TRUE(port.IsOpen());

    sim.Tell("unplug");
    // Nothing arrives within 3 s and the read sees the hang-up. The link goes with the line.
    EXPECT_EQ(port.Read(1, 3s), "");
    EXPECT_TRUE(port.HungUp());
    EXPECT_FALSE(fs::exists(fs::symlink_status(ports + "/COM4")));

    sim.Tell("plug");
    // Plugging back in serves a new pty under the same link name.
    std::string path2 = sim.ReadLine();
    ASSERT_EQ(sim.ReadLine(), ports + "/COM4");
    EXPECT_EQ(fs::read_symlink(ports + "/COM4").string(), path2);
    Port port2(path2);
    port2.Write("N");
    EXPECT_EQ(port2.Read(11), "TKR740-02\r\n");
}

TEST(SimProgram, EndlessDataDoesNotSpinWhenNobodyReads)
{
    TempDir dir;
    SimProcess sim(Args(dir, {"--endless"}));
    std::string path = sim.ReadLine();
    {
        Port port(path, B115200);
        port.Write("R");
        // At 115200 the stream soon fills 2000 bytes, none of them CR.
        std::string data = port.Read(2000);
        EXPECT_EQ(data.size(), 2000u);
        EXPECT_EQ(data.find('\r'), std::string::npos);
    } // the control closes the port; the stream fills the line and waits
    double cpu0 = sim.CpuSeconds();
    // Over 1.5 s of waiting, less than 0.3 s of CPU shows the stream waits instead of retrying in
    // a loop.
    usleep(1'500'000);
    EXPECT_LT(sim.CpuSeconds() - cpu0, 0.3);

    // Standard input at its end does not end the program either.
    sim.CloseStdin();
    usleep(300'000);
    // A zero wait returning -1 means the program is still running.
    EXPECT_EQ(sim.Wait(0ms), -1);
    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.Wait(), 0);
}

TEST(SimProgram, ExitOnEofEndsWithStandardInput)
{
    TempDir dir;
    SimProcess sim(Args(dir, {"--exit-on-eof"}));
    EXPECT_FALSE(sim.ReadLine().empty());
    sim.CloseStdin();
    EXPECT_EQ(sim.Wait(), 0);
}

TEST(SimProgram, BadUsageExitsWithTwoAndOneLine)
{
    // Each bad argument list must end with status 2 and exactly one line on standard error. A
    // second read that times out after 200 ms proves there is no more.
    for (std::vector<std::string> args :
        std::vector<std::vector<std::string>>{{"--bogus"}, {"stray"}, {"--slow"}, {"--slow", "fast"}, {"--slow", "0"},
            {"--first", "256"}, {"--link=COM0"}, {"--link=COM07"}, {"--seed", "-1"}, {"--delay", "1e3"},
            {"--name", "A\rB"}, {"--stx=yes"}, {"--version", "V2.0"}, {"--version=V2.0"}}) {
        SimProcess sim(args);
        std::string err = sim.ReadErrLine();
        EXPECT_EQ(sim.Wait(), 2) << args[0];
        EXPECT_EQ(err.rfind("tkr740-sim: ", 0), 0u) << args[0];
        EXPECT_EQ(sim.ReadErrLine(200ms), "") << args[0];
    }
    SimProcess help({"--help"});
    EXPECT_EQ(help.ReadLine().rfind("Usage: tkr740-sim", 0), 0u);
    EXPECT_EQ(help.Wait(), 0);
}

TEST(SimProgram, VersionIsTheProgramsAndTheReadersHasAnOptionOfItsOwn)
{
    SimProcess version({"--version"});
    EXPECT_EQ(version.ReadLine(), "tkr740-sim " TKR740_PROJECT_VERSION);
    EXPECT_EQ(version.Wait(), 0);

    TempDir dir;
    SimProcess sim(Args(dir, {"--reader-version", "V9.9 test"}));
    Port port(sim.ReadLine());
    ASSERT_TRUE(port.IsOpen());
    port.Write("V");
    // 11 bytes: "V9.9 test" and CR LF.
    EXPECT_EQ(port.Read(11), "V9.9 test\r\n");
}

// Every note on standard error starts with the local time of day.
std::string Note(SimProcess& sim, const std::string& part)
{
    // The stamp is hours, minutes, seconds and milliseconds.
    static const std::regex stamped(R"(^\d\d:\d\d:\d\d\.\d\d\d tkr740-sim: .+$)");
    // Notes are read until one contains the part, or until a read times out with "". Every line
    // passed on the way must be stamped, and it is consumed, so successive calls check the notes
    // come in order.
    for (std::string line = sim.ReadErrLine(); !line.empty(); line = sim.ReadErrLine()) {
        EXPECT_TRUE(std::regex_match(line, stamped)) << line;
        if (line.find(part) != std::string::npos)
            return line;
    }
    ADD_FAILURE() << "no note with " << part;
    return {};
}

TEST(SimProgram, VerboseTellsWhatCameInWhatWentOutAndWhen)
{
    TempDir dir;
    SimProcess sim(Args(dir, {"-v", "--delay", "20"}));
    Port port(sim.ReadLine());
    ASSERT_TRUE(port.IsOpen());
    port.Write("N");
    EXPECT_EQ(port.Read(11), "TKR740-02\r\n");
    // In the order they happened.
    Note(sim, R"(received "N")");
    // The 20 ms from --delay shows up in the queued note.
    Note(sim, R"(queued "TKR740-02\r\n", due in 20 ms)");
    Note(sim, "sent 11 bytes in ");

    sim.Tell("key");
    EXPECT_EQ(port.Read(1), "\x07");
    Note(sim, R"(queued "\x07")");
    Note(sim, "sent 1 byte in ");
}

TEST(SimProgram, DemoTellsWhatItDoes)
{
    TempDir dir;
    SimProcess sim(Args(dir, {"--demo"}));
    Port port(sim.ReadLine(), B115200);
    ASSERT_TRUE(port.IsOpen());

    // The card it names is the card on the line.
    const std::string told = Note(sim, "demo: presenting card ");
    // The card is the last word of the note.
    const std::string card = told.substr(told.rfind(' ') + 1);
    ASSERT_TRUE(card.size() == 8 || card.size() == 10 || card.size() == 14) << told;
    // The card line is 2 + 2n characters, then CR LF.
    const std::string line = port.Read(2 + 2 * card.size() + 2);
    EXPECT_EQ(tkr740::codec::DecodeCardID(line.substr(0, line.size() - 2), 0), card) << line;

    Note(sim, "demo: removing the card");
    EXPECT_EQ(port.Read(1), "\x1b");
}

} // namespace
