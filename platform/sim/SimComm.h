// SPDX-License-Identifier: MIT
#pragma once
// The simulated serial port component: opens the simulated device of its
// port number, takes what arrives on the wire into its input buffer and
// hands what it writes to the device.
#include <cstdint>
#include <string>
#include <vector>

#include "../IMSComm.h"

namespace tkr740::sim {

class SimPlatform;
class SimSerialDevice;

class SimComm : public IMSComm {
public:
    explicit SimComm(SimPlatform& p);
    ~SimComm() override;

    bool PortOpen() const override { return m_open; }
    void PortOpen(bool bOpen) override;
    int16_t CommPort() const override { return m_port; }
    void CommPort(int16_t nPort) override;
    std::string Settings() const override { return m_settings; }
    void Settings(const std::string& szSettings) override;
    int32_t CommID() const override { return m_open ? m_handle : -1; }
    int16_t InputMode() const override { return m_inputMode; }
    void InputMode(int16_t nMode) override { m_inputMode = nMode; }
    int16_t RThreshold() const override { return m_threshold; }
    void RThreshold(int16_t nThreshold) override { m_threshold = nThreshold; }
    bool DTREnable() const override { return m_dtr; }
    void DTREnable(bool b) override;
    bool RTSEnable() const override { return m_rts; }
    void RTSEnable(bool b) override;
    int32_t InBufferCount() const override { return static_cast<int32_t>(m_in.size()); }
    void InBufferCount(int32_t nCount) override;
    void Input(std::vector<uint8_t>& abyData) override;
    void Output(const uint8_t* pData, std::size_t nLen) override;
    int16_t CommEvent() const override { return m_commEvent; }

    uint64_t Id() const { return m_id; }
    // The line, if open with its device present.
    SimSerialDevice* Device() const { return m_device; }
    int32_t Handle() const { return m_handle; }
    // What arrived from the wire, with the receive notification to raise.
    std::vector<uint8_t>& InBuffer() { return m_in; }
    void NoteReceived() { m_commEvent = comEvReceive; }
    // The device went away under an open component.
    void LoseDevice();

private:
    void Close();

    SimPlatform& m_plat;
    uint64_t m_id;
    int16_t m_port = 1;
    std::string m_settings = "9600,N,8,1";
    bool m_open = false;
    int16_t m_inputMode = 0;
    int16_t m_threshold = 0;
    bool m_dtr = false, m_rts = false;
    int16_t m_commEvent = 0;
    int32_t m_handle = -1;
    SimSerialDevice* m_device = nullptr; // null when closed or the device is lost
    std::vector<uint8_t> m_in;
};

} // namespace tkr740::sim
