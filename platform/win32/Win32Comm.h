// SPDX-License-Identifier: MIT
#pragma once
// The serial port component on a Windows COM port: overlapped reads and
// writes, and WaitCommEvent(EV_RXCHAR) whose event the platform's pump
// waits on, so that received bytes are read and announced on the pump's
// thread.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/IMSComm.h"

namespace tkr740::win32_platform {

class Win32Platform;

// CommID and the handle it stands for. Kernel handles fit in 32 bits.
void* HandleOf(int32_t hCom);
int32_t CommIdOf(void* h);

// DeviceIoControl on a port opened for overlapped I/O; waits for the result.
bool SerialIoctl(void* h, uint32_t code, void* pIn, uint32_t nIn, void* pOut, uint32_t nOut);

struct Win32CommOptions {
    // Received bytes held at most; the port is not read while it is full.
    std::size_t nInputCap = 1u << 20;
    // A write that has not finished after this long fails.
    uint32_t nWriteTimeoutMs = 2000;
};

class Win32Comm final : public IMSComm {
public:
    explicit Win32Comm(Win32Platform& platform, Win32CommOptions opt = {});
    ~Win32Comm() override;
    Win32Comm(const Win32Comm&) = delete;
    Win32Comm& operator=(const Win32Comm&) = delete;

    bool PortOpen() const override { return m_h != nullptr; }
    void PortOpen(bool bOpen) override;
    int16_t CommPort() const override { return m_nPort; }
    void CommPort(int16_t nPort) override;
    std::string Settings() const override { return m_szSettings; }
    void Settings(const std::string& szSettings) override;
    int32_t CommID() const override { return m_h ? CommIdOf(m_h) : -1; }
    int16_t InputMode() const override { return m_nInputMode; }
    void InputMode(int16_t nMode) override { m_nInputMode = nMode; }
    int16_t RThreshold() const override { return m_nRThreshold; }
    void RThreshold(int16_t nThreshold) override { m_nRThreshold = nThreshold; }
    bool DTREnable() const override { return m_bDtr; }
    void DTREnable(bool b) override;
    bool RTSEnable() const override { return m_bRts; }
    void RTSEnable(bool b) override;
    int32_t InBufferCount() const override { return static_cast<int32_t>(m_abyIn.size()); }
    void InBufferCount(int32_t nCount) override;
    void Input(std::vector<uint8_t>& abyData) override;
    void Output(const uint8_t* pData, std::size_t nLen) override;
    using IMSComm::Output;
    int16_t CommEvent() const override { return m_nCommEvent; }

    // The device went away while open (the port stays open until closed).
    bool DeviceGone() const { return m_bGone; }

private:
    struct Pending; // the overlapped wait, kept alive until the system is done with it
    void Open();
    void Close();
    [[noreturn]] void FailOpen(uint32_t dwError, const std::string& szDevice, const std::string& szWhat);
    void ArmWait();
    void OnSignal();
    bool Drain(); // true when bytes were added
    void MarkGone();

    Win32Platform& m_platform;
    Win32CommOptions m_opt;
    void* m_h = nullptr;
    Pending* m_wait = nullptr;
    int m_waitId = 0;
    bool m_bGone = false;
    std::vector<uint8_t> m_abyIn;

    int16_t m_nPort = 1;
    std::string m_szSettings = "9600,N,8,1";
    int16_t m_nInputMode = 0;
    int16_t m_nRThreshold = 0;
    bool m_bDtr = false, m_bRts = false;
    int16_t m_nCommEvent = 0;
};

} // namespace tkr740::win32_platform
