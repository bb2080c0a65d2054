// SPDX-License-Identifier: MIT
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <tkr740/CommError.h>
#include <tkr740/Export.h>

namespace tkr740 {

constexpr int16_t comEvReceive = 2; // CommEvent: received bytes are waiting
constexpr int16_t comInputModeBinary = 1;

// The serial port component. Initial state: closed, "9600,N,8,1".
// Failing members throw CommError; the control traps them where it must.
class TKR740_EXPORT IMSComm {
public:
    virtual ~IMSComm() = default;

    virtual bool PortOpen() const = 0;
    virtual void PortOpen(bool bOpen) = 0; // opens CommPort with Settings

    virtual int16_t CommPort() const = 0;
    virtual void CommPort(int16_t nPort) = 0; // refuses numbers outside 1..255

    virtual std::string Settings() const = 0; // "rate,parity,data,stop"
    virtual void Settings(const std::string& szSettings) = 0;

    virtual int32_t CommID() const = 0; // system handle of the open port, -1 when closed

    virtual int16_t InputMode() const = 0;
    virtual void InputMode(int16_t nMode) = 0;

    virtual int16_t RThreshold() const = 0;
    virtual void RThreshold(int16_t nThreshold) = 0;

    virtual bool DTREnable() const = 0;
    virtual void DTREnable(bool b) = 0;
    virtual bool RTSEnable() const = 0;
    virtual void RTSEnable(bool b) = 0;

    virtual int32_t InBufferCount() const = 0; // received bytes waiting
    virtual void InBufferCount(int32_t nCount) = 0; // 0 discards them

    // All waiting bytes, oldest first, into abyData (its capacity is reused).
    virtual void Input(std::vector<uint8_t>& abyData) = 0;

    virtual void Output(const uint8_t* pData, std::size_t nLen) = 0;
    void Output(const std::vector<uint8_t>& abyData) { Output(abyData.data(), abyData.size()); }

    virtual int16_t CommEvent() const = 0;

    // Raised on the control's thread after received bytes arrive.
    std::function<void()> OnComm;
};

} // namespace tkr740
