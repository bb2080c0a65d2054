// SPDX-License-Identifier: MIT
// The watch on serial devices arriving and leaving: it decides what the
// change means for the control's port and queues it for the poller.
#include <string>

#include "control/link/Codec.h"
#include "control/link/ucTKR740.h"
#include "platform/IPlatform.h"

namespace tkr740 {

namespace {

std::string PortName(const std::string& szDevName)
{
    return "COM" + std::to_string(codec::PortNumber(szDevName));
}

} // namespace

void ucTKR740::SysInfo_DeviceArrival(
    int32_t lDevType, int32_t /*lDevId*/, const std::string& szDevName, int32_t /*lDevData*/)
{
    if (lDevType != DBT_DEVTYP_PORT || !m_bUserMode || !codec::HasCom(szDevName))
        return;
    const std::string szPort = PortName(szDevName);
    // Taking the new port up is the poller's work, once the device has settled.
    if (MSComm->PortOpen()) {
        QueueEvent(4, {szPort, "Insert without open (Current use COM" + std::to_string(MSComm->CommPort()) + ")"});
        return;
    }
    // A port that comes back (or comes twice) is taken up once: by the
    // take-up already settling it, whose quiet wait starts again, or by the
    // arrival already queued.
    const int32_t n = codec::PortNumber(szDevName);
    if (m_nTakeUpPort != 0 && m_nTakeUpPort == n) {
        m_bTakeUpGone = false;
        m_bRxEvent = true;
        return;
    }
    if (PendingArrival(szPort, false))
        return;
    QueueEvent(4, {szPort, "Insert"});
}

void ucTKR740::SysInfo_DeviceRemoveComplete(
    int32_t lDevType, int32_t /*lDevId*/, const std::string& szDevName, int32_t /*lDevData*/)
{
    // A removal matters even in a designer: the port may be gone under us.
    if (lDevType != DBT_DEVTYP_PORT || !codec::HasCom(szDevName))
        return;
    const int32_t n = codec::PortNumber(szDevName);
    const std::string szPort = "COM" + std::to_string(n);
    if (MSComm->CommPort() == n && MSComm->PortOpen()) {
        // Our own device is gone: close at once, without the usual pause.
        try {
            MSComm->PortOpen(false);
        } catch (const CommError&) {
            // A notification has no caller to hand the error to; the port is
            // reported removed whatever the close said.
        }
        QueueEvent(4, {szPort, "Remove"});
        return;
    }
    // An arrival not yet reported is cancelled, and so is the removal: the
    // host never heard of the port.
    if (m_nTakeUpPort != 0 && m_nTakeUpPort == n) {
        m_bTakeUpGone = true;
        return;
    }
    if (PendingArrival(szPort, true))
        return;
    QueueEvent(4, {szPort, "Remove without close (Current use COM" + std::to_string(MSComm->CommPort()) + ")"});
}

} // namespace tkr740
