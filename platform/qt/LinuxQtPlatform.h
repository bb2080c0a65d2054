// SPDX-License-Identifier: MIT
#pragma once
// The Linux platform on Qt's event loop: what programs (the window, the
// tools) run the control on. Needs a QCoreApplication on the thread that
// uses it; everything it delivers arrives on that thread.
#include <memory>
#include <optional>
#include <vector>

#include "QtComponents.h"
#include "platform/IPlatform.h"
#include "platform/SysInfoHub.h"
#include "platform/linux/CommRegistry.h"
#include "platform/linux/DeviceWatch.h"
#include "platform/linux/LinuxComm.h"
#include "platform/linux/LinuxLineRate.h"
#include "platform/linux/LinuxPortList.h"
#include "platform/linux/PortListCache.h"
#include "platform/linux/SysCalls.h"

namespace tkr740 {

class LinuxQtPlatform final : public IPlatform {
public:
    using Config = linux_platform::PortListConfig;

    explicit LinuxQtPlatform(Config cfg = {},
        std::shared_ptr<const linux_platform::SysCalls> sys = linux_platform::RealSysCalls(),
        linux_platform::LinuxCommOptions commOptions = {});
    ~LinuxQtPlatform() override;
    LinuxQtPlatform(const LinuxQtPlatform&) = delete;
    LinuxQtPlatform& operator=(const LinuxQtPlatform&) = delete;

    IClock& Clock() override { return m_clock; }
    IMessagePump& Pump() override { return m_pump; }
    ILineRate& LineRate() override { return m_lineRate; }
    IPortList& PortList() override { return m_portCache; }
    std::unique_ptr<ITimer> CreateTimer() override;
    std::unique_ptr<IMSComm> CreateComm() override;
    std::unique_ptr<ISysInfo> CreateSysInfo() override;
    std::optional<OpenFailure> LastOpenFailure(int16_t nPort) const override;

    linux_platform::LinuxPortList& Ports() { return m_ports; }
    linux_platform::IEventLoop& EventLoop() { return m_loop; }
    // Why a port last failed to open or went away while open.
    const linux_platform::CommRegistry& Registry() const { return m_registry; }

    // Device notifications start with the first SysInfo; these start and
    // stop them explicitly (stop before the QCoreApplication goes).
    void StartDeviceWatch();
    void StopDeviceWatch();
    linux_platform::DeviceWatch* DeviceWatcher() { return m_watch.get(); }

    // Delivers a notification to every live SysInfo, as the watch does.
    void DeliverDeviceChange(bool bArrival, const std::string& szName);

private:
    qt_platform::QtClock m_clock;
    qt_platform::QtPump m_pump;
    qt_platform::QtEventLoop m_loop;
    std::shared_ptr<const linux_platform::SysCalls> m_sys;
    linux_platform::LinuxCommOptions m_commOptions;
    linux_platform::CommRegistry m_registry;
    linux_platform::LinuxLineRate m_lineRate;
    linux_platform::LinuxPortList m_ports;
    // What the control reads, once per index in a scan; opening reads m_ports anew.
    linux_platform::PortListCache m_portCache;
    std::unique_ptr<linux_platform::DeviceWatch> m_watch;
    SysInfoHub m_sysInfos;
};

} // namespace tkr740
