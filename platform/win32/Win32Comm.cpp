// SPDX-License-Identifier: MIT
#include "Win32Comm.h"

#include <windows.h>

#include <algorithm>

#include "Win32Error.h"
#include "Win32Platform.h"
#include "platform/SettingsText.h"

namespace tkr740::win32_platform {

// The event is manual-reset and tied to the overlapped request. After a one-second wait the
// request is cancelled, and GetOverlappedResult with bWait TRUE blocks until the request has
// really ended, so ov and its event are released only after the system has finished with them.
bool SerialIoctl(void* h, uint32_t code, void* pIn, uint32_t nIn, void* pOut, uint32_t nOut)
{
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!ov.hEvent)
        return false;
    DWORD n = 0;
    BOOL ok = DeviceIoControl(h, code, pIn, nIn, pOut, nOut, &n, &ov);
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
        if (WaitForSingleObject(ov.hEvent, 1000) != WAIT_OBJECT_0)
            CancelIo(h);
        ok = GetOverlappedResult(h, &ov, &n, TRUE);
    }
    CloseHandle(ov.hEvent);
    return ok != 0;
}

void* HandleOf(int32_t hCom)
{
    // This round-trips with CommIdOf only while the handle value fits in 32 bits.
    return reinterpret_cast<void*>(static_cast<intptr_t>(hCom));
}

int32_t CommIdOf(void* h)
{
    return static_cast<int32_t>(reinterpret_cast<intptr_t>(h));
}

// The overlapped wait lives on the heap so that Close can leave it allocated if the system may
// still write into ov. hWaitEvent belongs to the WaitCommEvent request the pump watches; hIoEvent
// serves the reads and writes, which are issued one at a time.
struct Win32Comm::Pending {
    OVERLAPPED ov{};
    DWORD dwMask = 0;
    bool bInFlight = false;
    // The count goes back to 0 after any wait that succeeds. Aborted waits neither count nor reset
    // it.
    int nFailures = 0; // waits that ended in an error, one after the other
    // Either event can fail to be created and stay null; Open checks both before using the line.
    HANDLE hWaitEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE hIoEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ~Pending()
    {
        if (hWaitEvent)
            CloseHandle(hWaitEvent);
        if (hIoEvent)
            CloseHandle(hIoEvent);
    }
};

namespace {

// Applies a settings text to an open line; 0 or the system's error.
DWORD ApplySettings(HANDLE h, const LineSettings& ls, bool bDtr, bool bRts)
{
    ::DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    // When no state can be read, the fallback starts from a zeroed DCB with common XON/XOFF
    // characters and limits, and every other field is then set below.
    if (!GetCommState(h, &dcb)) {
        // Some drivers cannot report their modem state, and so no state at
        // all (Wine's pseudo-terminals): start from the usual values.
        dcb = ::DCB{};
        dcb.DCBlength = sizeof dcb;
        dcb.XonChar = 0x11;
        dcb.XoffChar = 0x13;
        dcb.XonLim = 2048;
        dcb.XoffLim = 512;
    }
    dcb.BaudRate = ls.lBaud;
    dcb.ByteSize = static_cast<BYTE>(ls.nDataBits);
    switch (ls.cParity) {
    case 'E':
        dcb.Parity = EVENPARITY;
        break;
    case 'O':
        dcb.Parity = ODDPARITY;
        break;
    case 'M':
        dcb.Parity = MARKPARITY;
        break;
    case 'S':
        dcb.Parity = SPACEPARITY;
        break;
    default:
        dcb.Parity = NOPARITY;
        break;
    }
    // nStopHalves counts half stop bits: 4 gives two, 3 gives one and a half, and any other value
    // gives one.
    dcb.StopBits = ls.nStopHalves == 4 ? TWOSTOPBITS : ls.nStopHalves == 3 ? ONE5STOPBITS : ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = ls.cParity != 'N';
    // All hardware and software flow control is switched off. DTR and RTS are held as steady
    // levels taken from the component's flags.
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
    dcb.fDtrControl = bDtr ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
    dcb.fRtsControl = bRts ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
    if (!SetCommState(h, &dcb))
        return GetLastError();
    return 0;
}

} // namespace

Win32Comm::Win32Comm(Win32Platform& platform, Win32CommOptions opt)
    : m_platform(platform)
    , m_opt(opt)
{
    // Reading needs room in the buffer (both ArmWait and Drain check the cap), so a cap of 0 would
    // stop all input. It is raised to 1 instead.
    if (m_opt.nInputCap == 0)
        m_opt.nInputCap = 1;
}

Win32Comm::~Win32Comm()
{
    Close();
}

void Win32Comm::PortOpen(bool bOpen)
{
    // Opening an open port throws. Closing is always accepted, even when the port is already
    // closed.
    if (bOpen) {
        if (m_h)
            throw CommError(CommErrc::PortAlreadyOpen);
        Open();
    } else {
        Close();
    }
}

void Win32Comm::CommPort(int16_t nPort)
{
    if (nPort < 1 || nPort > 255)
        throw CommError(CommErrc::InvalidPortNumber);
    // The port number can change only while the port is closed.
    if (m_h)
        throw CommError(CommErrc::PortAlreadyOpen);
    m_nPort = nPort;
}

void Win32Comm::Settings(const std::string& szSettings)
{
    // An invalid text throws before anything changes. On an open, present line the text is stored
    // only after the driver accepts it, so a refused text leaves the old one in place. On a closed
    // or gone line it is only stored, and Open applies it later.
    auto ls = ParseSettings(szSettings);
    if (!ls)
        throw CommError(CommErrc::InvalidSettings, "\"" + szSettings + "\"");
    if (m_h && !m_bGone) {
        if (DWORD e = ApplySettings(m_h, *ls, m_bDtr, m_bRts))
            throw CommError(CommErrcFromSystem(e, PortStep::Configure), SystemErrorText(e));
    }
    m_szSettings = szSettings;
}

void Win32Comm::FailOpen(uint32_t dwError, const std::string& szDevice, const std::string& szWhat)
{
    // With no step named, the error is classed as a failure to open; otherwise it is classed as a
    // failure to configure.
    const CommErrc code = szWhat.empty() ? CommErrcFromSystem(dwError, PortStep::Open)
                                         : CommErrcFromSystem(dwError, PortStep::Configure);
    std::string szReason = szDevice + ": " + (szWhat.empty() ? "" : szWhat + ": ") + SystemErrorText(dwError);
    if (code == CommErrc::PortBusy)
        szReason += " (in use by another program)";
    OpenFailure f;
    f.nPort = m_nPort;
    f.szDevice = szDevice;
    f.sysErrno = static_cast<int>(dwError);
    f.szReason = szReason;
    // The failure is recorded with the platform before the throw; a later successful Open clears
    // it for this port.
    m_platform.RecordFailure(f);
    throw CommError(code, szReason);
}

void Win32Comm::Open()
{
    const std::string szDevice = "\\\\.\\COM" + std::to_string(m_nPort);
    auto ls = ParseSettings(m_szSettings);
    if (!ls) // Settings() never stores such a text; kept for safety
        FailOpen(ERROR_INVALID_PARAMETER, szDevice, "settings \"" + m_szSettings + "\" refused");

    // A share mode of 0 gives exclusive access. FILE_FLAG_OVERLAPPED lets the event wait, the
    // reads and the writes each be pending on the same handle.
    HANDLE h = CreateFileA(
        szDevice.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        FailOpen(GetLastError(), szDevice, {});

    // The error is read before CloseHandle can overwrite it. FailOpen always throws, so the lambda
    // never returns to the steps after a failure.
    auto fail = [&](const char* szWhat) {
        const DWORD e = GetLastError();
        CloseHandle(h);
        FailOpen(e, szDevice, szWhat);
    };
    if (DWORD e = ApplySettings(h, *ls, m_bDtr, m_bRts)) {
        // SetLastError lets fail pick up the code that ApplySettings returned instead of reading
        // it from the system.
        SetLastError(e);
        fail("cannot configure the line");
    }
    // Reads return at once with what is there; the pump waits, not ReadFile.
    COMMTIMEOUTS t{};
    // With ReadIntervalTimeout at MAXDWORD and the total read time-outs at zero, ReadFile returns
    // at once with whatever is buffered. The write constant bounds every write.
    t.ReadIntervalTimeout = MAXDWORD;
    t.WriteTotalTimeoutConstant = m_opt.nWriteTimeoutMs;
    if (!SetCommTimeouts(h, &t))
        fail("cannot set the time-outs");
    if (!SetCommMask(h, EV_RXCHAR))
        fail("cannot watch for received bytes");
    // Bytes that arrived before we opened belong to nobody.
    PurgeComm(h, PURGE_RXCLEAR | PURGE_RXABORT);

    m_wait = new Pending;
    if (!m_wait->hWaitEvent || !m_wait->hIoEvent) {
        delete m_wait;
        m_wait = nullptr;
        fail("cannot make an event");
    }
    // m_h is set only after every step has succeeded, so a failed open leaves the component
    // closed. The wait handle is registered before ArmWait, which may set the event at once.
    m_h = h;
    m_bGone = false;
    m_abyIn.clear();
    m_nCommEvent = 0;
    m_platform.AddLine(h);
    m_platform.ClearFailure(m_nPort);
    m_waitId = m_platform.AddWaitHandle(m_wait->hWaitEvent, [this] { OnSignal(); });
    ArmWait();
}

void Win32Comm::Close()
{
    if (m_waitId)
        m_platform.RemoveWaitHandle(m_waitId);
    m_waitId = 0;
    if (m_h) {
        m_platform.RemoveLine(m_h);
        // With no request in flight, the handle can be closed and the wait freed straight away.
        bool bDone = !m_wait || !m_wait->bInFlight;
        if (!bDone) {
            // A new mask ends a pending wait at once. Its event may have been
            // set by us, so ask the request itself whether it is over.
            SetCommMask(m_h, 0);
            CancelIo(m_h);
            DWORD n = 0;
            // The request is over if it completed, or if it failed with anything other than a
            // time-out.
            bDone = GetOverlappedResultEx(m_h, &m_wait->ov, &n, 1000, FALSE) || GetLastError() != WAIT_TIMEOUT;
        }
        CloseHandle(m_h);
        if (!bDone) {
            // After the handle is closed, this polls up to 50 times at 10 ms, about half a second,
            // for the request to end.
            for (int i = 0; i < 50 && !HasOverlappedIoCompleted(&m_wait->ov); ++i)
                Sleep(10);
            bDone = HasOverlappedIoCompleted(&m_wait->ov);
        }
        if (!bDone)
            m_wait = nullptr; // the system may still write into it: never freed
    }
    // When the request may still be running, m_wait is already null here and the delete does
    // nothing.
    delete m_wait;
    m_wait = nullptr;
    m_h = nullptr;
    m_bGone = false;
    m_abyIn.clear();
}

void Win32Comm::MarkGone()
{
    // The handle stays open. Drain stops reading and Output throws DeviceRemoved until Close.
    m_bGone = true;
    // A device that is gone signals nothing useful any more.
    if (m_waitId)
        m_platform.RemoveWaitHandle(m_waitId);
    m_waitId = 0;
}

void Win32Comm::ArmWait()
{
    // No new wait starts while the port is closed or gone, while a wait is already pending, or
    // while the buffer is full. Input and InBufferCount(0) call ArmWait again after making room,
    // so a full buffer pauses reading instead of dropping bytes.
    if (!m_h || m_bGone || !m_wait || m_wait->bInFlight || m_abyIn.size() >= m_opt.nInputCap)
        return;
    ResetEvent(m_wait->hWaitEvent);
    m_wait->ov = OVERLAPPED{};
    m_wait->ov.hEvent = m_wait->hWaitEvent;
    m_wait->dwMask = 0;
    // The wait completed immediately, so bInFlight stays false; the set event makes the pump call
    // OnSignal to read.
    if (WaitCommEvent(m_h, &m_wait->dwMask, &m_wait->ov)) {
        SetEvent(m_wait->hWaitEvent); // happened already
    } else if (GetLastError() == ERROR_IO_PENDING) {
        m_wait->bInFlight = true;
    } else {
        // Any other error is taken to mean the device is gone.
        MarkGone();
        return;
    }
    // Bytes that came between the last read and the new wait may raise no
    // event of their own: have the pump look.
    COMSTAT st{};
    DWORD dwErrors = 0;
    if (ClearCommError(m_h, &dwErrors, &st) && st.cbInQue > 0)
        SetEvent(m_wait->hWaitEvent);
}

void Win32Comm::OnSignal()
{
    if (!m_h || !m_wait)
        return;
    ResetEvent(m_wait->hWaitEvent);
    if (m_wait->bInFlight) {
        DWORD n = 0;
        // With bWait FALSE, ERROR_IO_INCOMPLETE means the wait is still pending, for example when
        // ArmWait set the event itself. The wait then stays in flight and the queued bytes are
        // drained anyway.
        if (GetOverlappedResult(m_h, &m_wait->ov, &n, FALSE)) {
            m_wait->bInFlight = false;
            m_wait->nFailures = 0;
        } else if (const DWORD e = GetLastError(); e != ERROR_IO_INCOMPLETE) {
            m_wait->bInFlight = false;
            // Wine ends a pending wait as aborted when the line is written
            // to: nothing is wrong then, the next wait takes over.
            if (IsDeviceGone(e) || (e != ERROR_OPERATION_ABORTED && ++m_wait->nFailures > 3)) {
                MarkGone();
                return;
            }
        }
    }
    const bool bAdded = Drain();
    // ArmWait runs after Drain so that its cap check sees the new buffer size.
    ArmWait();
    // OnComm fires only when this signal added bytes and the buffer holds at least RThreshold
    // bytes; a threshold of 0 or less disables it. Example: with a threshold of 5, a buffer of 3
    // that gains 4 bytes holds 7 and fires.
    if (bAdded && m_nRThreshold > 0 && m_abyIn.size() >= static_cast<std::size_t>(m_nRThreshold)) {
        m_nCommEvent = comEvReceive;
        // Last thing: the handler may close or destroy this component.
        if (auto handler = OnComm)
            handler();
    }
}

bool Win32Comm::Drain()
{
    bool bAdded = false;
    uint8_t chunk[4096];
    // The loop ends when the device is gone, the buffer is full, the driver queue is empty, or a
    // read fails.
    while (!m_bGone && m_abyIn.size() < m_opt.nInputCap) {
        COMSTAT st{};
        DWORD dwErrors = 0;
        if (!ClearCommError(m_h, &dwErrors, &st)) {
            if (IsDeviceGone(GetLastError()))
                MarkGone();
            break;
        }
        if (st.cbInQue == 0)
            break;
        // The read size is capped by the queued count, the 4096-byte chunk and the room left.
        // Example: 10000 queued with 576 bytes of room reads 576.
        const DWORD want
            = static_cast<DWORD>(std::min<std::size_t>({st.cbInQue, sizeof chunk, m_opt.nInputCap - m_abyIn.size()}));
        OVERLAPPED ov{};
        ov.hEvent = m_wait->hIoEvent;
        ResetEvent(ov.hEvent);
        DWORD got = 0;
        if (!ReadFile(m_h, chunk, want, &got, &ov)) {
            const DWORD e = GetLastError();
            if (e != ERROR_IO_PENDING) {
                if (IsDeviceGone(e))
                    MarkGone();
                break;
            }
            // The time-outs make reads return at once; never hang on one that does not.
            if (WaitForSingleObject(ov.hEvent, 1000) != WAIT_OBJECT_0)
                CancelIo(m_h);
            if (!GetOverlappedResult(m_h, &ov, &got, TRUE)) {
                if (IsDeviceGone(GetLastError()))
                    MarkGone();
                break;
            }
        }
        // A read that yields nothing stops the loop instead of spinning on it.
        if (got == 0)
            break;
        m_abyIn.insert(m_abyIn.end(), chunk, chunk + got);
        bAdded = true;
    }
    return bAdded;
}

void Win32Comm::DTREnable(bool b)
{
    // The flag is stored even while the port is closed or gone; Open applies it through
    // ApplySettings. The result of EscapeCommFunction is not checked.
    m_bDtr = b;
    if (m_h && !m_bGone)
        EscapeCommFunction(m_h, b ? SETDTR : CLRDTR); // pseudo-terminals have no modem lines
}

void Win32Comm::RTSEnable(bool b)
{
    m_bRts = b;
    if (m_h && !m_bGone)
        EscapeCommFunction(m_h, b ? SETRTS : CLRRTS);
}

void Win32Comm::InBufferCount(int32_t nCount)
{
    // Only a count of 0 does anything. It empties both the local buffer and the driver's receive
    // queue; any other value is ignored.
    if (nCount != 0)
        return;
    m_abyIn.clear();
    if (m_h && !m_bGone)
        PurgeComm(m_h, PURGE_RXCLEAR);
    // The buffer now has room, so reading can resume.
    ArmWait();
}

void Win32Comm::Input(std::vector<uint8_t>& abyData)
{
    // Everything buffered is handed over and the buffer is emptied; ArmWait then resumes reading
    // if it had stopped at the cap.
    abyData.assign(m_abyIn.begin(), m_abyIn.end());
    m_abyIn.clear();
    ArmWait();
}

void Win32Comm::Output(const uint8_t* pData, std::size_t nLen)
{
    // A closed port is reported before a gone device is checked.
    if (!m_h)
        throw CommError(CommErrc::PortNotOpen);
    const std::string szDevice = "COM" + std::to_string(m_nPort);
    if (m_bGone)
        throw CommError(CommErrc::DeviceRemoved, szDevice);
    std::size_t done = 0;
    while (done < nLen) {
        // Writes go out in pieces of at most 65536 bytes. Example: 150000 bytes go as 65536, 65536
        // and 18928 when each piece is written in full.
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(nLen - done, 1u << 16));
        OVERLAPPED ov{};
        ov.hEvent = m_wait->hIoEvent;
        ResetEvent(ov.hEvent);
        DWORD n = 0;
        if (!WriteFile(m_h, pData + done, want, &n, &ov)) {
            DWORD e = GetLastError();
            if (e == ERROR_IO_PENDING) {
                // The wait allows one second more than the write time-out, so the driver's own
                // time-out normally ends the write first. GetOverlappedResult with bWait TRUE then
                // waits for any cancelled write to end before ov is reused.
                if (WaitForSingleObject(ov.hEvent, m_opt.nWriteTimeoutMs + 1000) != WAIT_OBJECT_0)
                    CancelIo(m_h);
                if (GetOverlappedResult(m_h, &ov, &n, TRUE))
                    e = 0;
                else
                    e = GetLastError();
            }
            if (e != 0) {
                if (IsDeviceGone(e)) {
                    MarkGone();
                    throw CommError(CommErrc::DeviceRemoved, szDevice + ": " + SystemErrorText(e));
                }
                throw CommError(CommErrcFromSystem(e, PortStep::Write), szDevice + ": " + SystemErrorText(e));
            }
        }
        // A write that completes with zero bytes throws, reporting how far it got, instead of
        // looping for ever.
        if (n == 0)
            throw CommError(CommErrc::WriteFailed,
                szDevice + ": output stalled (" + std::to_string(done) + " of " + std::to_string(nLen)
                    + " bytes sent)");
        // A partial write continues from where it stopped.
        done += n;
    }
}

} // namespace tkr740::win32_platform
