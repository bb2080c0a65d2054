// SPDX-License-Identifier: MIT
#include "tools/emulator/SimLoop.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <random>

#include <poll.h>
#include <unistd.h>

#include "platform/linux/SysCalls.h"
#include "tools/emulator/SimLog.h"

namespace tkr740::emulator {
namespace {

// Least wait before the next write while bytes are paced, so that about 4 ms of bytes go out per
// wake-up.
constexpr int64_t kBatchUs = 4000;
// How long the line is left alone after a hang-up or a broken write before it is polled or written
// again.
constexpr int64_t kHangUpPauseUs = 100'000;

// Set only by the signal handler and read by Run's loop; volatile sig_atomic_t is the type a
// handler may write.
volatile std::sig_atomic_t g_stop = 0;

extern "C" void OnStopSignal(int)
{
    g_stop = 1;
}

// The stop signals stay blocked except inside ppoll, so none is missed
// between turns. Returns the mask for ppoll.
sigset_t CatchStopSignals()
{
    // With SIGPIPE ignored, a write to a line nobody holds returns an error to Pump instead of
    // ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t block, old;
    sigemptyset(&block);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&block, sig);
    // The returned mask is the old one minus the stop signals, so ppoll unblocks them just while
    // it waits. A signal then makes ppoll return, and the loop sees g_stop.
    sigprocmask(SIG_BLOCK, &block, &old);
    struct sigaction sa { };
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(sig, &sa, nullptr);
        sigdelset(&old, sig);
    }
    return old;
}

int64_t NowUs()
{
    // A steady clock, so pacing deadlines do not jump when the wall clock is changed.
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string Ms(int64_t us)
{
    // Rounds to the nearest millisecond: 1499 us gives "1 ms" and 1500 us gives "2 ms".
    return std::to_string((us + 500) / 1000) + " ms";
}

} // namespace

Emulator::Emulator(SimOptions opt)
    : m_opt(std::move(opt))
    , m_model(m_opt.reader, m_opt.seed)
{
    // Every byte the model emits goes into the paced queue; nothing is written directly.
    m_model.OnOutput = [this](std::string_view b) { Enqueue(b); };
    if (m_opt.bVerbose)
        m_model.OnLog = [](const std::string& s) { Say(s); };
}

int Emulator::Run()
{
    m_pollMask = CatchStopSignals();
    if (!Open())
        return 1;
    // The demo uses --seed when given, else a random seed, and takes its first step one second
    // after start.
    if (m_opt.bDemo)
        m_demo.emplace(*this, m_opt.seed.value_or(std::random_device{}()), NowUs() + 1'000'000);
    while (!g_stop && !m_quit)
        Turn();
    // Runs on quit and on a signal alike, so the link is removed before exit.
    Unplug();
    return 0;
}

bool Emulator::Open()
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
            // The line is closed when the link fails, so Plugged() reports false and a later plug
            // starts over.
            m_line.Close();
            return false;
        }
        m_lastNumber = m_link.Number();
        if (m_link.Number() > 16)
            std::cerr << "tkr740-sim: note: COM" << m_link.Number()
                      << " lies beyond COM16, which a scan does not reach\n";
    }
    // The paths are printed on every open, so a plug prints them again for the new line.
    std::cout << m_line.Path() << '\n';
    if (m_link.Linked())
        std::cout << m_link.Path() << '\n';
    std::cout.flush();
    // A new line starts with no hang-up pause and no blocked write left over from the old one.
    m_hupUntil = 0;
    m_writeBlocked = false;
    return true;
}

void Emulator::Unplug()
{
    m_link.Remove();
    m_line.Close();
    if (m_opt.bVerbose && !m_out.empty())
        Say("unplugged: " + std::to_string(m_out.size()) + " bytes not sent");
    // Unsent bytes are dropped and the stream stopped, so nothing queued before the unplug reaches
    // the next line.
    m_out.clear();
    m_burstStartUs = -1;
    m_model.StopStream();
}

void Emulator::Enqueue(std::string_view bytes)
{
    if (!m_line.IsOpen()) {
        if (m_opt.bVerbose)
            Say("unplugged: " + Quoted(bytes) + " is lost");
        return; // nobody is on the line: the bytes are lost
    }
    const int64_t now = NowUs();
    const bool idle = m_out.empty();
    // Only a reply to an idle line waits the --delay; bytes appended behind queued ones add none.
    // A pacing time still owed and later than that is kept. Example: with a 2 ms delay at
    // now=5,000,000 and m_nextAt=0, the first byte is due at 5,002,000.
    if (idle)
        m_nextAt = std::max(m_nextAt, now + int64_t{m_opt.lDelayMs} * 1000);
    m_out.insert(m_out.end(), bytes.begin(), bytes.end());
    if (!m_opt.bVerbose)
        return;
    if (m_model.Streaming()) {
        // Endless data would fill the log; it is told once.
        if (!m_streamTold)
            Say("sending endless data: hex digits that never end a line");
        m_streamTold = true;
    } else if (idle) {
        Say("queued " + Quoted(bytes) + ", due in " + Ms(std::max<int64_t>(0, m_nextAt - now)));
    } else {
        Say("queued " + Quoted(bytes) + " after " + std::to_string(m_out.size() - bytes.size()) + " bytes");
    }
}

int64_t Emulator::ByteUs() const
{
    uint32_t rate = m_line.Rate();
    // Ten bits a byte, rounded up. At 9600 that is 10,000,000/9600 = 1041.67, so 1042 us. The
    // slower of this and --slow wins, so --slow 5 gives 5000 us.
    int64_t wire = (10'000'000 + rate - 1) / rate;
    return std::max<int64_t>(wire, int64_t{m_model.Config().lSlowByteMs} * 1000);
}

// Writes what is due; keeps the wire's pace across turns.
void Emulator::Pump()
{
    int64_t now = NowUs();
    if (!m_line.IsOpen() || m_writeBlocked || m_hupUntil > now)
        return;
    int64_t byteUs = ByteUs();
    // The stream is topped up 64 bytes at a time, and only once the queue is empty, so the queue
    // stays small however long the stream runs.
    if (m_out.empty() && m_model.Streaming())
        m_model.ContinueStream(64);
    while (!m_out.empty() && m_nextAt <= now) {
        // Counts the bytes whose time has come. Example: 3000 us late at 1042 us a byte gives 1 +
        // 2 = 3. The count is capped at the queue size and the 512-byte buffer.
        auto due = static_cast<std::size_t>(1 + (now - m_nextAt) / byteUs);
        std::size_t n = std::min({due, m_out.size(), std::size_t{512}});
        char buf[512];
        std::copy_n(m_out.begin(), n, buf);
        const ssize_t w = linux_platform::RetryOnEintr([&] { return ::write(m_line.Master(), buf, n); });
        if (w < 0) {
            if (errno == EAGAIN) {
                // Nobody reads and the line is full: wait until it drains.
                if (m_opt.bVerbose)
                    Say("the line is full (nobody reads): waiting until it drains");
                // Turn then asks for POLLOUT and clears this flag when the line can take bytes
                // again. Until then Pump writes nothing.
                m_writeBlocked = true;
                m_nextAt = now;
                return;
            }
            // The line is broken: what was due is lost, like on a real wire.
            if (m_opt.bVerbose)
                Say("the line is broken: " + std::to_string(m_out.size()) + " bytes lost");
            m_out.clear();
            m_burstStartUs = -1;
            m_model.StopStream();
            // After a broken write the line gets the same pause as a hang-up before it is tried
            // again.
            m_hupUntil = now + kHangUpPauseUs;
            return;
        }
        if (m_burstStartUs < 0) {
            m_burstStartUs = now;
            m_burstBytes = 0;
        }
        m_burstBytes += static_cast<std::size_t>(w);
        m_out.erase(m_out.begin(), m_out.begin() + w);
        // Only the bytes actually written move the next due time, by their count times the byte
        // time. Example: 3 bytes at 1042 us add 3126 us, so the pace carries over between turns.
        m_nextAt += w * byteUs;
        if (m_out.empty() && m_model.Streaming())
            m_model.ContinueStream(64);
    }
    if (m_out.empty())
        Drained(now);
    // An idle line does not bank time for a burst later.
    if (m_out.empty() && m_nextAt < now)
        m_nextAt = now;
}

// Everything queued has been written.
void Emulator::Drained(int64_t nowUs)
{
    // A negative start means no byte has gone out since the last report, so there is nothing to
    // tell.
    if (m_burstStartUs < 0)
        return;
    if (m_opt.bVerbose)
        Say("sent " + std::to_string(m_burstBytes) + (m_burstBytes == 1 ? " byte in " : " bytes in ")
            + Ms(nowUs - m_burstStartUs));
    m_burstStartUs = -1;
    m_streamTold = false;
}

void Emulator::ReadStdin()
{
    char buf[4096];
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0) {
        // Any other read error is treated as the end of input. After that, stdin is no longer
        // polled and a last unterminated line is run.
        if (errno == EINTR || errno == EAGAIN)
            return;
        n = 0;
    }
    if (n == 0) {
        m_stdinOpen = false;
        m_commands.End();
        if (m_opt.bExitOnEof)
            m_quit = true;
        return;
    }
    m_commands.Feed(std::string_view(buf, static_cast<std::size_t>(n)));
}

void Emulator::ReadLine()
{
    char buf[4096];
    ssize_t n = ::read(m_line.Master(), buf, sizeof buf);
    if (n > 0) {
        std::string_view bytes(buf, static_cast<std::size_t>(n));
        if (m_opt.bVerbose)
            Say("received " + Quoted(bytes));
        m_model.Receive(bytes);
        return;
    }
    // A zero-byte read or a hard error means the slave side is closed. The pause keeps ppoll from
    // waking at once on the same state over and over.
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    // The slave side is gone for now: look again a little later, never spin.
    m_hupUntil = NowUs() + kHangUpPauseUs;
}

void Emulator::Turn()
{
    if (m_demo)
        m_demo->Step(NowUs());
    Pump();

    int64_t now = NowUs();
    int64_t wakeAt = INT64_MAX;
    // Paced bytes go out in small batches rather than one wake-up per byte.
    if ((!m_out.empty() || m_model.Streaming()) && !m_writeBlocked)
        wakeAt = std::min(wakeAt, m_nextAt > now ? std::max(m_nextAt, now + kBatchUs) : now);
    if (m_demo)
        wakeAt = std::min(wakeAt, m_demo->DueUs());
    if (m_hupUntil > now)
        wakeAt = std::min(wakeAt, m_hupUntil);

    pollfd fds[2];
    nfds_t nfds = 0;
    int lineIdx = -1, inIdx = -1;
    // During a hang-up pause the line is not polled at all: it would report HUP at once.
    if (m_line.IsOpen() && m_hupUntil <= now) {
        lineIdx = static_cast<int>(nfds);
        // POLLOUT is asked only while blocked; an open master is normally writable and would end
        // every ppoll at once.
        fds[nfds++] = {m_line.Master(), static_cast<short>(m_writeBlocked ? POLLIN | POLLOUT : POLLIN), 0};
    }
    if (m_stdinOpen) {
        inIdx = static_cast<int>(nfds);
        fds[nfds++] = {STDIN_FILENO, POLLIN, 0};
    }

    timespec ts{};
    timespec* pts = nullptr;
    // Without any deadline pts stays null, and ppoll waits for a descriptor or a stop signal with
    // no timeout.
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
        // Input is read first even when HUP comes with it; a read that finds the other side gone
        // starts the pause itself.
        if (re & POLLIN)
            ReadLine();
        else if (re & (POLLHUP | POLLERR | POLLNVAL))
            m_hupUntil = NowUs() + kHangUpPauseUs;
    }
    // HUP and errors on stdin also go to ReadStdin, where the read returns 0 or fails and the
    // input is ended.
    if (inIdx >= 0 && (fds[inIdx].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)))
        ReadStdin();
}

} // namespace tkr740::emulator
