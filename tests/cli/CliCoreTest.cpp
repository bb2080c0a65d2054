// SPDX-License-Identifier: MIT
// The tool's parsing and text rules, where the end-to-end runs cannot reach
// every byte and every malformed command line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CliArgs.h"
#include "CliText.h"

using namespace tkr740::cli;

namespace {

// Checks the tool's pure text and argument rules directly: how `JsonString` and `PrintableText`
// escape bytes for each `TextKind`, how `ParsePortArg` reads a port, the shape of `ClockStamp` and
// `IsoStamp`, and what `ParseCommandLine`, `HelpText` and `VersionText` produce. Most tests build
// a table of cases and then loop over it with one expectation per function. Each case carries its
// own expected output, so a failure names the exact input that went wrong.
struct TextCase {
    const char* name;
    std::string in;
    TextKind kind;
    std::string json; // without the quotes
    // The expected terminal form: no quotes, with controls and refused bytes written as lowercase
    // \xNN.
    std::string printable;
};

TEST(CliText, EscapesForJsonAndTerminal)
{
    const std::vector<TextCase> cases = {
        {"plain", "*1234ABCD", TextKind::Reader, "*1234ABCD", "*1234ABCD"},
        {"quote and backslash", "a\"b\\c", TextKind::Reader, "a\\\"b\\\\c", "a\"b\\c"},
        {"C0 controls", std::string("\r\n\t\x01\x1b", 5), TextKind::Reader, "\\r\\n\\t\\u0001\\u001b",
            "\\x0d\\x0a\\x09\\x01\\x1b"},
        {"NUL inside", std::string("a\0b", 3), TextKind::Reader, "a\\u0000b", "a\\x00b"},
        {"DEL", "\x7f", TextKind::Reader, "\\u007f", "\\x7f"},
        {"reader high bytes are Latin-1", "\xe9\xff", TextKind::Reader, "\\u00e9\\u00ff", "\xc3\xa9\xc3\xbf"},
        {"reader C1 (CSI) never reaches a terminal",
            "\x9b"
            "2J",
            TextKind::Reader, "\\u009b2J", "\\x9b2J"},
        {"reader bytes that look like UTF-8 stay bytes", "\xc3\xa9", TextKind::Reader, "\\u00c3\\u00a9",
            "\xc3\x83\xc2\xa9"},
        {"system UTF-8 kept", "/dev/serial/caf\xc3\xa9", TextKind::System, "/dev/serial/caf\xc3\xa9",
            "/dev/serial/caf\xc3\xa9"},
        {"system stray bytes", "a\xff\xc3", TextKind::System, "a\\u00ff\\u00c3", "a\\xff\\xc3"},
        {"system overlong and surrogate refused", "\xc0\xaf\xed\xa0\x80", TextKind::System,
            "\\u00c0\\u00af\\u00ed\\u00a0\\u0080", "\\xc0\\xaf\\xed\\xa0\\x80"},
        {"system C1 in UTF-8", "\xc2\x9b", TextKind::System, "\\u009b", "\\xc2\\x9b"},
        {"system 4-byte", "\xf0\x9f\x92\xb3", TextKind::System, "\xf0\x9f\x92\xb3", "\xf0\x9f\x92\xb3"},
        {"system truncated sequence at end", "x\xe2\x82", TextKind::System, "x\\u00e2\\u0082", "x\\xe2\\x82"},
    };
    for (const auto& c : cases) {
        // Tags every failure inside this iteration with the case name.
        SCOPED_TRACE(c.name);
        // `JsonString` returns the value already quoted, so the expected text is wrapped here.
        EXPECT_EQ(JsonString(c.in, c.kind), "\"" + c.json + "\"");
        EXPECT_EQ(PrintableText(c.in, c.kind), c.printable);
    }
}

TEST(CliText, PortArguments)
{
    // Accepted: an optional COM prefix in any case, then a decimal number from 0 to 255 with no
    // leading zero, sign, exponent or space. Everything refused yields 0, the same as "COM0", so 0
    // also means "not a port".
    const std::vector<std::pair<std::string, int>> cases = {
        {"COM7", 7},
        {"com7", 7},
        {"Com12", 12},
        {"7", 7},
        {"255", 255},
        {"COM255", 255},
        {"COM0", 0},
        {"0", 0},
        {"256", 0},
        {"COM", 0},
        {"", 0},
        {"COM7x", 0},
        {"-3", 0},
        {"COM-3", 0},
        {"1e2", 0},
        {"COM0007", 0},
        {"COM007", 0},
        {"07", 0},
        {"/dev/pts/0", 0},
        {" 7", 0},
    };
    for (const auto& [text, port] : cases)
        EXPECT_EQ(ParsePortArg(text), port) << text;
}

TEST(CliText, StampsHaveMillisecondsAndOffset)
{
    // 1700000000123 ms since the epoch, so the fractional part must read .123 whatever the local
    // zone.
    const auto t = WallClock::time_point(std::chrono::milliseconds(1700000000123));
    const std::string clock = ClockStamp(t);
    // HH:MM:SS.mmm is 12 characters, which puts ".123" at offset 8.
    ASSERT_EQ(clock.size(), 12u);
    EXPECT_EQ(clock.substr(8), ".123");
    const std::string iso = IsoStamp(t);
    // 29 = 19 for the date, T and seconds, plus 4 for .mmm, plus 6 for a ±hh:mm offset whose sign
    // sits at index 23. Offset 11 holds the same local time as `ClockStamp`.
    ASSERT_EQ(iso.size(), 29u) << iso;
    EXPECT_EQ(iso.substr(19, 4), ".123");
    EXPECT_TRUE(iso[23] == '+' || iso[23] == '-');
    EXPECT_EQ(iso.substr(11, 12), clock);
}

struct ArgCase {
    std::vector<std::string> argv;
    std::string errorPart; // empty: must parse
};

TEST(CliArgs, BadUsageIsRefusedWithAReason)
{
    // Options before the command are only the global ones, so --timeout there is unknown, while
    // read refuses it as a send option. 99999999999 is refused rather than wrapped to fit.
    const std::vector<ArgCase> cases = {
        {{}, "no command"},
        {{"frobnicate"}, "unknown command 'frobnicate'"},
        {{"--bogus", "ports"}, "unknown option '--bogus'"},
        {{"read", "--timeout", "5"}, "unknown option '--timeout' for read"},
        {{"--timeout=5", "send", "X"}, "unknown option '--timeout'"},
        {{"--port"}, "--port wants a value"},
        {{"--port", "COM0", "read"}, "--port wants COMn"},
        {{"--port", "ttyS0", "read"}, "--port wants COMn"},
        {{"--json=yes", "ports"}, "takes no value"},
        {{"send"}, "missing operand"},
        {{"send", ""}, "empty"},
        {{"send", "A", "B"}, "unexpected operand 'B'"},
        {{"read", "extra"}, "unexpected operand 'extra'"},
        {{"send", "--timeout", "-1", "X"}, "--timeout wants milliseconds"},
        {{"send", "--timeout", "12ms", "X"}, "--timeout wants milliseconds"},
        {{"send", "--timeout", "99999999999", "X"}, "--timeout wants milliseconds"},
        {{"send", "--timeout"}, "--timeout wants a value"},
        {{"--ports-dir=", "ports"}, "--ports-dir wants a directory"},
    };
    for (const auto& c : cases) {
        const ParseResult r = ParseCommandLine(c.argv);
        std::string joined;
        for (const auto& a : c.argv)
            joined += a + " ";
        // Only a fragment of the message is checked; the joined argv identifies the failing case.
        EXPECT_NE(r.error.find(c.errorPart), std::string::npos) << joined << "-> '" << r.error << "'";
        // Each error must fit on one line; the end-to-end runs count exactly one line on stderr
        // for bad usage.
        EXPECT_EQ(r.error.find('\n'), std::string::npos);
    }
}

TEST(CliArgs, OptionsAnywhereAndSendOptions)
{
    // Options may come before or after the command and its operand, in both --name=value and
    // --name value forms, with COMn in any case.
    ParseResult r = ParseCommandLine({"send", "--port=com3", "--timeout", "0", "--tx-checksum", "--rx-checksum",
        "--json", "--ports-dir", "/tmp/p", "--no-system-ports", "AB"});
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.inv.command, Command::Send);
    EXPECT_EQ(r.inv.port, 3);
    EXPECT_EQ(r.inv.timeoutMs, 0);
    EXPECT_TRUE(r.inv.txChecksum && r.inv.rxChecksum && r.inv.json && r.inv.noSystemPorts);
    EXPECT_EQ(r.inv.portsDir, "/tmp/p");
    EXPECT_EQ(r.inv.args, std::vector<std::string>{"AB"});

    // After "--" a text that looks like an option is the command text.
    r = ParseCommandLine({"send", "--", "--json"});
    ASSERT_EQ(r.error, "");
    EXPECT_FALSE(r.inv.json);
    EXPECT_EQ(r.inv.args, std::vector<std::string>{"--json"});

    r = ParseCommandLine({"scan", "com4"});
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.inv.args, std::vector<std::string>{"com4"});
    // When scan gets no --timeout, it gets 1000 ms; its operand is kept as typed, not parsed as a
    // port.
    EXPECT_EQ(r.inv.timeoutMs, 1000);

    // Help wins over missing operands, for the command it follows.
    r = ParseCommandLine({"send", "--help"});
    ASSERT_EQ(r.error, "");
    EXPECT_TRUE(r.inv.help);
    // Per-command help lists that command's own options.
    EXPECT_NE(HelpText(r.inv.command).find("--rx-checksum"), std::string::npos);
}

TEST(CliArgs, HelpNamesEveryCommand)
{
    // The general help shows each command on its own line, indented by two spaces.
    const std::string help = HelpText(Command::None);
    for (Command c : {Command::Ports, Command::Scan, Command::Info, Command::Read, Command::Alarm, Command::Beep,
             Command::Send, Command::Watch}) {
        EXPECT_NE(help.find(std::string("\n  ") + CommandName(c)), std::string::npos) << CommandName(c);
        // rfind with position 0 returns 0 only when the text starts with the usage line.
        EXPECT_EQ(HelpText(c).rfind(std::string("Usage: tkr740 [OPTIONS] ") + CommandName(c), 0), 0u);
    }
    // The version is a string literal from the build, joined at compile time.
    EXPECT_EQ(VersionText(), "tkr740 " TKR740_PROJECT_VERSION "\n");
}

} // namespace
