// SPDX-License-Identifier: MIT
// The control over a serial component whose system calls fail the way real
// devices and busy machines make them fail. The far end is a pseudo-terminal
// whose master answers like a reader, from inside the write call.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <cerrno>
#include <cstring>

#include "RobustSupport.h"
#include "control/link/ucTKR740.h"

namespace tkr740::test {
namespace {

using linux_platform::SysCalls;

struct Faults {
    std::string refusePath; // opens of this device fail with openErrno
    int openErrno = 0;
    int openEintr = 0; // interrupted opens, of any device
    int readEintr = 0; // interrupted reads
    int writeEintr = 0; // interrupted writes
    std::size_t writeMax = 0; // short writes of at most this many bytes (0: no limit)
    bool writeFull = false; // the output queue is full and never drains
    int vanishErrno = -1; // once the reader is asked, reads fail so (0: end of file)
    bool vanished = false;

    // The reader at the master end: answers what it was written.
    int master = -1;
    std::string heard;
    std::string name = "TKR740-02";
};

std::shared_ptr<const SysCalls> FaultySys(std::shared_ptr<Faults> f)
{
    auto sys = std::make_shared<SysCalls>(SysCalls::Real());
    const SysCalls real = SysCalls::Real();
    sys->open = [f, real](const char* path, int flags) {
        if (f->openEintr > 0) {
            --f->openEintr;
            errno = EINTR;
            return -1;
        }
        if (f->openErrno && path == f->refusePath) {
            errno = f->openErrno;
            return -1;
        }
        return real.open(path, flags);
    };
    sys->read = [f, real](int fd, void* buf, std::size_t len) -> ssize_t {
        if (f->vanished) {
            if (f->vanishErrno == 0)
                return 0;
            errno = f->vanishErrno;
            return -1;
        }
        if (f->readEintr > 0) {
            --f->readEintr;
            errno = EINTR;
            return -1;
        }
        return real.read(fd, buf, len);
    };
    sys->write = [f, real](int fd, const void* buf, std::size_t len) -> ssize_t {
        if (f->writeFull) {
            errno = EAGAIN;
            return -1;
        }
        if (f->writeEintr > 0) {
            --f->writeEintr;
            errno = EINTR;
            return -1;
        }
        const ssize_t n = real.write(fd, buf, f->writeMax ? std::min(len, f->writeMax) : len);
        if (n <= 0 || f->master < 0)
            return n;
        f->heard.append(static_cast<const char*>(buf), static_cast<std::size_t>(n));
        // Answer whole commands: one-byte queries, and frames up to their CR.
        std::string reply;
        while (!f->heard.empty()) {
            if (f->heard[0] == '\x02') {
                auto cr = f->heard.find('\r');
                if (cr == std::string::npos)
                    break;
                reply += "\x02" + f->heard.substr(1, cr - 1) + "\r\n";
                f->heard.erase(0, cr + 1);
                continue;
            }
            const char c = f->heard[0];
            f->heard.erase(0, 1);
            if (c == 'N')
                reply += f->name + "\r\n";
            else if (c == 'R')
                reply += "000404040404040404\r\n";
            if (f->vanishErrno >= 0 && (c == 'R' || c == 'N')) {
                // The device goes away now; the byte written makes the line readable.
                f->vanished = true;
                reply = "x";
            }
        }
        if (!reply.empty() && ::write(f->master, reply.data(), reply.size()) < 0)
            ADD_FAILURE() << "master write: " << std::strerror(errno);
        return n;
    };
    // Polling for room in a queue that never drains: nothing happens in time.
    sys->poll = [f, real](pollfd* fds, nfds_t n, int timeoutMs) {
        if (f->writeFull && n == 1 && (fds[0].events & POLLOUT)) {
            real.poll(nullptr, 0, timeoutMs);
            fds[0].revents = 0;
            return 0;
        }
        return real.poll(fds, n, timeoutMs);
    };
    return sys;
}

class FaultyLine : public ::testing::Test {
protected:
    FaultyLine()
        : m_faults(std::make_shared<Faults>())
        , m_ports(FaultySys(m_faults), Options())
    {
        m_faults->master = m_reader.Master();
        EXPECT_TRUE(m_ports.Link(3, m_busy));
        EXPECT_TRUE(m_ports.Link(5, m_reader));
        m_faults->refusePath = m_busy.SlavePath();
        m_ctl = std::make_unique<ucTKR740>(m_ports.Platform());
        m_ctl->UserControl_ReadProperties(true);
        m_ctl->OnError = [this](const std::string& s) { m_errors.push_back(s); };
    }

    static linux_platform::LinuxCommOptions Options()
    {
        linux_platform::LinuxCommOptions o;
        o.nWriteStallMs = 300;
        return o;
    }

    void Open(int16_t n)
    {
        m_ctl->CommPort(n);
        m_ctl->PortOpen(true);
        ASSERT_TRUE(m_ctl->PortOpen());
    }

    std::shared_ptr<Faults> m_faults;
    Pty m_busy; // COM3: a port another program holds, or that we may not open
    Pty m_reader; // COM5: a reader
    PtyPorts m_ports;
    std::unique_ptr<ucTKR740> m_ctl;
    std::vector<std::string> m_errors;
};

TEST_F(FaultyLine, RefusedOpensAreReportedWithTheirReasonAndTheScanGoesOn)
{
    struct Case {
        int err;
        const char* hint;
    };
    for (const Case& c : {Case{EACCES, "dialout"}, Case{EBUSY, "another program"}}) {
        SCOPED_TRACE(c.err);
        // A fresh control: a scan that found the reader would try its port first.
        m_ctl = std::make_unique<ucTKR740>(m_ports.Platform());
        m_ctl->UserControl_ReadProperties(true);
        m_ctl->OnError = [this](const std::string& s) { m_errors.push_back(s); };
        m_faults->openErrno = c.err;
        m_errors.clear();
        const double cpu0 = CpuSeconds();
        EXPECT_TRUE(m_ctl->AutoScan("COM3"));
        EXPECT_LT(CpuSeconds() - cpu0, 0.5);
        EXPECT_EQ(m_errors, std::vector<std::string>{"COM3 already open!"});
        EXPECT_EQ(m_ctl->CommPort(), 5);
        EXPECT_EQ(m_ctl->GetModuleName(), "TKR740-02");

        // Opening it by hand: the property swallows the error, the platform keeps the reason.
        m_ctl->CommPort(3);
        m_ctl->PortOpen(true);
        EXPECT_FALSE(m_ctl->PortOpen());
        auto why = m_ports.Platform().LastOpenFailure(3);
        ASSERT_TRUE(why.has_value());
        EXPECT_EQ(why->sysErrno, c.err);
        EXPECT_NE(why->szReason.find(c.hint), std::string::npos) << why->szReason;
        // A query on the port that did not open: empty at once, no time-out.
        EXPECT_EQ(m_ctl->Request(), "");
        EXPECT_FALSE(m_ctl->Timeout());
        m_ctl->PortOpen(false);
    }
}

TEST_F(FaultyLine, InterruptedAndShortCallsAreCarriedThrough)
{
    m_faults->openEintr = 2;
    m_faults->readEintr = 3;
    m_faults->writeEintr = 2;
    m_faults->writeMax = 1; // every write takes one byte only
    Open(5);
    EXPECT_EQ(m_ctl->GetModuleName(), "TKR740-02");
    EXPECT_EQ(m_ctl->Request(), "*11111111");
    m_faults->writeEintr = 3;
    EXPECT_EQ(m_ctl->SendNovaCmd("HELLO", 1000, true), "HELLO47"); // sum 0x74, low digit first
    EXPECT_FALSE(m_ctl->Timeout());
    EXPECT_EQ(m_faults->openEintr + m_faults->readEintr + m_faults->writeEintr, 0);
}

TEST_F(FaultyLine, OutputQueueThatNeverDrainsFailsTheCallOnlyAndDoesNotSpin)
{
    Open(5);
    m_faults->writeFull = true;
    const double cpu0 = CpuSeconds();
    QElapsedTimer t;
    t.start();
    try {
        m_ctl->Request();
        ADD_FAILURE() << "the failed write was swallowed";
    } catch (const CommError& e) {
        EXPECT_EQ(e.Code(), CommErrc::WriteFailed);
    }
    EXPECT_THROW(m_ctl->SendNovaCmd("X"), CommError);
    EXPECT_THROW(m_ctl->Beep(), CommError);
    EXPECT_GE(t.elapsed(), 3 * 300 - 30); // each write waited for room
    EXPECT_LT(CpuSeconds() - cpu0, 0.3);

    // Nothing is left marked: once the queue drains, the reader answers again.
    EXPECT_FALSE(m_ctl->Busy());
    m_faults->writeFull = false;
    EXPECT_EQ(m_ctl->GetModuleName(), "TKR740-02");
    EXPECT_TRUE(m_ctl->AutoScan());
}

TEST_F(FaultyLine, DeviceVanishingUnderAWaitIsReportedAsARemovalAndEndsTheWaitByTimeout)
{
    // EIO is how a pulled adapter answers reads; a zero-byte read is a hang-up.
    for (int err : {EIO, 0}) {
        SCOPED_TRACE(err);
        std::vector<std::string> ports;
        m_ctl->OnPort = [&](const std::string& p, const std::string& st) { ports.push_back(p + " " + st); };
        m_faults->vanished = false;
        m_faults->vanishErrno = err;
        Open(5);
        const double cpu0 = CpuSeconds();
        QElapsedTimer t;
        t.start();
        EXPECT_EQ(m_ctl->Request(), "");
        EXPECT_TRUE(m_ctl->Timeout());
        EXPECT_GE(t.elapsed(), 950);
        EXPECT_LT(t.elapsed(), 3000);
        EXPECT_LT(CpuSeconds() - cpu0, 0.5);
        EXPECT_TRUE(m_faults->vanished);

        // The port was closed under the wait, as for a pulled adapter.
        EXPECT_FALSE(m_ctl->PortOpen());
        SpinUntil([&] { return !ports.empty(); }, 2000);
        EXPECT_EQ(ports, std::vector<std::string>{"COM5 Remove"});
        auto why = m_ports.Platform().Registry().LossReason(5);
        ASSERT_TRUE(why.has_value());
        EXPECT_NE(why->find(err ? std::strerror(err) : "hung up"), std::string::npos) << *why;
        EXPECT_FALSE(m_ctl->SendByte('R'));
        EXPECT_FALSE(m_ctl->Busy());
        m_faults->vanished = false;
        m_faults->vanishErrno = -1;
    }
    // The line is usable again after a fresh open.
    Open(5);
    EXPECT_FALSE(m_ports.Platform().Registry().LossReason(5).has_value());
    EXPECT_EQ(m_ctl->Request(), "*11111111");
}

} // namespace
} // namespace tkr740::test
