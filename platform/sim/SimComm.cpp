// SPDX-License-Identifier: MIT
#include "SimComm.h"

#include <cerrno>

#include "../CommError.h"
#include "../SettingsText.h"
#include "SimPlatformImpl.h"
#include "SimSerialDevice.h"

namespace tkr740::sim {

// Takes the platform's next id and registers under it in the comms map, which is how the pump
// finds this component to deliver bytes and receive notifications.
SimComm::SimComm(SimPlatform& p)
    : m_plat(p)
    , m_id(p.m_impl->nextId++)
{
    p.m_impl->comms[m_id] = this;
}

SimComm::~SimComm()
{
    // Closing first releases the device so it no longer points at this component; only then is the
    // entry removed, so the pump cannot reach a dying object.
    Close();
    m_plat.m_impl->comms.erase(m_id);
}

void SimComm::PortOpen(bool bOpen)
{
    if (!bOpen) {
        Close();
        return;
    }
    // Opening twice is an error, while closing twice is harmless because Close returns early when
    // not open.
    if (m_open)
        throw CommError(CommErrc::PortAlreadyOpen);
    auto& impl = *m_plat.m_impl;
    std::string device = "sim:COM" + std::to_string(m_port);
    // Each refusal records the failure under the port number before throwing, so LastOpenFailure
    // can report it; a successful open erases it further down.
    auto fail = [&](CommErrc code, int err, const char* reason) {
        impl.openFailures[m_port] = OpenFailure{m_port, device, err, reason};
        throw CommError(code, reason);
    };
    auto it = impl.devices.find(m_port);
    // The checks run in order: missing or absent device, refused errno, held by another component,
    // then settings; e.g. an m_refuseErrno of EIO gives OpenFailed carrying EIO.
    if (it == impl.devices.end() || !it->second->m_present)
        fail(CommErrc::PortNotFound, ENOENT, "no such device");
    SimSerialDevice& dev = *it->second;
    if (dev.m_refuseErrno == EBUSY)
        fail(CommErrc::PortBusy, EBUSY, "device or resource busy");
    if (dev.m_refuseErrno == EACCES)
        fail(CommErrc::PermissionDenied, EACCES, "permission denied");
    if (dev.m_refuseErrno != 0)
        fail(CommErrc::OpenFailed, dev.m_refuseErrno, "open refused");
    // A device serves one component at a time; a second component opening it gets PortBusy.
    if (dev.m_comm != nullptr)
        fail(CommErrc::PortBusy, EBUSY, "held by another port component");
    // Settings are parsed again here because the line takes its baud rate from them.
    auto ls = ParseSettings(m_settings);
    if (!ls)
        fail(CommErrc::InvalidSettings, 0, "settings text refused");
    impl.openFailures.erase(m_port);

    dev.TakeArrived(nullptr); // what came while nobody listened is gone
    dev.m_comm = this;
    dev.m_open = true;
    dev.m_baud = ls->lBaud;
    dev.m_settings = m_settings;
    dev.m_dtr = m_dtr;
    dev.m_rts = m_rts;
    ++dev.m_openCount;
    m_device = &dev;
    m_open = true;
    // Each open takes a fresh handle from the platform counter, so a handle kept from an earlier
    // open no longer matches anything.
    m_handle = impl.nextHandle++;
    m_in.clear();
}

void SimComm::CommPort(int16_t nPort)
{
    // Port numbers run from 1 to 255, and the port cannot change while the line is open.
    if (nPort < 1 || nPort > 255)
        throw CommError(CommErrc::InvalidPortNumber);
    if (m_open)
        throw CommError(CommErrc::PortAlreadyOpen);
    m_port = nPort;
}

void SimComm::Settings(const std::string& szSettings)
{
    // The text is checked before it is stored, so refused settings leave the old ones in place.
    auto ls = ParseSettings(szSettings);
    if (!ls)
        throw CommError(CommErrc::InvalidSettings);
    m_settings = szSettings;
    if (m_device) { // an open line takes the new settings at once
        m_device->m_baud = ls->lBaud;
        m_device->m_settings = szSettings;
    }
}

void SimComm::DTREnable(bool b)
{
    m_dtr = b;
    if (m_device)
        m_device->m_dtr = b;
}

void SimComm::RTSEnable(bool b)
{
    m_rts = b;
    if (m_device)
        m_device->m_rts = b;
}

void SimComm::InBufferCount(int32_t nCount)
{
    // Only zero does anything: it empties the buffer; any other count is ignored.
    if (nCount == 0)
        m_in.clear();
}

void SimComm::Input(std::vector<uint8_t>& abyData)
{
    abyData.clear();
    // Hands over everything buffered and empties it; neither InputMode nor the threshold changes
    // this.
    abyData.insert(abyData.end(), m_in.begin(), m_in.end());
    m_in.clear();
}

void SimComm::Output(const uint8_t* pData, std::size_t nLen)
{
    if (!m_open)
        throw CommError(CommErrc::PortNotOpen);
    // After LoseDevice the component still reads as open, but writes fail with DeviceRemoved until
    // it is closed.
    if (m_device == nullptr)
        throw CommError(CommErrc::DeviceRemoved);
    SimSerialDevice& dev = *m_device;
    if (dev.m_failWrites)
        throw CommError(CommErrc::WriteFailed, "Input/output error");
    // Every byte of one call gets the same timestamp, the virtual time truncated to 32 bits.
    auto t = static_cast<uint32_t>(m_plat.Now());
    for (std::size_t i = 0; i < nLen; ++i) {
        dev.m_written.push_back(pData[i]);
        dev.m_writeTimes.push_back(t);
    }
    // OnWrite runs after the bytes are recorded, so it already sees them in m_written.
    if (dev.OnWrite)
        dev.OnWrite(pData, nLen);
}

void SimComm::LoseDevice()
{
    // Leaves m_open set, so PortOpen() stays true; the device's own state is not touched.
    m_device = nullptr;
    m_in.clear();
}

void SimComm::Close()
{
    if (!m_open)
        return;
    if (m_device) {
        m_device->TakeArrived(nullptr);
        m_device->m_comm = nullptr;
        m_device->m_open = false;
        // The device's DTR and RTS drop on close, but the component keeps m_dtr and m_rts, so the
        // next open applies them again.
        m_device->m_dtr = false;
        m_device->m_rts = false;
        m_device = nullptr;
    }
    m_open = false;
    m_in.clear();
}

} // namespace tkr740::sim
