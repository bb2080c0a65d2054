// SPDX-License-Identifier: MIT
#pragma once
// White-box access to the reader control for tests: its state record, its
// sub-objects and its private procedures.
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "control/link/ucTKR740.h"
#include "platform/IMSComm.h"
#include "platform/ISysInfo.h"
#include "platform/ITimer.h"

namespace tkr740 {

// Wraps one control and forwards each call to that control's private members. Every state accessor
// returns a reference, so a test can preset a flag or buffer before it runs a private procedure
// and read it back afterwards.
class ucTKR740Probe {
public:
    explicit ucTKR740Probe(ucTKR740& c)
        : m_c(c)
    {
    }

    // Sub-objects.
    IMSComm& MSComm() { return *m_c.MSComm; }
    ITimer& TimerReceive() { return *m_c.TimerReceive; }
    ITimer& TimerEvent() { return *m_c.TimerEvent; }
    ISysInfo& SysInfo() { return *m_c.SysInfo; }

    // State record.
    std::deque<EventItem>& Events() { return m_c.m_colEvents; }
    // Each flag is the control's own field, not a copy: writing true to TimeoutFlag() changes what
    // the control's next step sees.
    bool& RxDone() { return m_c.m_bRxDone; }
    bool& EscapeFlag() { return m_c.m_bEscape; }
    bool& CmdBusy() { return m_c.m_bCmdBusy; }
    bool& RxChkSum() { return m_c.m_bRxChkSum; }
    std::vector<uint8_t>& RxBuf() { return m_c.m_abyRxBuf; }
    // The length counts the leading bytes of RxBuf() that make up the current line, which is how
    // Line() cuts the buffer.
    int32_t& RxLen() { return m_c.m_lRxLen; }
    bool& RxChkOK() { return m_c.m_bRxChkOK; }
    int16_t& BusyCount() { return m_c.m_nBusy; }
    bool& CancelFlag() { return m_c.m_bCancel; }
    bool& TimeoutFlag() { return m_c.m_bTimeout; }
    bool& SkipLF() { return m_c.m_bSkipLF; }
    bool& RxEvent() { return m_c.m_bRxEvent; }
    bool& PortError() { return m_c.m_bPortError; }
    bool& UserMode() { return m_c.m_bUserMode; }
    bool& Found() { return m_c.m_bFound; }
    std::string& ModuleName() { return m_c.m_szModuleName; }
    std::string& LastPort() { return m_c.m_szLastPort; }
    bool& InPoll() { return m_c.m_bInPoll; }
    std::vector<uint8_t>& InputBuffer() { return m_c.m_abyInput; }

    // The current line as the engine holds it.
    std::string Line() const { return std::string(m_c.m_abyRxBuf.begin(), m_c.m_abyRxBuf.begin() + m_c.m_lRxLen); }

    // Private procedures.
    void UserControl_Terminate() { m_c.UserControl_Terminate(); }
    int32_t GetBaudRate(int32_t hCom) const { return m_c.GetBaudRate(hCom); }
    bool SetBaudRate(int32_t hCom, int32_t lBaud) { return m_c.SetBaudRate(hCom, lBaud); }
    void MSComm_OnComm() { m_c.MSComm_OnComm(); }
    void TimerReceive_Timer() { m_c.TimerReceive_Timer(); }
    void ProcessRxByte(uint8_t b) { m_c.ProcessRxByte(b); }
    // Feeds the bytes through ProcessRxByte one at a time and in order, as if they came off the
    // line one by one. For example, "AB\r\n" makes four calls.
    void ProcessRx(const std::string& bytes)
    {
        // The cast to uint8_t makes bytes above 0x7F arrive as 128 to 255 rather than as negative
        // values.
        for (char ch : bytes)
            m_c.ProcessRxByte(static_cast<uint8_t>(ch));
    }
    void ResetReceive() { m_c.ResetReceive(); }
    void AddRxByte(uint8_t b) { m_c.AddRxByte(b); }
    std::string GetRxString() const { return m_c.GetRxString(); }
    void QueueEvent(int16_t nCode, std::vector<std::string> aValues = {}) { m_c.QueueEvent(nCode, std::move(aValues)); }
    std::string WaitReply(int32_t lTimeout) { return m_c.WaitReply(lTimeout); }
    void WaitQuiet(int32_t lTime) { m_c.WaitQuiet(lTime); }
    std::string Query(uint8_t bCMD) { return m_c.Query(bCMD); }
    void Signal(uint8_t bCMD) { m_c.Signal(bCMD); }
    void TimerEvent_Timer() { m_c.TimerEvent_Timer(); }
    void HandleArrival(const std::string& szPort) { m_c.HandleArrival(szPort); }
    // Passes zero for the two arguments the probe does not expose, so a test gives only the device
    // type and name.
    void SysInfo_DeviceArrival(int32_t lDevType, const std::string& szDevName)
    {
        m_c.SysInfo_DeviceArrival(lDevType, 0, szDevName, 0);
    }
    void SysInfo_DeviceRemoveComplete(int32_t lDevType, const std::string& szDevName)
    {
        m_c.SysInfo_DeviceRemoveComplete(lDevType, 0, szDevName, 0);
    }

private:
    // The control is held by reference, so it must outlive the probe, and the probe cannot be
    // reassigned to another control.
    ucTKR740& m_c;
};

} // namespace tkr740
