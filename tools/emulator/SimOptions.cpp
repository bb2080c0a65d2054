// SPDX-License-Identifier: MIT
#include "tools/emulator/SimOptions.h"

#include <charconv>
#include <string_view>

#include "platform/PortName.h"
#include "platform/linux/PortsDir.h"
#include "tools/emulator/PortLink.h"

#ifndef TKR740_VERSION
#error "TKR740_VERSION must be defined by the build"
#endif

namespace tkr740::emulator {
namespace {

// Returned as is by SimHelpText; the parser below does not read it.
constexpr const char* kUsage = R"(Usage: tkr740-sim [OPTIONS]
Serves an emulated TKR740 card reader on a pseudo-terminal. The first line on
standard output is the device path of the line (e.g. /dev/pts/5); with --link
the second line is the path of the link. After a "plug" command both are
printed again for the new line.

Options:
  --link [COMn]        link the line into the port directory as COMn, or as the
                       first free COM number from --first on (free: no entry
                       COM<n> of any case in the directory); removed on exit
  --ports-dir DIR      port directory (default: $XDG_RUNTIME_DIR/tkr740/ports,
                       else /tmp/tkr740-<uid>/ports); created with mode 0700
  --first N            first COM number tried by --link (1..255, default 1;
                       the control's scan reaches COM1..COM16)
  --name TEXT          module name (default "TKR740-02"; e.g. ACME-99 to play
                       another product)
  --reader-version TEXT
                       the reader's version text (default "V1.0R12 2026-12")
  --stx                send an STX before every line
  --expect-checksum    framed commands carry a checksum (low digit first):
                       verify and strip it; a bad one is answered with NAK
  --reply-checksum     replies to framed commands end with a checksum
  --all-checksum       every line ends with a checksum (card lines too)
  --silent             answer no command (unsolicited reports still go out)
  --slow MS            send one byte every MS milliseconds (1..60000)
  --endless            answer a query with data that never ends a line
  --bad-checksum       reply checksums are wrong (implies --reply-checksum)
  --delay MS           delay before a reply (0..10000, default 2)
  --seed N             seed of the random scrambling (reproducible lines)
  --demo               present a card every few seconds, remove it, and press
                       the key now and then; each step is told on standard error
  --exit-on-eof        quit when standard input ends (default: keep serving
                       until "quit", SIGINT, SIGTERM or SIGHUP)
  -v, --verbose        log on standard error, time-stamped, what the reader
                       receives, what it does, and what it sends and when
  -h, --help           this text
  --version            the program's version

Replies: "N" module name, "V" version, "R" the present card's scrambled data
(nothing without a card), each with CR LF; "A" and "B" answer nothing. A
framed command (STX text CR) is answered with its text echoed as a line.
Output is paced at the line's rate (10 bits a byte, as set by the program
that opened the line; 9600 until then).

Commands on standard input, one a line:
  present CARD   put a card on the reader (8, 10 or 14 hex digits) and report it
  remove         take the card off (ESC)
  key            press the hot key (BEL)
  unplug         remove the link and hang up the line
  plug           a new line (and link) after unplug
  quit           exit
Exit status: 0 after quit or a signal, 1 when the line or link cannot be set
up, 2 on bad usage.
)";

// Thrown inside the parser only; becomes SimArgs::szError.
struct BadUsage {
    // The message that ParseSimArgs stores in szError.
    std::string text;
};

// The whole text must be one number within lo..hi: from_chars must take every character. So "12ms"
// fails on the leftover text, and "+5" fails because from_chars takes no plus sign. "-1" fails for
// unsigned types, and a value too large fails with result_out_of_range. Example: --slow 0 gives
// "--slow: expected a number from 1 to 60000, got "0"".
template <class T> T ParseNumber(std::string_view opt, std::string_view text, T lo, T hi)
{
    T v{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v < lo || v > hi)
        throw BadUsage{std::string(opt) + ": expected a number from " + std::to_string(lo) + " to " + std::to_string(hi)
            + ", got \"" + std::string(text) + "\""};
    return v;
}

// Rejects bytes below 0x20 and DEL anywhere in the text. Bytes from 0x80 up pass, because the test
// compares them as unsigned.
std::string CheckText(std::string_view opt, std::string_view text)
{
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            throw BadUsage{std::string(opt) + ": control characters are not allowed"};
    return std::string(text);
}

} // namespace

SimArgs ParseSimArgs(const std::vector<std::string>& args)
{
    SimArgs r;
    SimOptions& o = r.opt;
    try {
        // value() and --link may take the next argument too, by advancing i.
        for (std::size_t i = 0; i < args.size(); ++i) {
            std::string opt = args[i];
            std::optional<std::string> inlineValue;
            // Only options starting with "--" are split, at their first '=': "--name=A=B" gives
            // name "A=B". "-v=x" is not split and ends as an unknown option.
            if (opt.rfind("--", 0) == 0) {
                if (auto eq = opt.find('='); eq != std::string::npos) {
                    inlineValue = opt.substr(eq + 1);
                    opt.resize(eq);
                }
            }
            // Takes the next argument even if it starts with '-', so "--name --stx" sets the
            // module name to "--stx".
            auto value = [&]() -> std::string {
                if (inlineValue)
                    return *inlineValue;
                if (i + 1 >= args.size())
                    throw BadUsage{opt + " needs a value"};
                return args[++i];
            };
            // A flag given a value, such as "--stx=1", is refused rather than read as true or
            // false.
            auto flag = [&](bool& b) {
                if (inlineValue)
                    throw BadUsage{opt + " takes no value"};
                b = true;
            };
            // Help and version return at once, so the arguments after them are not checked, bad
            // ones included.
            if (opt == "-h" || opt == "--help") {
                r.bHelp = true;
                return r;
            } else if (opt == "--version") {
                // The reader's version text had this name once: say where it went.
                if (inlineValue || (i + 1 < args.size() && args[i + 1].rfind('-', 0) != 0))
                    throw BadUsage{"--version takes no value (the reader's version text is --reader-version TEXT)"};
                r.bVersion = true;
                return r;
            } else if (opt == "--link") {
                o.bLink = true;
                std::optional<std::string> name = inlineValue;
                // The next argument is taken as the number only when ComNumber accepts it, so
                // "--link --stx" links to the first free number. An inline value that ComNumber
                // rejects is an error.
                if (!name && i + 1 < args.size() && ComNumber(args[i + 1]) != 0)
                    name = args[++i];
                if (name) {
                    o.nLinkNumber = ComNumber(*name);
                    if (o.nLinkNumber == 0)
                        throw BadUsage{"--link: expected COM1 to COM255, got \"" + *name + "\""};
                }
            } else if (opt == "--ports-dir") {
                o.szPortsDir = value();
                if (o.szPortsDir.empty())
                    throw BadUsage{"--ports-dir: empty directory name"};
            } else if (opt == "--first") {
                o.nFirst = ParseNumber<int>(opt, value(), 1, 255);
            } else if (opt == "--name") {
                o.reader.szModuleName = CheckText(opt, value());
            } else if (opt == "--reader-version") {
                o.reader.szVersion = CheckText(opt, value());
            } else if (opt == "--stx") {
                flag(o.reader.bStx);
            } else if (opt == "--expect-checksum") {
                flag(o.reader.bExpectTxChkSum);
            } else if (opt == "--reply-checksum" || opt == "--all-checksum") {
                bool b = false;
                flag(b);
                // --all-checksum always sets All, and --reply-checksum raises only None to Framed.
                // Either order of the two therefore ends in All.
                if (opt == "--all-checksum")
                    o.reader.eReplyChkSum = ReplyChecksum::All;
                else if (o.reader.eReplyChkSum == ReplyChecksum::None)
                    o.reader.eReplyChkSum = ReplyChecksum::Framed;
            } else if (opt == "--silent") {
                flag(o.reader.bSilent);
            } else if (opt == "--slow") {
                o.reader.lSlowByteMs = ParseNumber<uint32_t>(opt, value(), 1, 60000);
            } else if (opt == "--endless") {
                flag(o.reader.bEndless);
            } else if (opt == "--bad-checksum") {
                flag(o.reader.bBadChkSum);
            } else if (opt == "--delay") {
                o.lDelayMs = ParseNumber<uint32_t>(opt, value(), 0, 10000);
            } else if (opt == "--seed") {
                // The full 64-bit range is accepted, 0 included, and any value set here makes the
                // scrambling and the demo repeatable.
                o.seed = ParseNumber<uint64_t>(opt, value(), 0, UINT64_MAX);
            } else if (opt == "--demo") {
                flag(o.bDemo);
            } else if (opt == "--exit-on-eof") {
                flag(o.bExitOnEof);
            } else if (opt == "-v" || opt == "--verbose") {
                flag(o.bVerbose);
            } else if (!opt.empty() && opt[0] == '-') {
                // Any other argument starting with '-' is unknown, a lone "-" included. Everything
                // else, even an empty string, is an unexpected argument.
                throw BadUsage{"unknown option " + opt};
            } else {
                throw BadUsage{"unexpected argument \"" + opt + "\""};
            }
        }
    } catch (const BadUsage& e) {
        // On an error the result still holds the options parsed so far, next to the message.
        r.szError = e.text;
        return r;
    }
    // The default directory is filled in only after a successful parse. An explicit empty
    // directory was refused earlier, so an empty value here means none was given.
    if (o.szPortsDir.empty())
        o.szPortsDir = linux_platform::DefaultPortsDir();
    return r;
}

std::string SimHelpText()
{
    return kUsage;
}

std::string SimVersionText()
{
    // TKR740_VERSION comes from the build, and the #error above stops the build without it.
    return std::string("tkr740-sim ") + TKR740_VERSION + "\n";
}

} // namespace tkr740::emulator
