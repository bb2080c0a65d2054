// SPDX-License-Identifier: MIT
#include "LinuxQtPlatform.h"

#include <QCoreApplication>
#include <algorithm>
#include <cstdlib>

#include <tkr740/DefaultPlatform.h>

#include "platform/PortName.h"

namespace tkr740 {

LinuxQtPlatform::LinuxQtPlatform(
    Config cfg, std::shared_ptr<const linux_platform::SysCalls> sys, linux_platform::LinuxCommOptions commOptions)
    : m_loop(*this)
    , m_sys(sys ? std::move(sys) : linux_platform::RealSysCalls())
    , m_commOptions(commOptions)
    , m_lineRate(m_registry, m_sys)
    , m_ports(std::move(cfg))
    , m_portCache(m_ports)
{
    // A line that hung up is reported like a removal, through the same path.
    m_registry.OnHangUp = [this](int16_t nPort) { DeliverDeviceChange(false, ComName(nPort)); };
}

LinuxQtPlatform::~LinuxQtPlatform()
{
    StopDeviceWatch();
}

std::unique_ptr<ITimer> LinuxQtPlatform::CreateTimer()
{
    return std::make_unique<qt_platform::QtTimer>(*this);
}

std::unique_ptr<IMSComm> LinuxQtPlatform::CreateComm()
{
    return std::make_unique<linux_platform::LinuxComm>(m_ports, m_loop, m_registry, m_sys, m_commOptions);
}

std::unique_ptr<ISysInfo> LinuxQtPlatform::CreateSysInfo()
{
    // The watch outlives the controls: what changed before this one existed
    // goes to those that were there, not to it.
    if (m_watch)
        m_watch->Flush();
    auto info = m_sysInfos.Create();
    StartDeviceWatch();
    return info;
}

std::optional<OpenFailure> LinuxQtPlatform::LastOpenFailure(int16_t nPort) const
{
    return m_registry.LastFailure(nPort);
}

void LinuxQtPlatform::StartDeviceWatch()
{
    if (m_watch)
        return;
    m_watch = std::make_unique<linux_platform::DeviceWatch>(
        m_loop, m_ports, [this](bool bArrival, const std::string& szName) {
            m_portCache.Invalidate();
            if (m_registry.IsNews(bArrival, ComNumber(szName)))
                DeliverDeviceChange(bArrival, szName);
        });
}

void LinuxQtPlatform::StopDeviceWatch()
{
    m_watch.reset();
}

void LinuxQtPlatform::DeliverDeviceChange(bool bArrival, const std::string& szName)
{
    m_portCache.Invalidate();
    m_sysInfos.Deliver(
        bArrival, szName, [this](const std::function<void()>& fn) { qt_platform::RunGuarded(*this, fn); });
}

namespace {

LinuxQtPlatform& DefaultInstance()
{
    static LinuxQtPlatform platform;
    return platform;
}

// Qt's descriptor watches must go while the application object still exists.
void StopDefaultWatch()
{
    DefaultInstance().StopDeviceWatch();
}

} // namespace

IPlatform& DefaultPlatform()
{
    static bool registered = [] {
        qAddPostRoutine(StopDefaultWatch);
        return true;
    }();
    (void)registered;
    return DefaultInstance();
}

} // namespace tkr740
