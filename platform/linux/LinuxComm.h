// SPDX-License-Identifier: MIT
#pragma once
// The serial port component on a Linux character device (termios).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "CommRegistry.h"
#include "FdWatch.h"
#include "LinuxPortList.h"
#include "SysCalls.h"
#include "platform/IMSComm.h"

namespace tkr740::linux_platform {

struct LinuxCommOptions {
    // Received bytes held at most; the device is not read while it is full.
    std::size_t nInputCap = 1u << 20;
    // A write that makes no progress for this long fails.
    int nWriteStallMs = 2000;
};

class LinuxComm final : public IMSComm {
public:
    using Options = LinuxCommOptions;
    // ports, loop and registry must outlive the component.
    LinuxComm(LinuxPortList& ports, IEventLoop& loop, CommRegistry& registry,
        std::shared_ptr<const SysCalls> sys = RealSysCalls(), Options opt = {});
    ~LinuxComm() override;
    LinuxComm(const LinuxComm&) = delete;
    LinuxComm& operator=(const LinuxComm&) = delete;

    bool PortOpen() const override { return m_fd >= 0; }
    void PortOpen(bool bOpen) override;
    int16_t CommPort() const override { return m_nPort; }
    void CommPort(int16_t nPort) override;
    std::string Settings() const override { return m_szSettings; }
    void Settings(const std::string& szSettings) override;
    int32_t CommID() const override { return m_fd; }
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

    // The open port's device path; empty when closed.
    const std::string& Device() const { return m_szDevice; }
    // The device went away while open (the port stays open until closed).
    bool DeviceGone() const { return m_bGone; }
    // Whether the descriptor is being watched for input now.
    bool Watching() const;

private:
    void Open();
    void Close();
    [[noreturn]] void FailOpen(CommErrc code, const std::string& szDevice, int sysErrno, const std::string& szReason);
    void OnReadable();
    bool Drain(); // true when bytes were added
    void MarkGone(const std::string& szReason);
    void ReportGone(); // may close or destroy this component: call last
    void SetModemLine(int bit, bool bOn);
    void UpdateWatch();

    LinuxPortList& m_ports;
    IEventLoop& m_loop;
    CommRegistry& m_registry;
    std::shared_ptr<const SysCalls> m_sys;
    Options m_opt;

    int m_fd = -1;
    std::string m_szDevice;
    bool m_bGone = false;
    bool m_bGoneReported = false;
    std::string m_szGoneReason;
    bool m_bExclusive = false; // we set the line's exclusive flag
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    std::unique_ptr<IFdWatch> m_watch;
    std::vector<uint8_t> m_abyIn;

    int16_t m_nPort = 1;
    std::string m_szSettings = "9600,N,8,1";
    int16_t m_nInputMode = 0;
    int16_t m_nRThreshold = 0;
    bool m_bDtr = false, m_bRts = false;
    int16_t m_nCommEvent = 0;
};

} // namespace tkr740::linux_platform
