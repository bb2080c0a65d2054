// SPDX-License-Identifier: MIT
#include "LinuxQtPlatform.h"

#include <QCoreApplication>
#include <algorithm>
#include <cstdlib>

#include <tkr740/DefaultPlatform.h>

#include "platform/PortName.h"

namespace tkr740 {

class LinuxQtPlatform::SysInfo final : public ISysInfo {
public:
    explicit SysInfo(LinuxQtPlatform& platform)
        : m_platform(platform)
    {
        m_platform.m_sysInfos.push_back(this);
    }
    ~SysInfo() override
    {
        auto& v = m_platform.m_sysInfos;
        v.erase(std::remove(v.begin(), v.end(), this), v.end());
    }

private:
    LinuxQtPlatform& m_platform;
};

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
    auto info = std::make_unique<SysInfo>(*this);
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
            if (m_registry.IsNews(bArrival, static_cast<int16_t>(std::atoi(szName.c_str() + 3))))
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
    // A handler may create or destroy SysInfo objects: deliver to those
    // alive now that are still alive when their turn comes.
    std::vector<SysInfo*> targets = m_sysInfos;
    for (SysInfo* info : targets) {
        if (std::find(m_sysInfos.begin(), m_sysInfos.end(), info) == m_sysInfos.end())
            continue;
        ISysInfo::Handler handler = bArrival ? info->DeviceArrival : info->DeviceRemoveComplete;
        if (handler)
            qt_platform::RunGuarded(*this, [&] { handler(DBT_DEVTYP_PORT, 0, szName, 0); });
    }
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
