// SPDX-License-Identifier: MIT
#pragma once
// The TKR740 reader control: owns one serial port and everything said on it.
// Every member runs on the host's thread; nothing here is thread-safe.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <tkr740/Export.h>

namespace tkr740 {

class IPlatform;
class IMSComm;
class ITimer;
class ISysInfo;

// One entry of the event queue: the event code, then its values.
// 1 card (card text), 2 card removed, 3 key pressed, 4 port (name, status).
struct EventItem {
    int16_t nCode = 0;
    std::vector<std::string> aValues;
};

class TKR740_EXPORT ucTKR740 {
public:
    // On the Linux platform and the running Qt event loop.
    ucTKR740();
    // On any platform (tests, simulations). The platform must outlive the control.
    explicit ucTKR740(IPlatform& platform);
    ~ucTKR740();
    ucTKR740(const ucTKR740&) = delete;
    ucTKR740& operator=(const ucTKR740&) = delete;

    // Events; one without a handler is not delivered.
    std::function<void(const std::string& szError)> OnError;
    std::function<void(const std::string& szCardID)> OnCard;
    std::function<void()> OnCardRemove;
    std::function<void()> OnKeyPress;
    std::function<void(const std::string& szPort, const std::string& szStatus)> OnPort;

    // Lifecycle, called by the host. Without ReadProperties(true) the port
    // is never opened.
    void UserControl_ReadProperties(bool ambientUserMode);
    // Forces the host's proposed size back to the control's fixed size (twips).
    void UserControl_Resize(int32_t& lWidth, int32_t& lHeight);
    // Shuts the control down: closes the port, ends every wait at once and
    // never opens a port again. The destructor calls it; a host that closes
    // while the control may be inside a wait (a window closed, a stop signal)
    // calls it first, so that nothing more is said to the reader. Runs once.
    void UserControl_Terminate();
    static constexpr int32_t kWidthTwips = 720;
    static constexpr int32_t kHeightTwips = 620;

    // Port properties.
    bool PortOpen() const;
    void PortOpen(bool bNewValue);
    int16_t CommPort() const;
    void CommPort(int16_t iNewValue);
    int32_t BaudRate() const;
    void BaudRate(int32_t lNewValue);
    bool Timeout() const;
    bool Busy() const;
    void Cancel();

    // Talking to the reader.
    bool SendByte(uint8_t bCMD);
    std::string SendNovaCmd(
        const std::string& szCMD, int32_t lTimeout = 1000, bool bTxChkSum = false, bool bRxChkSum = false);
    std::string GetModuleName();
    std::string GetVersion();
    std::string Request();
    void Alarm();
    void Beep();
    bool Escape() const;

    // Finding the reader.
    std::string EnumCommPort(const int16_t& nInx);
    bool AutoScan(const std::string& szDefPort = std::string());
    bool AutoScan(const char* szDefPort) { return AutoScan(std::string(szDefPort ? szDefPort : "")); }
    template <class T, class = std::enable_if_t<std::is_arithmetic_v<T>>> bool AutoScan(T defPort)
    {
        return AutoScan(std::to_string(defPort));
    }

private:
    friend class ucTKR740Probe; // white-box access for tests

    void UserControl_Initialize();

    // Line settings.
    int32_t GetBaudRate(int32_t hCom) const;
    bool SetBaudRate(int32_t hCom, int32_t lBaud);

    // Receive engine.
    void MSComm_OnComm();
    void TimerReceive_Timer();
    void ProcessRxByte(uint8_t b);
    void ResetReceive();
    void ResetLine();
    void AddRxByte(uint8_t b);
    std::string GetRxString() const;
    void QueueEvent(int16_t nCode, std::vector<std::string> aValues = {});

    // Byte commands and waits.
    std::string WaitReply(int32_t lTimeout);
    void WaitQuiet(int32_t lTime);
    std::string Query(uint8_t bCMD);
    void Signal(uint8_t bCMD);

    // Event poller and hot-plug watch.
    void TimerEvent_Timer();
    void HandleArrival(const std::string& szPort);
    bool PortListed(int16_t nPort);
    bool PendingArrival(const std::string& szPort, bool bErase);
    void SysInfo_DeviceArrival(int32_t lDevType, int32_t lDevId, const std::string& szDevName, int32_t lDevData);
    void SysInfo_DeviceRemoveComplete(int32_t lDevType, int32_t lDevId, const std::string& szDevName, int32_t lDevData);

    IPlatform& m_platform;

    // Sub-objects.
    std::unique_ptr<IMSComm> MSComm;
    std::unique_ptr<ITimer> TimerReceive; // 50 ms, disabled at creation
    std::unique_ptr<ITimer> TimerEvent; // 10 ms, disabled at creation
    std::unique_ptr<ISysInfo> SysInfo;

    // State record, in declaration order.
    std::deque<EventItem> m_colEvents;
    bool m_bRxDone = false;
    bool m_bEscape = false;
    bool m_bCmdBusy = false;
    bool m_bRxChkSum = false;
    std::vector<uint8_t> m_abyRxBuf;
    int32_t m_lRxLen = 0;
    bool m_bRxChkOK = false;
    int16_t m_nBusy = 0;
    bool m_bCancel = false;
    bool m_bTimeout = false;
    bool m_bSkipLF = false;
    bool m_bRxEvent = false;
    bool m_bPortError = false;
    bool m_bUserMode = false;
    bool m_bFound = false;
    std::string m_szModuleName;
    std::string m_szLastPort;

    // Beyond the record: the poller's re-entry guard, and the last read from
    // the port with the index of its first byte not yet processed.
    bool m_bInPoll = false;
    std::vector<uint8_t> m_abyInput;
    std::size_t m_nInputPos = 0;
    // The control is shutting down: waits end, nothing is sent or opened.
    bool m_bShutdown = false;
    // Receive engine: a reply's LF still to be dropped after its command took
    // the line; a line beyond the cap being dropped up to its end.
    bool m_bReplyLF = false;
    bool m_bRxOverflow = false;
    // The port whose arrival is in its quiet wait (0: none), and whether it
    // has been removed since it last arrived.
    int16_t m_nTakeUpPort = 0;
    bool m_bTakeUpGone = false;
};

} // namespace tkr740
