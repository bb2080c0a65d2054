// tkr740-sim: a TKR740 reader on a pseudo-terminal, in real time.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include "platform/linux/PortsDir.h"
#include "tools/emulator/PortLink.h"
#include "tools/emulator/PtyLine.h"
#include "tools/emulator/ReaderModel.h"

using namespace tkr740::emulator;

namespace {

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
  --version TEXT       version text (default "V1.0R12 2026-12")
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
                       the key now and then
  --exit-on-eof        quit when standard input ends (default: keep serving
                       until "quit", SIGINT, SIGTERM or SIGHUP)
  -v, --verbose        log what the reader does on standard error
  -h, --help           this text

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

volatile std::sig_atomic_t g_stop = 0;

void OnSignal(int)
{
    g_stop = 1;
}

[[noreturn]] void Usage(const std::string& msg)
{
    std::cerr << "tkr740-sim: " << msg << " (try --help)\n";
    std::exit(2);
}

template <class T> T ParseNumber(std::string_view opt, std::string_view text, T lo, T hi)
{
    T v{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v < lo || v > hi)
        Usage(std::string(opt) + ": expected a number from " + std::to_string(lo) + " to " + std::to_string(hi)
            + ", got \"" + std::string(text) + "\"");
    return v;
}

std::string CheckText(std::string_view opt, std::string_view text)
{
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            Usage(std::string(opt) + ": control characters are not allowed");
    return std::string(text);
}

struct Options {
    ReaderConfig reader;
    bool bLink = false;
    int nLinkNumber = 0; // 0: first free
    std::string szPortsDir;
    int nFirst = 1;
    uint32_t lDelayMs = 2;
    std::optional<uint64_t> seed;
    bool bDemo = false;
    bool bExitOnEof = false;
    bool bVerbose = false;
};

Options ParseArgs(int argc, char** argv)
{
    Options o;
    std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string opt = args[i];
        std::optional<std::string> inlineValue;
        if (opt.rfind("--", 0) == 0) {
            if (auto eq = opt.find('='); eq != std::string::npos) {
                inlineValue = opt.substr(eq + 1);
                opt.resize(eq);
            }
        }
        auto value = [&]() -> std::string {
            if (inlineValue)
                return *inlineValue;
            if (i + 1 >= args.size())
                Usage(opt + " needs a value");
            return args[++i];
        };
        auto flag = [&](bool& b) {
            if (inlineValue)
                Usage(opt + " takes no value");
            b = true;
        };
        if (opt == "-h" || opt == "--help") {
            std::cout << kUsage;
            std::exit(0);
        } else if (opt == "--link") {
            o.bLink = true;
            std::optional<std::string> name = inlineValue;
            if (!name && i + 1 < args.size() && ComNumberOfName(args[i + 1]) != 0)
                name = args[++i];
            if (name) {
                o.nLinkNumber = ComNumberOfName(*name);
                if (o.nLinkNumber == 0)
                    Usage("--link: expected COM1 to COM255, got \"" + *name + "\"");
            }
        } else if (opt == "--ports-dir") {
            o.szPortsDir = value();
            if (o.szPortsDir.empty())
                Usage("--ports-dir: empty directory name");
        } else if (opt == "--first") {
            o.nFirst = ParseNumber<int>(opt, value(), 1, 255);
        } else if (opt == "--name") {
            o.reader.szModuleName = CheckText(opt, value());
        } else if (opt == "--version") {
            o.reader.szVersion = CheckText(opt, value());
        } else if (opt == "--stx") {
            flag(o.reader.bStx);
        } else if (opt == "--expect-checksum") {
            flag(o.reader.bExpectTxChkSum);
        } else if (opt == "--reply-checksum" || opt == "--all-checksum") {
            bool b = false;
            flag(b);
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
            o.seed = ParseNumber<uint64_t>(opt, value(), 0, UINT64_MAX);
        } else if (opt == "--demo") {
            flag(o.bDemo);
        } else if (opt == "--exit-on-eof") {
            flag(o.bExitOnEof);
        } else if (opt == "-v" || opt == "--verbose") {
            flag(o.bVerbose);
        } else if (!opt.empty() && opt[0] == '-') {
            Usage("unknown option " + opt);
        } else {
            Usage("unexpected argument \"" + opt + "\"");
        }
    }
    if (o.szPortsDir.empty())
        o.szPortsDir = tkr740::linux_platform::DefaultPortsDir();
    return o;
}

using Clock = std::chrono::steady_clock;

constexpr int64_t kBatchUs = 4000;

int64_t NowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

class Emulator {
public:
    explicit Emulator(Options opt)
        : m_opt(std::move(opt))
        , m_model(m_opt.reader, m_opt.seed)
        , m_rng(m_opt.seed.value_or(std::random_device{}()))
    {
        m_model.OnOutput = [this](std::string_view b) { Enqueue(b); };
        if (m_opt.bVerbose)
            m_model.OnLog = [](const std::string& s) { std::cerr << "tkr740-sim: " << s << '\n'; };
    }

    int Run()
    {
        if (!Plug())
            return 1;
        if (m_opt.bDemo)
            m_demoAt = NowUs() + 1'000'000;
        while (!g_stop && !m_quit)
            Turn();
        Unplug();
        return 0;
    }

private:
    bool Plug()
    {
        std::string err;
        if (!m_line.Open(err)) {
            std::cerr << "tkr740-sim: cannot open a pseudo-terminal: " << err << '\n';
            return false;
        }
        if (m_opt.bLink) {
            int fixed = m_opt.nLinkNumber;
            bool linked = false;
            // After a replug the same number is taken again while it is free.
            if (fixed == 0 && m_lastNumber != 0)
                linked = m_link.Create(m_opt.szPortsDir, m_lastNumber, 0, m_line.Path(), err);
            if (!linked && !m_link.Create(m_opt.szPortsDir, fixed, m_opt.nFirst, m_line.Path(), err)) {
                std::cerr << "tkr740-sim: cannot link the line: " << err << '\n';
                m_line.Close();
                return false;
            }
            m_lastNumber = m_link.Number();
            if (m_link.Number() > 16)
                std::cerr << "tkr740-sim: note: COM" << m_link.Number()
                          << " lies beyond COM16, which a scan does not reach\n";
        }
        std::cout << m_line.Path() << '\n';
        if (m_link.Linked())
            std::cout << m_link.Path() << '\n';
        std::cout.flush();
        m_hupUntil = 0;
        m_writeBlocked = false;
        return true;
    }

    void Unplug()
    {
        m_link.Remove();
        m_line.Close();
        m_out.clear();
        m_model.StopStream();
    }

    void Enqueue(std::string_view bytes)
    {
        if (!m_line.IsOpen())
            return; // nobody is on the line: the bytes are lost
        if (m_out.empty())
            m_nextAt = std::max(m_nextAt, NowUs() + int64_t{m_opt.lDelayMs} * 1000);
        m_out.insert(m_out.end(), bytes.begin(), bytes.end());
    }

    int64_t ByteUs() const
    {
        uint32_t rate = m_line.Rate();
        int64_t wire = (10'000'000 + rate - 1) / rate;
        return std::max<int64_t>(wire, int64_t{m_model.Config().lSlowByteMs} * 1000);
    }

    // Writes what is due; keeps the wire's pace across turns.
    void Pump()
    {
        int64_t now = NowUs();
        if (!m_line.IsOpen() || m_writeBlocked || m_hupUntil > now)
            return;
        int64_t byteUs = ByteUs();
        if (m_out.empty() && m_model.Streaming())
            m_model.ContinueStream(64);
        while (!m_out.empty() && m_nextAt <= now) {
            auto due = static_cast<std::size_t>(1 + (now - m_nextAt) / byteUs);
            std::size_t n = std::min({due, m_out.size(), std::size_t{512}});
            char buf[512];
            std::copy_n(m_out.begin(), n, buf);
            ssize_t w = ::write(m_line.Master(), buf, n);
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                if (errno == EAGAIN) {
                    // Nobody reads and the line is full: wait until it drains.
                    m_writeBlocked = true;
                    m_nextAt = now;
                    return;
                }
                // The line is broken: what was due is lost, like on a real wire.
                m_out.clear();
                m_model.StopStream();
                m_hupUntil = now + 100'000;
                return;
            }
            m_out.erase(m_out.begin(), m_out.begin() + w);
            m_nextAt += w * byteUs;
            if (m_out.empty() && m_model.Streaming())
                m_model.ContinueStream(64);
        }
        // An idle line does not bank time for a burst later.
        if (m_out.empty() && m_nextAt < now)
            m_nextAt = now;
    }

    void Demo()
    {
        int64_t now = NowUs();
        if (!m_opt.bDemo || now < m_demoAt)
            return;
        switch (m_demoStep) {
        case 0: {
            static constexpr std::size_t kLens[] = {8, 8, 10, 14};
            std::size_t len = kLens[m_rng() % 4];
            std::string card;
            for (std::size_t i = 0; i < len; ++i)
                card += "0123456789ABCDEF"[m_rng() % 16];
            m_model.Present(card);
            m_demoAt = now + 1'500'000;
            break;
        }
        case 1:
            m_model.RemoveCard();
            m_demoAt = now + 1'000'000;
            break;
        default:
            if (++m_demoCycle % 3 == 0)
                m_model.Key();
            m_demoAt = now + 1'500'000;
            break;
        }
        m_demoStep = (m_demoStep + 1) % 3;
    }

    void Command(std::string_view line)
    {
        auto trim = [](std::string_view s) {
            while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
                s.remove_prefix(1);
            while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
                s.remove_suffix(1);
            return s;
        };
        line = trim(line);
        if (line.empty() || line.front() == '#')
            return;
        std::string_view verb = line.substr(0, line.find_first_of(" \t"));
        std::string_view arg = trim(line.substr(verb.size()));
        auto noArg = [&]() {
            if (!arg.empty())
                std::cerr << "tkr740-sim: " << verb << " takes no argument\n";
            return arg.empty();
        };
        if (verb == "present") {
            if (!m_model.Present(arg))
                std::cerr << "tkr740-sim: present: the card number must be 8, 10 or 14 hex digits\n";
        } else if (verb == "remove") {
            if (noArg())
                m_model.RemoveCard();
        } else if (verb == "key") {
            if (noArg())
                m_model.Key();
        } else if (verb == "unplug") {
            if (!noArg())
                return;
            if (!m_line.IsOpen())
                std::cerr << "tkr740-sim: already unplugged\n";
            else
                Unplug();
        } else if (verb == "plug") {
            if (!noArg())
                return;
            if (m_line.IsOpen())
                std::cerr << "tkr740-sim: already plugged\n";
            else
                Plug(); // a failure was reported; stay unplugged
        } else if (verb == "quit" || verb == "exit") {
            if (noArg())
                m_quit = true;
        } else {
            std::string shown(verb.substr(0, 40));
            for (char& c : shown)
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                    c = '?';
            std::cerr << "tkr740-sim: unknown command \"" << shown
                      << "\" (present CARD, remove, key, unplug, plug, quit)\n";
        }
    }

    void ReadStdin()
    {
        char buf[4096];
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                return;
            n = 0;
        }
        if (n == 0) {
            m_stdinOpen = false;
            if (!m_in.empty() && !m_inOverlong)
                Command(m_in);
            m_in.clear();
            if (m_opt.bExitOnEof)
                m_quit = true;
            return;
        }
        for (ssize_t i = 0; i < n; ++i) {
            char c = buf[i];
            if (c == '\n') {
                if (m_inOverlong)
                    std::cerr << "tkr740-sim: command line too long, ignored\n";
                else
                    Command(m_in);
                m_in.clear();
                m_inOverlong = false;
            } else if (m_in.size() < 1024) {
                m_in += c;
            } else {
                m_inOverlong = true;
            }
        }
    }

    void ReadLine()
    {
        char buf[4096];
        ssize_t n = ::read(m_line.Master(), buf, sizeof buf);
        if (n > 0) {
            m_model.Receive(std::string_view(buf, static_cast<std::size_t>(n)));
            return;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            return;
        // The slave side is gone for now: look again a little later, never spin.
        m_hupUntil = NowUs() + 100'000;
    }

    void Turn()
    {
        Demo();
        Pump();

        int64_t now = NowUs();
        int64_t wakeAt = INT64_MAX;
        // Paced bytes go out in small batches rather than one wake-up per byte.
        if ((!m_out.empty() || m_model.Streaming()) && !m_writeBlocked)
            wakeAt = std::min(wakeAt, m_nextAt > now ? std::max(m_nextAt, now + kBatchUs) : now);
        if (m_opt.bDemo)
            wakeAt = std::min(wakeAt, m_demoAt);
        if (m_hupUntil > now)
            wakeAt = std::min(wakeAt, m_hupUntil);

        pollfd fds[2];
        nfds_t nfds = 0;
        int lineIdx = -1, inIdx = -1;
        // During a hang-up pause the line is not polled at all: it would report HUP at once.
        if (m_line.IsOpen() && m_hupUntil <= now) {
            lineIdx = static_cast<int>(nfds);
            fds[nfds++] = {m_line.Master(), static_cast<short>(m_writeBlocked ? POLLIN | POLLOUT : POLLIN), 0};
        }
        if (m_stdinOpen) {
            inIdx = static_cast<int>(nfds);
            fds[nfds++] = {STDIN_FILENO, POLLIN, 0};
        }

        timespec ts{};
        timespec* pts = nullptr;
        if (wakeAt != INT64_MAX) {
            int64_t us = std::max<int64_t>(0, wakeAt - now);
            ts.tv_sec = static_cast<time_t>(us / 1'000'000);
            ts.tv_nsec = static_cast<long>((us % 1'000'000) * 1000);
            pts = &ts;
        }
        int r = ppoll(fds, nfds, pts, &m_pollMask);
        if (r <= 0)
            return; // timeout, or a signal: the loop condition sees it

        if (lineIdx >= 0) {
            short re = fds[lineIdx].revents;
            if (re & POLLOUT)
                m_writeBlocked = false;
            if (re & POLLIN)
                ReadLine();
            else if (re & (POLLHUP | POLLERR | POLLNVAL))
                m_hupUntil = NowUs() + 100'000;
        }
        if (inIdx >= 0 && (fds[inIdx].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)))
            ReadStdin();
    }

public:
    sigset_t m_pollMask{};

private:
    Options m_opt;
    ReaderModel m_model;
    std::mt19937_64 m_rng;
    PtyLine m_line;
    PortLink m_link;
    int m_lastNumber = 0;
    std::deque<char> m_out;
    int64_t m_nextAt = 0;
    bool m_writeBlocked = false;
    int64_t m_hupUntil = 0;
    bool m_stdinOpen = true;
    std::string m_in;
    bool m_inOverlong = false;
    bool m_quit = false;
    int64_t m_demoAt = 0;
    int m_demoStep = 0;
    int m_demoCycle = 0;
};

} // namespace

int main(int argc, char** argv)
{
    Options opt = ParseArgs(argc, argv);

    std::signal(SIGPIPE, SIG_IGN);
    // The signals stay blocked except inside ppoll, so none is missed between turns.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGHUP);
    sigprocmask(SIG_BLOCK, &block, &old);
    struct sigaction sa { };
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);

    Emulator emu(std::move(opt));
    emu.m_pollMask = old;
    sigdelset(&emu.m_pollMask, SIGINT);
    sigdelset(&emu.m_pollMask, SIGTERM);
    sigdelset(&emu.m_pollMask, SIGHUP);
    return emu.Run();
}
