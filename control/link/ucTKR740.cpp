// SPDX-License-Identifier: MIT
#include "ucTKR740.h"

#include <string>

#include "Codec.h"
#include "platform/IPlatform.h"

namespace tkr740 {

namespace {
constexpr uint32_t kCloseSettleMs = 150; // lets the driver and the reader settle after a close
constexpr uint32_t kReceiveTickMs = 50;
constexpr uint32_t kEventTickMs = 10;
} // namespace

ucTKR740::ucTKR740(IPlatform& platform)
    : m_platform(platform)
    , MSComm(platform.CreateComm())
    , TimerReceive(platform.CreateTimer())
    , TimerEvent(platform.CreateTimer())
    , SysInfo(platform.CreateSysInfo())
{
    TimerReceive->Enabled(false);
    TimerReceive->Interval(kReceiveTickMs);
    TimerEvent->Enabled(false);
    TimerEvent->Interval(kEventTickMs);

    MSComm->OnComm = [this] { MSComm_OnComm(); };
    TimerReceive->OnTimer = [this] { TimerReceive_Timer(); };
    TimerEvent->OnTimer = [this] { TimerEvent_Timer(); };
    SysInfo->DeviceArrival = [this](int32_t lDevType, int32_t lDevId, const std::string& szDevName, int32_t lDevData) {
        SysInfo_DeviceArrival(lDevType, lDevId, szDevName, lDevData);
    };
    SysInfo->DeviceRemoveComplete
        = [this](int32_t lDevType, int32_t lDevId, const std::string& szDevName, int32_t lDevData) {
              SysInfo_DeviceRemoveComplete(lDevType, lDevId, szDevName, lDevData);
          };

    UserControl_Initialize();
}

ucTKR740::~ucTKR740()
{
    try {
        UserControl_Terminate();
    } catch (...) {
        // A destructor has no one to tell; the port is released below anyway.
    }
    // No callback may reach a control that is going away.
    MSComm->OnComm = nullptr;
    TimerReceive->OnTimer = nullptr;
    TimerEvent->OnTimer = nullptr;
    SysInfo->DeviceArrival = nullptr;
    SysInfo->DeviceRemoveComplete = nullptr;
}

void ucTKR740::UserControl_Initialize()
{
    m_bCancel = false;
    MSComm->RThreshold(1);
}

void ucTKR740::UserControl_ReadProperties(bool ambientUserMode)
{
    m_bUserMode = ambientUserMode;
}

void ucTKR740::UserControl_Resize(int32_t& lWidth, int32_t& lHeight)
{
    lHeight = kHeightTwips;
    lWidth = kWidthTwips;
}

void ucTKR740::UserControl_Terminate()
{
    if (m_bShutdown)
        return;
    // First, so that nothing run from inside the close reopens the port.
    m_bShutdown = true;
    PortOpen(false);
    TimerEvent->Enabled(false);
    m_bCancel = true;
}

bool ucTKR740::PortOpen() const
{
    return MSComm->PortOpen();
}

void ucTKR740::PortOpen(bool bNewValue)
{
    // The caller learns the outcome by reading PortOpen back; the port's
    // errors stop the sequence and go no further.
    try {
        if (bNewValue && !m_bPortError && !m_bShutdown) {
            if (MSComm->PortOpen()) {
                MSComm->PortOpen(false);
                m_platform.Clock().Sleep(kCloseSettleMs);
            }
            MSComm->InputMode(comInputModeBinary);
            if (m_bUserMode)
                MSComm->PortOpen(true);
            MSComm->RThreshold(1);
            MSComm->DTREnable(true);
            MSComm->RTSEnable(true);
            m_bTimeout = false;
        } else if (MSComm->PortOpen()) {
            MSComm->PortOpen(false);
            m_platform.Clock().Sleep(kCloseSettleMs);
        }
    } catch (const CommError&) {
    }
}

int16_t ucTKR740::CommPort() const
{
    return MSComm->CommPort();
}

void ucTKR740::CommPort(int16_t iNewValue)
{
    // The first error is kept for the report and the steps go on; a second
    // one ends the property silently. Either marks the port as in error.
    bool bHaveError = false;
    std::string szDescription;
    int32_t lNumber = 0;
    auto step = [&](auto&& fn) -> bool {
        try {
            fn();
            return true;
        } catch (const CommError& e) {
            m_bPortError = true;
            if (bHaveError)
                return false;
            bHaveError = true;
            szDescription = e.Description();
            lNumber = e.Number();
            return true;
        }
    };

    bool bWasOpen = false;
    if (!step([&] { bWasOpen = MSComm->PortOpen(); }))
        return;
    if (!step([&] { PortOpen(false); }))
        return;
    m_bPortError = false;
    if (!step([&] { MSComm->CommPort(iNewValue); }))
        return;

    if (bHaveError) {
        if (OnError)
            OnError("MSComm - " + szDescription + "(" + std::to_string(lNumber) + ")");
        return;
    }
    if (bWasOpen && m_bUserMode)
        PortOpen(true);
}

int32_t ucTKR740::BaudRate() const
{
    if (MSComm->PortOpen())
        return GetBaudRate(MSComm->CommID());
    return codec::SettingsRate(MSComm->Settings());
}

void ucTKR740::BaudRate(int32_t lNewValue)
{
    if (MSComm->PortOpen()) {
        // A rate the line refuses leaves it as it was; nobody is told.
        (void)SetBaudRate(MSComm->CommID(), lNewValue);
        return;
    }
    MSComm->Settings(codec::SettingsWithRate(MSComm->Settings(), lNewValue));
}

bool ucTKR740::Timeout() const
{
    return m_bTimeout;
}

bool ucTKR740::Busy() const
{
    return m_nBusy != 0;
}

void ucTKR740::Cancel()
{
    m_bCancel = true;
}

} // namespace tkr740
