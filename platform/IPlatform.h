// SPDX-License-Identifier: MIT
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <tkr740/Export.h>
#include <tkr740/IClock.h>
#include <tkr740/ILineRate.h>
#include <tkr740/IMSComm.h>
#include <tkr740/IMessagePump.h>
#include <tkr740/IPortList.h>
#include <tkr740/ISysInfo.h>
#include <tkr740/ITimer.h>

namespace tkr740 {

// Why the last attempt to open a port failed, as the system said it.
struct OpenFailure {
    int16_t nPort = 0;
    std::string szDevice;
    int sysErrno = 0; // 0 when the failure was not a system call's
    std::string szReason; // one line, for people ("permission denied ...")
};

// Everything the control needs of the system.
class TKR740_EXPORT IPlatform {
public:
    virtual ~IPlatform() = default;

    virtual IClock& Clock() = 0;
    virtual IMessagePump& Pump() = 0;
    virtual ILineRate& LineRate() = 0;
    virtual IPortList& PortList() = 0;

    virtual std::unique_ptr<ITimer> CreateTimer() = 0;
    virtual std::unique_ptr<IMSComm> CreateComm() = 0;
    virtual std::unique_ptr<ISysInfo> CreateSysInfo() = 0;

    virtual std::optional<OpenFailure> LastOpenFailure(int16_t nPort) const = 0;

    // An error that escaped a timer or notification handler, where no caller
    // could catch it. Hosts show it; by default it goes to standard error.
    std::function<void(const std::string& szError)> OnUnhandledError;
};

} // namespace tkr740
