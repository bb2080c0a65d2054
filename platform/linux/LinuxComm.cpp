// SPDX-License-Identifier: MIT
#include "LinuxComm.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>

#include "LineGuard.h"
#include "LineTermios.h"
#include "platform/PortName.h"
#include "platform/SettingsText.h"

namespace tkr740::linux_platform {

namespace {

std::string ErrnoText(int e)
{
    return std::strerror(e);
}

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

LinuxComm::LinuxComm(
    LinuxPortList& ports, IEventLoop& loop, CommRegistry& registry, std::shared_ptr<const SysCalls> sys, Options opt)
    : m_ports(ports)
    , m_loop(loop)
    , m_registry(registry)
    , m_sys(sys ? std::move(sys) : RealSysCalls())
    , m_opt(opt)
{
    if (m_opt.nInputCap == 0)
        m_opt.nInputCap = 1;
}

LinuxComm::~LinuxComm()
{
    *m_alive = false;
    Close();
}

void LinuxComm::PortOpen(bool bOpen)
{
    if (bOpen) {
        if (m_fd >= 0)
            throw CommError(CommErrc::PortAlreadyOpen);
        Open();
    } else {
        Close();
    }
}

void LinuxComm::CommPort(int16_t nPort)
{
    if (nPort < 1 || nPort > 255)
        throw CommError(CommErrc::InvalidPortNumber);
    if (m_fd >= 0)
        throw CommError(CommErrc::PortAlreadyOpen);
    m_nPort = nPort;
}

void LinuxComm::Settings(const std::string& szSettings)
{
    auto ls = ParseSettings(szSettings);
    if (!ls)
        throw CommError(CommErrc::InvalidSettings, "\"" + szSettings + "\"");
    if (m_fd >= 0 && !m_bGone) {
        if (int e = ApplyLineSettings(*m_sys, m_fd, *ls))
            throw CommError(CommErrc::SetStateFailed, ErrnoText(e));
    }
    m_szSettings = szSettings;
}

void LinuxComm::FailOpen(CommErrc code, const std::string& szDevice, int sysErrno, const std::string& szReason)
{
    OpenFailure f;
    f.nPort = m_nPort;
    f.szDevice = szDevice;
    f.sysErrno = sysErrno;
    f.szReason = szReason;
    m_registry.RecordFailure(f);
    throw CommError(code, szReason);
}

void LinuxComm::Open()
{
    const std::string szName = ComName(m_nPort);
    auto ls = ParseSettings(m_szSettings);
    if (!ls) // Settings() never stores such a text; kept for safety
        FailOpen(CommErrc::InvalidSettings, {}, 0, "settings \"" + m_szSettings + "\" refused");

    std::string szDevice, szRefused;
    for (const PortEntry& e : m_ports.Listing()) {
        if (e.nNumber != m_nPort)
            continue;
        if (e.szRefused.empty()) {
            szDevice = e.szDevice;
            break;
        }
        if (szRefused.empty())
            szRefused = e.szRefused;
    }
    if (szDevice.empty() && !szRefused.empty())
        FailOpen(CommErrc::OpenFailed, {}, 0, szName + " refused: " + szRefused);
    if (szDevice.empty())
        FailOpen(CommErrc::PortNotFound, {}, 0, "no serial device is listed as " + szName);

    // The system's reason, and what the user can do about it.
    auto failErrno = [&](int e) {
        const CommErrc code = ErrcFromErrno(e, CommErrc::OpenFailed);
        std::string why = szDevice + ": " + ErrnoText(e);
        if (code == CommErrc::PermissionDenied)
            why += " (join the dialout group: sudo usermod -aG dialout $USER, then log in again)";
        else if (code == CommErrc::PortBusy)
            why += " (in use by another program)";
        FailOpen(code, szDevice, e, why);
    };

    // Only a serial line is opened: decided on the device itself, before
    // anything can reach it.
    struct stat checked { };
    if (m_sys->stat(szDevice.c_str(), &checked) != 0)
        failErrno(errno);
    if (std::string why = LineRefusal(checked, m_ports.Guard()); !why.empty())
        FailOpen(CommErrc::OpenFailed, szDevice, 0, szDevice + ": refused: " + why + " (only serial lines are opened)");

    const int fd
        = RetryOnEintr([&] { return m_sys->open(szDevice.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); });
    if (fd < 0)
        failErrno(errno);

    // From here on a failure must not leak the descriptor.
    auto fail = [&](CommErrc code, int e, const std::string& why) {
        m_sys->close(fd);
        FailOpen(code, szDevice, e, why);
    };

    // The node may have been swapped between the check and the open.
    struct stat opened { };
    if (m_sys->fstat(fd, &opened) != 0)
        fail(CommErrc::OpenFailed, errno, szDevice + ": " + ErrnoText(errno));
    if (!SameDeviceNode(checked, opened))
        fail(CommErrc::OpenFailed, 0, szDevice + ": refused: the device changed while it was being opened");

    if (RetryOnEintr([&] { return m_sys->flock(fd, LOCK_EX | LOCK_NB); }) != 0) {
        const int e = errno;
        fail(ErrcFromErrno(e, CommErrc::OpenFailed), e,
            e == EWOULDBLOCK ? szDevice + ": in use by another program" : szDevice + ": lock failed: " + ErrnoText(e));
    }
    // The lock is what counts. The exclusive flag also keeps out openers
    // that ignore it, but it lives as long as the line does: on a real line
    // that ends with the last close, while a pseudo-terminal's other end
    // keeps it, so one of ours killed there would lock every later user
    // out. There it is not set, and a flag left set is cleared now that the
    // lock is ours (only root gets this far past it).
    m_bExclusive = !IsPseudoTerminal(opened.st_rdev);
    if (m_bExclusive) {
        m_sys->ioctl(fd, TIOCEXCL, nullptr);
    } else {
        int nExcl = 0;
        if (m_sys->ioctl(fd, TIOCGEXCL, &nExcl) == 0 && nExcl)
            m_sys->ioctl(fd, TIOCNXCL, nullptr);
    }

    if (int e = ApplyLineSettings(*m_sys, fd, *ls))
        fail(CommErrc::SetStateFailed, e, szDevice + ": cannot configure the line: " + ErrnoText(e));

    // Bytes that arrived before we opened belong to nobody.
    m_sys->ioctl(fd, TCFLSH, reinterpret_cast<void*>(static_cast<intptr_t>(TCIFLUSH)));

    m_fd = fd;
    m_szDevice = szDevice;
    m_bGone = false;
    m_abyIn.clear();
    m_nCommEvent = 0;
    SetModemLine(TIOCM_DTR, m_bDtr);
    SetModemLine(TIOCM_RTS, m_bRts);
    m_bGoneReported = false;
    m_szGoneReason.clear();
    m_registry.AddLine(fd);
    m_registry.Opened(m_nPort);
    try {
        m_watch = m_loop.WatchReadable(fd, [this] { OnReadable(); });
    } catch (...) {
        Close();
        throw;
    }
}

void LinuxComm::Close()
{
    m_watch.reset();
    if (m_fd >= 0) {
        m_registry.RemoveLine(m_fd);
        // The exclusive flag outlives our descriptor while anyone else holds
        // the line (a pty's master does): clear it or we cannot reopen.
        if (!m_bGone && m_bExclusive)
            m_sys->ioctl(m_fd, TIOCNXCL, nullptr);
        m_sys->close(m_fd); // also drops the lock; never retried on EINTR
    }
    m_fd = -1;
    m_szDevice.clear();
    m_bGone = false;
    m_bExclusive = false;
    m_abyIn.clear();
}

void LinuxComm::SetModemLine(int bit, bool bOn)
{
    if (m_fd < 0 || m_bGone)
        return;
    int bits = bit;
    // Pseudo-terminals and some adapters have no modem lines (ENOTTY, EINVAL).
    m_sys->ioctl(m_fd, bOn ? TIOCMBIS : TIOCMBIC, &bits);
}

void LinuxComm::DTREnable(bool b)
{
    m_bDtr = b;
    SetModemLine(TIOCM_DTR, b);
}

void LinuxComm::RTSEnable(bool b)
{
    m_bRts = b;
    SetModemLine(TIOCM_RTS, b);
}

bool LinuxComm::Watching() const
{
    return m_watch && m_watch->Enabled();
}

void LinuxComm::UpdateWatch()
{
    if (m_watch)
        m_watch->Enabled(m_fd >= 0 && !m_bGone && m_abyIn.size() < m_opt.nInputCap);
}

void LinuxComm::InBufferCount(int32_t nCount)
{
    if (nCount != 0)
        return;
    m_abyIn.clear();
    if (m_fd >= 0 && !m_bGone)
        m_sys->ioctl(m_fd, TCFLSH, reinterpret_cast<void*>(static_cast<intptr_t>(TCIFLUSH)));
    UpdateWatch();
}

void LinuxComm::Input(std::vector<uint8_t>& abyData)
{
    abyData.assign(m_abyIn.begin(), m_abyIn.end());
    m_abyIn.clear();
    UpdateWatch();
}

void LinuxComm::MarkGone(const std::string& szReason)
{
    if (!m_bGone)
        m_szGoneReason = szReason;
    m_bGone = true;
    UpdateWatch();
}

void LinuxComm::ReportGone()
{
    if (m_fd < 0 || !m_bGone || m_bGoneReported)
        return;
    m_bGoneReported = true;
    m_registry.HungUp(m_nPort, m_szDevice + ": " + m_szGoneReason);
}

bool LinuxComm::Drain()
{
    bool bAdded = false;
    uint8_t chunk[4096];
    while (m_abyIn.size() < m_opt.nInputCap) {
        std::size_t want = std::min(sizeof chunk, m_opt.nInputCap - m_abyIn.size());
        const ssize_t n = RetryOnEintr([&] { return m_sys->read(m_fd, chunk, want); });
        if (n > 0) {
            m_abyIn.insert(m_abyIn.end(), chunk, chunk + n);
            bAdded = true;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        // End of file or any other error: a hung-up or vanished device.
        // Watching it further would only spin.
        MarkGone(n == 0 ? "the line hung up" : ErrnoText(errno));
        break;
    }
    return bAdded;
}

void LinuxComm::OnReadable()
{
    if (m_fd < 0 || m_bGone)
        return;
    bool bAdded = Drain();
    if (!bAdded && !m_bGone) {
        // Woken with nothing to read: a hang-up that read() does not report.
        pollfd p{m_fd, POLLIN, 0};
        if (m_sys->poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) && !(p.revents & POLLIN))
            MarkGone("the line hung up");
    }
    UpdateWatch();
    std::shared_ptr<bool> alive = m_alive;
    if (bAdded && m_nRThreshold > 0 && m_abyIn.size() >= static_cast<std::size_t>(m_nRThreshold)) {
        m_nCommEvent = comEvReceive;
        // The handler may close or destroy this component.
        if (auto handler = OnComm)
            handler();
        if (!*alive)
            return;
    }
    ReportGone();
}

void LinuxComm::Output(const uint8_t* pData, std::size_t nLen)
{
    if (m_fd < 0)
        throw CommError(CommErrc::PortNotOpen);
    if (m_bGone)
        throw CommError(CommErrc::DeviceRemoved, m_szDevice);
    std::size_t done = 0;
    int64_t deadline = NowMs() + m_opt.nWriteStallMs;
    bool bPolledReady = false;
    auto stalled = [&] {
        return CommError(CommErrc::WriteFailed,
            m_szDevice + ": output stalled (" + std::to_string(done) + " of " + std::to_string(nLen) + " bytes sent)");
    };
    // The device went away under the write: told once, then to the caller.
    auto removed = [&](const std::string& szReason) {
        MarkGone(szReason);
        std::string what = m_szDevice + ": " + m_szGoneReason;
        ReportGone();
        return CommError(CommErrc::DeviceRemoved, what);
    };
    while (done < nLen) {
        const ssize_t n = RetryOnEintr([&] { return m_sys->write(m_fd, pData + done, nLen - done); });
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            deadline = NowMs() + m_opt.nWriteStallMs;
            bPolledReady = false;
            continue;
        }
        const int e = n < 0 ? errno : EAGAIN;
        if (e != EAGAIN && e != EWOULDBLOCK) {
            const CommErrc code = ErrcFromErrno(e, CommErrc::WriteFailed);
            if (code == CommErrc::DeviceRemoved)
                throw removed(ErrnoText(e));
            throw CommError(code, m_szDevice + ": " + ErrnoText(e));
        }
        // Said writable, then refused again: pause rather than spin.
        if (bPolledReady)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (deadline - NowMs() <= 0)
            throw stalled();
        pollfd p{m_fd, POLLOUT, 0};
        const int r = RetryOnEintr([&] {
            return m_sys->poll(&p, 1, static_cast<int>(std::clamp<int64_t>(deadline - NowMs(), 0, INT32_MAX)));
        });
        if (r < 0)
            throw CommError(CommErrc::WriteFailed, m_szDevice + ": " + ErrnoText(errno));
        if (r == 0) // waited the whole time and nothing drained
            throw stalled();
        if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) && !(p.revents & POLLOUT))
            throw removed("the line hung up");
        bPolledReady = true;
    }
}

} // namespace tkr740::linux_platform
