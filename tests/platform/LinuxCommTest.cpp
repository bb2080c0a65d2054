// SPDX-License-Identifier: MIT
// The serial component over pseudo-terminals: the test holds the master
// end, the component opens the slave through a COM<n> link.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "PlatformTestSupport.h"
#include "PtyTermios.h"
#include "platform/linux/LinuxComm.h"
#include "platform/qt/LinuxQtPlatform.h"
#include "tests/support/ProcStats.h"

namespace tkr740 {
namespace {

using linux_platform::LinuxComm;
using linux_platform::SysCalls;
using test::Pty;
using test::SpinFor;
using test::SpinUntil;
using test::TempDir;
using testsupport::CpuSeconds;

// The number matches the COM7 link that SetUp creates, and every test that calls OpenComm relies
// on it, so changing one means changing the other.
constexpr int16_t kPort = 7;

// Runs fn and returns the code of the CommError it throws. If fn returns normally, a non-fatal
// failure is recorded and a value-initialised code is returned, so a comparison with the expected
// code fails as well. Exceptions of any other type pass through.
CommErrc ErrcOf(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const CommError& e) {
        return e.Code();
    }
    ADD_FAILURE() << "no CommError";
    return CommErrc{};
}

// Each test gets a fresh temp dir, a port directory inside it, and a pty whose slave is linked
// there as COM7. The platform is only built when Platform() is called, so OpenComm and Line must
// come after that call.
class CommOverPty : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The link can only be made once the port directory exists.
        ASSERT_TRUE(linux_platform::EnsurePortsDir(m_portsDir));
        ASSERT_EQ(symlink(m_pty.SlavePath().c_str(), (m_portsDir + "/COM7").c_str()), 0);
    }

    // Builds a new platform, replacing any earlier one. The sysfs root is a path that is never
    // created and systemPorts is false, so only links in the port directory are listed and the
    // machine's own serial devices never show up. Passing a null sys uses the real system calls;
    // tests pass wrapped SysCalls to inject faults or record requests.
    LinuxQtPlatform& Platform(std::shared_ptr<const SysCalls> sys = nullptr, LinuxComm::Options opt = {})
    {
        LinuxQtPlatform::Config cfg;
        cfg.sysfsRoot = m_tmp / "no-sysfs";
        cfg.portsDir = m_portsDir;
        cfg.systemPorts = false;
        m_platform = std::make_unique<LinuxQtPlatform>(cfg, sys ? sys : linux_platform::RealSysCalls(), opt);
        return *m_platform;
    }

    // Configures first and opens last, because CommPort is refused once the port is open
    // (PortNumberAndStateRules checks this). RThreshold 1 lets a single received byte raise
    // OnComm.
    std::unique_ptr<IMSComm> OpenComm(const std::string& settings = "9600,N,8,1")
    {
        auto comm = m_platform->CreateComm();
        comm->Settings(settings);
        comm->CommPort(kPort);
        comm->InputMode(comInputModeBinary);
        comm->RThreshold(1);
        comm->DTREnable(true); // a pty has no modem lines: must be tolerated
        comm->RTSEnable(true);
        comm->PortOpen(true);
        return comm;
    }

    // Reads back the termios the kernel keeps for the pty through the master end. Assertions
    // therefore check what actually reached the line, not what the component believes it set. If
    // the read fails, this is a non-fatal expectation and a default PtyLine is returned.
    PtyLine Line()
    {
        PtyLine line;
        EXPECT_TRUE(ReadPtyLine(m_pty.Master(), line));
        return line;
    }

    // Members are initialised in declaration order, so m_tmp must come before m_portsDir, whose
    // initialiser uses it. Destruction runs in reverse, so the platform goes before the pty and
    // the temp dir.
    TempDir m_tmp;
    std::string m_portsDir = m_tmp / "ports";
    Pty m_pty;
    std::unique_ptr<LinuxQtPlatform> m_platform;
};

TEST_F(CommOverPty, OpensExclusivelyAndReleasesOnClose)
{
    auto& platform = Platform();
    auto comm = OpenComm();
    ASSERT_TRUE(comm->PortOpen());
    // CommID is the open descriptor: later tests pass it to LineRate and fcntl. It is -1 whenever
    // the port is closed.
    ASSERT_GE(comm->CommID(), 0);
    // The component resolves the COM7 link and opens the slave it points to.
    EXPECT_EQ(static_cast<LinuxComm&>(*comm).Device(), m_pty.SlavePath());

    // A second component of ours, and another program honouring the lock.
    auto second = platform.CreateComm();
    second->CommPort(kPort);
    // Our own second instance is refused while the first holds the line, and it stays closed.
    EXPECT_EQ(ErrcOf([&] { second->PortOpen(true); }), CommErrc::PortBusy);
    EXPECT_FALSE(second->PortOpen());
    EXPECT_EQ(second->CommID(), -1);
    // The failure is remembered per port number, together with the device the link resolved to and
    // a reason text.
    auto failure = platform.LastOpenFailure(kPort);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->szDevice, m_pty.SlavePath());
    EXPECT_FALSE(failure->szReason.empty());

    // For a non-root user this open fails and nothing more is checked. Where it succeeds, the
    // component's exclusive flock is what must still refuse.
    int other = open(m_pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (other >= 0) { // root may open past TIOCEXCL; the lock still holds
        EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0);
        close(other);
    }

    // Closing releases both the descriptor and the lock, so the second instance can open
    // afterwards.
    comm->PortOpen(false);
    EXPECT_FALSE(comm->PortOpen());
    EXPECT_EQ(comm->CommID(), -1);
    comm->PortOpen(false); // closing a closed port is harmless

    second->PortOpen(true);
    EXPECT_TRUE(second->PortOpen());
    EXPECT_FALSE(platform.LastOpenFailure(kPort).has_value()); // an open clears the old reason
}

TEST_F(CommOverPty, LineFormatAndRateReachTheDevice)
{
    struct Case {
        const char* settings;
        uint32_t baud;
        int dataBits;
        char parity;
        bool twoStop;
    };
    // Lowercase parity letters are accepted and report back in uppercase. A "1.5" stop setting
    // with 5 data bits shows up on the line as two stop bits. Rates such as 56000, 128000 and
    // 256000 are not classic termios constants, yet both speeds must read back exactly.
    const Case cases[] = {
        {"9600,N,8,1", 9600, 8, 'N', false},
        {"56000,E,7,2", 56000, 7, 'E', true},
        {"14400,o,8,1", 14400, 8, 'O', false},
        {"256000,M,8,1", 256000, 8, 'M', false},
        {"110,S,5,1.5", 110, 5, 'S', true},
        {"128000,N,6,1", 128000, 6, 'N', false},
    };
    // What the component asks of the kernel; a pty keeps only part of it.
    auto sys = std::make_shared<SysCalls>(SysCalls::Real());
    std::vector<uint8_t> lastSet;
    // Wraps ioctl so that the argument of the last termios2 set request is copied. Data bits and
    // parity are checked on this request, while speeds, stop bits and the raw, clocal and cread
    // flags are checked on what the kernel kept.
    sys->ioctl = [&lastSet, real = SysCalls::Real()](int fd, unsigned long request, void* arg) {
        if (request == SetTermios2Request())
            lastSet = CopyTermios2(arg);
        return real.ioctl(fd, request, arg);
    };
    auto& platform = Platform(sys);
    // Each comm is destroyed at the end of its iteration. The next iteration opens the same COM7
    // again, which needs the earlier one to have released the line.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        auto comm = OpenComm(c.settings);
        PtyLine asked = DecodeTermios2(lastSet);
        EXPECT_EQ(asked.dataBits, c.dataBits);
        EXPECT_EQ(asked.parity, c.parity);

        PtyLine line = Line();
        EXPECT_EQ(line.ospeed, c.baud);
        EXPECT_EQ(line.ispeed, c.baud);
        EXPECT_EQ(line.twoStop, c.twoStop);
        EXPECT_TRUE(line.raw);
        EXPECT_TRUE(line.clocal);
        EXPECT_TRUE(line.cread);

        DCB dcb;
        // GetCommState is keyed by the descriptor that CommID returns and reports the rate in
        // BaudRate.
        ASSERT_TRUE(platform.LineRate().GetCommState(comm->CommID(), dcb));
        EXPECT_EQ(dcb.BaudRate, c.baud);
    }
}

TEST_F(CommOverPty, LineRateChangesOnlyOurOpenLines)
{
    auto& platform = Platform();
    auto& rate = platform.LineRate();
    auto comm = OpenComm();
    int fd = comm->CommID();

    DCB dcb;
    dcb.BaudRate = 128000;
    // SetCommState changes only the rate. The following Line() calls confirm that the kernel holds
    // 128000 and that the 8 data bits set by OpenComm survive.
    ASSERT_TRUE(rate.SetCommState(fd, dcb));
    EXPECT_EQ(Line().ospeed, 128000u);
    EXPECT_EQ(Line().dataBits, 8); // the rest of the line is kept

    dcb.BaudRate = 0; // would hang the line up
    // A refused rate fails the call and leaves the line at the earlier 128000.
    EXPECT_FALSE(rate.SetCommState(fd, dcb));
    EXPECT_EQ(Line().ospeed, 128000u);

    // Descriptors that are not open lines of ours: the terminal, a closed port.
    DCB other;
    // The master is a terminal, but no comm opened it. Because of that, it is refused along with
    // -1 and descriptor 0. After the close, the same descriptor number no longer counts as ours.
    EXPECT_FALSE(rate.GetCommState(m_pty.Master(), other));
    EXPECT_FALSE(rate.GetCommState(-1, other));
    EXPECT_FALSE(rate.SetCommState(0, dcb));
    comm->PortOpen(false);
    EXPECT_FALSE(rate.GetCommState(fd, other));
}

TEST_F(CommOverPty, RefusedSettingsChangeNothing)
{
    Platform();
    // Each entry breaks one rule: an empty text, missing fields, a non-numeric rate, an unknown
    // parity letter, 9 data bits, 3 stop bits, an extra field, or a zero or negative rate.
    const char* refused[] = {"", "9600", "9600,N,8", "abc,N,8,1", "9600,X,8,1", "9600,N,9,1", "9600,N,8,3",
        "9600,N,8,1,0", "0,N,8,1", "-9600,N,8,1"};
    auto comm = m_platform->CreateComm();
    comm->CommPort(kPort);
    comm->Settings("19200,E,7,1");
    for (const char* s : refused) {
        SCOPED_TRACE(s);
        EXPECT_EQ(ErrcOf([&] { comm->Settings(s); }), CommErrc::InvalidSettings);
        // A refused text throws InvalidSettings and keeps the last accepted text unchanged.
        EXPECT_EQ(comm->Settings(), "19200,E,7,1");
    }

    comm->PortOpen(true);
    // The port opened at 19200. A bad text while open must not touch the line.
    EXPECT_EQ(ErrcOf([&] { comm->Settings("9600,N,8,x"); }), CommErrc::InvalidSettings);
    EXPECT_EQ(Line().ospeed, 19200u);
    // A good text while open applies to the line at once.
    comm->Settings("57600,N,8,2");
    EXPECT_EQ(Line().ospeed, 57600u);
    EXPECT_TRUE(Line().twoStop);
    // Settings() returns the accepted text exactly as it was given.
    EXPECT_EQ(comm->Settings(), "57600,N,8,2");
}

TEST_F(CommOverPty, PortNumberAndStateRules)
{
    auto& platform = Platform();
    auto comm = platform.CreateComm();
    // A new comm starts on port 1.
    EXPECT_EQ(comm->CommPort(), 1);
    // The cases cover zero, negative and above-255 values. All are refused, and the port number
    // stays at 1.
    for (int16_t bad : {int16_t(0), int16_t(-3), int16_t(256), int16_t(32767)}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(ErrcOf([&] { comm->CommPort(bad); }), CommErrc::InvalidPortNumber);
        EXPECT_EQ(comm->CommPort(), 1);
    }

    // Port 9 has no link in the port directory, so the open fails with PortNotFound and the reason
    // names COM9.
    comm->CommPort(9); // listed nowhere
    EXPECT_EQ(ErrcOf([&] { comm->PortOpen(true); }), CommErrc::PortNotFound);
    ASSERT_TRUE(platform.LastOpenFailure(9).has_value());
    EXPECT_NE(platform.LastOpenFailure(9)->szReason.find("COM9"), std::string::npos);

    // Output on a port that failed to open throws PortNotOpen rather than writing anywhere.
    EXPECT_EQ(ErrcOf([&] { comm->Output(std::vector<uint8_t>{'N'}); }), CommErrc::PortNotOpen);

    comm->CommPort(kPort);
    comm->PortOpen(true);
    // While open, both changing the port and opening again are refused, and neither changes the
    // state.
    EXPECT_EQ(ErrcOf([&] { comm->CommPort(8); }), CommErrc::PortAlreadyOpen);
    EXPECT_EQ(ErrcOf([&] { comm->PortOpen(true); }), CommErrc::PortAlreadyOpen);
    EXPECT_EQ(comm->CommPort(), kPort);
    EXPECT_TRUE(comm->PortOpen());
}

TEST_F(CommOverPty, EveryByteValuePassesBothWaysUntouched)
{
    Platform();
    auto comm = OpenComm();
    int onComm = 0;
    // Because RThreshold is 1, arrivals raise OnComm. Each call must report a receive event.
    comm->OnComm = [&] {
        ++onComm;
        EXPECT_EQ(comm->CommEvent(), comEvReceive);
    };

    std::string all;
    for (int i = 0; i < 256; ++i)
        all += static_cast<char>(i); // CR, LF, XON/XOFF, NUL and 0xFF included
    m_pty.Write(all);
    // SpinUntil is bounded at 5000 ms. The 256 bytes may arrive over several reads, so the test
    // waits for the full count.
    ASSERT_TRUE(SpinUntil([&] { return comm->InBufferCount() == 256; }, 5000));
    EXPECT_GE(onComm, 1);
    // The vector is pre-filled, so the equality below also proves that Input replaces its contents
    // instead of appending.
    std::vector<uint8_t> got{9, 9, 9};
    comm->Input(got);
    EXPECT_EQ(std::string(got.begin(), got.end()), all);
    EXPECT_EQ(comm->InBufferCount(), 0);

    comm->Output(reinterpret_cast<const uint8_t*>(all.data()), all.size());
    std::string atMaster;
    ASSERT_TRUE(SpinUntil(
        [&] {
            // The master may return the bytes in pieces, so reads accumulate until all 256 are in.
            atMaster += m_pty.ReadAvailable();
            return atMaster.size() >= all.size();
        },
        5000));
    EXPECT_EQ(atMaster, all);

    // Setting the count to 0 discards what waits.
    m_pty.Write("stale");
    ASSERT_TRUE(SpinUntil([&] { return comm->InBufferCount() == 5; }, 5000));
    // Setting the count to 0 discards the buffered bytes. The next Input then yields an empty
    // vector.
    comm->InBufferCount(0);
    EXPECT_EQ(comm->InBufferCount(), 0);
    comm->Input(got);
    EXPECT_TRUE(got.empty());
}

TEST_F(CommOverPty, FullInputBufferPausesReadingWithoutLoss)
{
    LinuxComm::Options opt;
    // The cap limits how many received bytes the component buffers. Here 100 bytes are sent
    // against a cap of 16.
    opt.nInputCap = 16;
    Platform(nullptr, opt);
    auto comm = OpenComm();
    auto& lc = static_cast<LinuxComm&>(*comm);

    std::string sent;
    for (int i = 0; i < 100; ++i)
        sent += static_cast<char>('A' + i % 26);
    m_pty.Write(sent);
    ASSERT_TRUE(SpinUntil([&] { return comm->InBufferCount() == 16; }, 5000));
    // Running the loop a further 50 ms shows that nothing beyond the cap is read. Watching false
    // means the read watch is disabled, and the other 84 bytes wait in the pty queue.
    SpinFor(50);
    EXPECT_EQ(comm->InBufferCount(), 16);
    EXPECT_FALSE(lc.Watching());

    std::string got;
    std::vector<uint8_t> chunk;
    // Draining with Input turns the watch back on, so the rest arrives in order. Equality with
    // sent proves that no byte was dropped or reordered while reading was paused.
    ASSERT_TRUE(SpinUntil(
        [&] {
            comm->Input(chunk);
            got.append(chunk.begin(), chunk.end());
            return got.size() >= sent.size();
        },
        5000));
    EXPECT_EQ(got, sent);
    EXPECT_TRUE(lc.Watching());
}

TEST_F(CommOverPty, FarEndClosingNeitherSpinsNorLeavesTheLineUsable)
{
    Platform();
    auto comm = OpenComm();
    auto& lc = static_cast<LinuxComm&>(*comm);
    int onComm = 0;
    comm->OnComm = [&] { ++onComm; };

    m_pty.Write("bye");
    ASSERT_TRUE(SpinUntil([&] { return comm->InBufferCount() == 3; }, 5000));
    // Closing the master hangs up the slave, which is a condition the component must notice and
    // stop reading on.
    m_pty.CloseMaster();

    // The test measures the CPU time this process uses during one second of running the loop.
    // Staying under 0.3 s shows the hung-up descriptor is not polled again and again.
    double cpu0 = CpuSeconds();
    SpinFor(1000);
    EXPECT_LT(CpuSeconds() - cpu0, 0.3);

    EXPECT_TRUE(lc.DeviceGone());
    EXPECT_FALSE(lc.Watching());
    EXPECT_TRUE(comm->PortOpen()); // until its owner closes it
    std::vector<uint8_t> got;
    comm->Input(got);
    EXPECT_EQ(std::string(got.begin(), got.end()), "bye"); // what came before stays readable
    // Once the device is gone, writes fail with DeviceRemoved, while the bytes already buffered
    // can still be read.
    EXPECT_EQ(ErrcOf([&] { comm->Output(std::vector<uint8_t>{'N'}); }), CommErrc::DeviceRemoved);
    comm->PortOpen(false);
    EXPECT_FALSE(comm->PortOpen());
}

// --- failures of the system calls -------------------------------------------

struct Faults {
    // When non-zero, every open fails with this errno. It is checked only after the openEintr
    // count has run out.
    int openErrno = 0;
    int openEintr = 0; // interrupted opens before one succeeds
    int writeEintr = 0; // interrupted writes
    std::size_t writeMax = 0; // 0: no limit, else a short write of at most this
    int writeEagain = 0; // writes that find the queue full (-1: always)
    int writeErrno = 0; // every write fails so
    int pollResult = -2; // -2: real poll, else what poll returns (revents POLLOUT when > 0)
    bool readEof = false; // reads find end of file
    // These count the write and poll calls. Tests reset them before a step to bound how many
    // attempts that step makes.
    int writes = 0, polls = 0;
};

// Wraps the real calls with the faults in f. The Faults object is shared, so a test can change the
// faults after the platform is built and each later call sees the new values.
std::shared_ptr<const SysCalls> FaultySys(std::shared_ptr<Faults> f)
{
    auto sys = std::make_shared<SysCalls>(SysCalls::Real());
    auto real = SysCalls::Real();
    sys->open = [f, real](const char* path, int flags) {
        if (f->openEintr > 0) {
            --f->openEintr;
            errno = EINTR;
            return -1;
        }
        if (f->openErrno) {
            errno = f->openErrno;
            return -1;
        }
        return real.open(path, flags);
    };
    // The order of checks matters: writeErrno overrides everything, then interrupts, then a full
    // queue, and only then the real write, clipped to writeMax.
    sys->write = [f, real](int fd, const void* buf, std::size_t len) -> ssize_t {
        ++f->writes;
        if (f->writeErrno) {
            errno = f->writeErrno;
            return -1;
        }
        if (f->writeEintr > 0) {
            --f->writeEintr;
            errno = EINTR;
            return -1;
        }
        if (f->writeEagain != 0) {
            if (f->writeEagain > 0)
                --f->writeEagain;
            errno = EAGAIN;
            return -1;
        }
        return real.write(fd, buf, f->writeMax ? std::min(len, f->writeMax) : len);
    };
    // -2 passes through to the real poll. A positive result marks only the first entry as
    // writable, and 0 reads as a timeout.
    sys->poll = [f, real](pollfd* fds, nfds_t n, int timeoutMs) {
        ++f->polls;
        if (f->pollResult == -2)
            return real.poll(fds, n, timeoutMs);
        if (f->pollResult > 0)
            fds[0].revents = POLLOUT;
        return f->pollResult;
    };
    // End of file is returned without reading, so the sent bytes stay queued in the pty.
    sys->read = [f, real](int fd, void* buf, std::size_t len) -> ssize_t {
        if (f->readEof)
            return 0;
        return real.read(fd, buf, len);
    };
    return sys;
}

// --- only serial lines, and only the line that was checked -------------------

// System calls that never reach a device other than a pseudo-terminal slave.
struct Seen {
    std::vector<std::string> opened; // every path open was asked for
    std::string swapTo; // opens of the link's device get this device instead
    std::set<int> fds; // descriptors handed out
    int touched = 0; // ioctl or write on one of them
};

// Every path that open is asked for is recorded. Any path outside /dev/pts/ fails with EACCES
// before reaching the real call. A non-empty swapTo makes the real open land on another device,
// which imitates a node replaced between the check and the open.
std::shared_ptr<const SysCalls> GuardedSys(std::shared_ptr<Seen> seen)
{
    auto sys = std::make_shared<SysCalls>(SysCalls::Real());
    const SysCalls real = SysCalls::Real();
    sys->open = [seen, real](const char* path, int flags) {
        seen->opened.emplace_back(path);
        std::string p = path;
        if (p.rfind("/dev/pts/", 0) != 0) {
            errno = EACCES; // never the real thing
            return -1;
        }
        const int fd = real.open(seen->swapTo.empty() ? path : seen->swapTo.c_str(), flags);
        if (fd >= 0)
            seen->fds.insert(fd);
        return fd;
    };
    sys->ioctl = [seen, real](int fd, unsigned long request, void* arg) {
        // count is 0 or 1, so touched counts only ioctl and write calls made on descriptors this
        // wrapper handed out.
        seen->touched += static_cast<int>(seen->fds.count(fd));
        return real.ioctl(fd, request, arg);
    };
    sys->write = [seen, real](int fd, const void* buf, std::size_t len) {
        seen->touched += static_cast<int>(seen->fds.count(fd));
        return real.write(fd, buf, len);
    };
    return sys;
}

TEST_F(CommOverPty, TerminalsConsolesAndOtherDevicesAreRefusedBeforeOpen)
{
    auto seen = std::make_shared<Seen>();
    auto& platform = Platform(GuardedSys(seen));
    const char* refused[] = {"/dev/tty", "/dev/console", "/dev/null", "/dev/zero", "/dev/full", "/dev/ptmx",
        "/dev/tty0", "/dev/tty1", "/dev/pts/ptmx"};
    // The numbers start at 20, away from COM7, and each target present on this machine gets its
    // own link.
    int16_t n = 20;
    for (const char* target : refused) {
        struct stat st { };
        if (stat(target, &st) != 0)
            continue; // not on this machine
        SCOPED_TRACE(target);
        ASSERT_EQ(symlink(target, (m_portsDir + "/COM" + std::to_string(n)).c_str()), 0);
        auto comm = platform.CreateComm();
        comm->CommPort(n);
        // The device behind the link is refused as OpenFailed, with a reason containing "refused".
        EXPECT_EQ(ErrcOf([&] { comm->PortOpen(true); }), CommErrc::OpenFailed);
        EXPECT_FALSE(comm->PortOpen());
        auto failure = platform.LastOpenFailure(n);
        ASSERT_TRUE(failure.has_value());
        EXPECT_NE(failure->szReason.find("refused"), std::string::npos) << failure->szReason;
        bool listed = false;
        // A refused link is also left out of the port list.
        for (const PortEntry& e : platform.PortList().Ports())
            listed |= e.nNumber == n;
        EXPECT_FALSE(listed);
        ++n;
    }
    // No path at all reached open, so every refusal happened before any open was tried.
    EXPECT_EQ(seen->opened, std::vector<std::string>{});

    // The pseudo-terminal next to them opens as before.
    auto comm = OpenComm();
    EXPECT_TRUE(comm->PortOpen());
    // Only the pty slave was opened.
    EXPECT_EQ(seen->opened, std::vector<std::string>{m_pty.SlavePath()});
}

TEST_F(CommOverPty, ADeviceSwappedBetweenCheckAndOpenIsNeverTouched)
{
    Pty other;
    auto seen = std::make_shared<Seen>();
    // The open of COM7's slave actually returns a descriptor on the other pty.
    seen->swapTo = other.SlavePath();
    auto& platform = Platform(GuardedSys(seen));
    auto comm = platform.CreateComm();
    comm->CommPort(kPort);
    comm->DTREnable(true);
    EXPECT_EQ(ErrcOf([&] { comm->PortOpen(true); }), CommErrc::OpenFailed);
    EXPECT_FALSE(comm->PortOpen());
    // There is exactly one open and no ioctl or write on its descriptor. The component notices, on
    // the opened descriptor itself, that the device is not the one it checked, and refuses before
    // configuring or writing to it.
    EXPECT_EQ(seen->opened.size(), 1u);
    EXPECT_EQ(seen->touched, 0);
    EXPECT_NE(platform.LastOpenFailure(kPort)->szReason.find("changed"), std::string::npos);
    // F_GETFD failing shows that the descriptor handed out was closed again.
    for (int fd : seen->fds)
        EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "descriptor left open";
    // The other pty's master received nothing.
    EXPECT_EQ(other.ReadAvailable(), "");
}

// A process of ours killed while it holds a pseudo-terminal must not leave
// the line locked for the next one: the lock died with it.
TEST_F(CommOverPty, AKilledHolderLeavesNoExclusiveFlagBehind)
{
    // The pipe lets the child report whether its open succeeded.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child builds a LinuxComm directly on its own port list and registry. The NoLoop watch
    // never fires, so no event loop is needed.
    if (child == 0) {
        // No Qt here: the component on a loop that watches nothing.
        struct NoLoop : linux_platform::IEventLoop {
            struct W : linux_platform::IFdWatch {
                void Enabled(bool) override { }
                bool Enabled() const override { return false; }
            };
            std::unique_ptr<linux_platform::IFdWatch> WatchReadable(int, std::function<void()>) override
            {
                return std::make_unique<W>();
            }
        } loop;
        linux_platform::PortListConfig cfg;
        cfg.sysfsRoot = m_tmp / "no-sysfs";
        cfg.portsDir = m_portsDir;
        cfg.systemPorts = false;
        linux_platform::LinuxPortList ports(cfg);
        linux_platform::CommRegistry registry;
        LinuxComm comm(ports, loop, registry);
        comm.CommPort(kPort);
        // The child reports 'n' unless PortOpen returns normally.
        char c = 'n';
        try {
            comm.PortOpen(true);
            c = 'y';
        } catch (...) {
        }
        // _exit leaves the forked copy without running the parent's exit handlers. pause keeps the
        // line held until the kill.
        if (write(ready[1], &c, 1) != 1)
            _exit(2);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char c = 0;
    // If the child dies before writing, read returns 0 and the assertion stops the test.
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    ASSERT_EQ(c, 'y');
    // SIGKILL gives the child no chance to close anything, so any cleanup is left to the kernel.
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);

    // Root may open past the flag: then ask the line itself.
    const int fd = open(m_pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << "locked out: " << strerror(errno);
    int excl = -1;
    ASSERT_EQ(ioctl(fd, TIOCGEXCL, &excl), 0);
    // TIOCGEXCL reads 0, so the exclusive flag did not outlive the killed holder.
    EXPECT_EQ(excl, 0);

    // A flag left by someone else is cleared once the lock is ours.
    ASSERT_EQ(ioctl(fd, TIOCEXCL, nullptr), 0);
    Platform();
    auto comm = OpenComm();
    ASSERT_TRUE(comm->PortOpen());
    // Read from the test's own descriptor, the flag is 0 again after the component's open.
    ASSERT_EQ(ioctl(fd, TIOCGEXCL, &excl), 0);
    EXPECT_EQ(excl, 0);
    close(fd);
}

// A line that hangs up while its link stays is reported like a removal, once.
TEST_F(CommOverPty, AHangUpIsReportedAsTheRemovalOfThePort)
{
    auto& platform = Platform();
    auto info = platform.CreateSysInfo();
    std::vector<std::string> notes;
    // Arrivals are recorded with a + prefix and removals with a - prefix.
    info->DeviceArrival = [&](int32_t, int32_t, const std::string& name, int32_t) { notes.push_back("+" + name); };
    info->DeviceRemoveComplete = [&](int32_t type, int32_t, const std::string& name, int32_t) {
        EXPECT_EQ(type, DBT_DEVTYP_PORT);
        notes.push_back("-" + name);
    };
    auto comm = OpenComm();
    m_pty.CloseMaster();
    // Closing the master hangs up the slave while the COM7 link stays in place.
    ASSERT_TRUE(SpinUntil([&] { return !notes.empty(); }, 5000));
    EXPECT_EQ(notes, std::vector<std::string>{"-COM7"});
    // The registry keeps a loss reason for the port that names the slave device.
    ASSERT_TRUE(platform.Registry().LossReason(kPort).has_value());
    EXPECT_NE(platform.Registry().LossReason(kPort)->find(m_pty.SlavePath()), std::string::npos);

    // The link going later is no news; a new one is.
    comm->PortOpen(false);
    notes.clear();
    ASSERT_EQ(unlink((m_portsDir + "/COM7").c_str()), 0);
    // After the owner has closed the port, removing the link gives no second removal.
    SpinFor(200);
    EXPECT_EQ(notes, std::vector<std::string>{});
    // A fresh pty linked as COM7 is reported as an arrival, and unlinking it as a removal, in that
    // order.
    Pty again;
    ASSERT_EQ(symlink(again.SlavePath().c_str(), (m_portsDir + "/COM7").c_str()), 0);
    ASSERT_TRUE(SpinUntil([&] { return !notes.empty(); }, 5000));
    ASSERT_EQ(unlink((m_portsDir + "/COM7").c_str()), 0);
    ASSERT_TRUE(SpinUntil([&] { return notes.size() >= 2; }, 5000));
    EXPECT_EQ(notes, (std::vector<std::string>{"+COM7", "-COM7"}));
}

TEST_F(CommOverPty, OpenFailuresMapToErrorsWithTheSystemsReason)
{
    struct Case {
        int err;
        CommErrc code;
        const char* hint;
    };
    // An empty hint matches any reason, since find with an empty string returns 0. Only the
    // permission and busy cases check for advice in the text.
    const Case cases[] = {
        {EACCES, CommErrc::PermissionDenied, "usermod -aG dialout"},
        {EPERM, CommErrc::PermissionDenied, "dialout"},
        {EBUSY, CommErrc::PortBusy, "another program"},
        {ENOENT, CommErrc::PortNotFound, ""},
        {ENODEV, CommErrc::PortNotFound, ""},
        {ENXIO, CommErrc::PortNotFound, ""},
        {EIO, CommErrc::OpenFailed, ""},
    };
    auto faults = std::make_shared<Faults>();
    auto& platform = Platform(FaultySys(faults));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        faults->openErrno = c.err;
        auto comm = platform.CreateComm();
        comm->CommPort(kPort);
        EXPECT_EQ(ErrcOf([&] { comm->PortOpen(true); }), c.code);
        EXPECT_FALSE(comm->PortOpen());
        auto failure = platform.LastOpenFailure(kPort);
        ASSERT_TRUE(failure.has_value());
        // The device path is known even though open failed, so the link is resolved before the
        // open is tried.
        EXPECT_EQ(failure->sysErrno, c.err);
        EXPECT_EQ(failure->szDevice, m_pty.SlavePath());
        EXPECT_NE(failure->szReason.find(c.hint), std::string::npos) << failure->szReason;
        // The reason is a single line.
        EXPECT_EQ(failure->szReason.find('\n'), std::string::npos);
    }

    faults->openErrno = 0;
    faults->openEintr = 3; // interrupted opens are retried
    // The faults stay installed. With openErrno cleared, the three interrupted opens are followed
    // by a real one.
    auto comm = OpenComm();
    EXPECT_TRUE(comm->PortOpen());
}

TEST_F(CommOverPty, WritesRetryInterruptsContinueShortWritesAndGiveUpOnStalls)
{
    auto faults = std::make_shared<Faults>();
    LinuxComm::Options opt;
    // A stall limit of 50 ms bounds how long a write may make no progress.
    opt.nWriteStallMs = 50;
    Platform(FaultySys(faults), opt);
    auto comm = OpenComm();
    // The message is 19 bytes long.
    const std::string msg = "\x02N0123456789ABCDEF\r";
    auto send = [&] { comm->Output(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()); };
    auto received = [&] {
        std::string got;
        SpinUntil(
            [&] {
                got += m_pty.ReadAvailable();
                return got.size() >= msg.size();
            },
            5000);
        return got;
    };

    // After two interrupts, 3-byte short writes deliver the 19 bytes over 7 writes, and all of
    // them must arrive in order.
    faults->writeEintr = 2;
    faults->writeMax = 3;
    send();
    EXPECT_EQ(received(), msg);

    // A full queue that drains after a while.
    faults->writeMax = 0;
    // Four full-queue results are each followed by the real poll, which finds the pty writable,
    // and the fifth write goes through.
    faults->writeEagain = 4;
    send();
    EXPECT_EQ(received(), msg);

    // A queue that never drains: fails once poll times out, without spinning.
    faults->writeEagain = -1;
    // Poll reporting a timeout ends the send with WriteFailed. At most 2 writes show the failure
    // is reached without a retry loop.
    faults->pollResult = 0;
    faults->writes = 0;
    EXPECT_EQ(ErrcOf(send), CommErrc::WriteFailed);
    EXPECT_LE(faults->writes, 2);

    // A device that claims room but takes nothing: paced, then given up.
    faults->pollResult = 1;
    faults->writes = 0;
    EXPECT_EQ(ErrcOf(send), CommErrc::WriteFailed);
    EXPECT_LE(faults->writes, 60);

    // The device gone under the write.
    faults->writeEagain = 0;
    faults->pollResult = -2;
    // EIO is taken as the device going away. It sets DeviceGone, and later sends fail with
    // DeviceRemoved even after the errno fault is cleared.
    faults->writeErrno = EIO;
    EXPECT_EQ(ErrcOf(send), CommErrc::DeviceRemoved);
    EXPECT_TRUE(static_cast<LinuxComm&>(*comm).DeviceGone());
    faults->writeErrno = 0;
    EXPECT_EQ(ErrcOf(send), CommErrc::DeviceRemoved);
}

TEST_F(CommOverPty, EndOfFileOnReadStopsWatching)
{
    auto faults = std::make_shared<Faults>();
    Platform(FaultySys(faults));
    auto comm = OpenComm();
    auto& lc = static_cast<LinuxComm&>(*comm);
    // End of file is set before the byte is sent, so the read triggered by it sees 0. That leaves
    // the buffer empty and the port open but no longer watched.
    faults->readEof = true;
    m_pty.Write("x");
    ASSERT_TRUE(SpinUntil([&] { return lc.DeviceGone(); }, 5000));
    EXPECT_FALSE(lc.Watching());
    EXPECT_EQ(comm->InBufferCount(), 0);
    EXPECT_TRUE(comm->PortOpen());
}

} // namespace
} // namespace tkr740
