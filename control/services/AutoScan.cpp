// SPDX-License-Identifier: MIT
// Finding the reader: the system's port list, and a scan that asks each
// port for its module name.
#include <algorithm>
#include <cctype>
#include <string_view>

#include "control/link/Codec.h"
#include "control/link/ucTKR740.h"
#include "platform/IPlatform.h"

namespace tkr740 {

namespace {

// Port names longer than this cannot be read from the list.
constexpr std::size_t kMaxPortName = 7;
constexpr int16_t kLastIndex = 255;
constexpr int32_t kHighestPort = 16;
constexpr uint32_t kOpenSettleMs = 150;

std::string UpperCase(std::string_view s)
{
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
        [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
    return out;
}

bool IsAcceptedModule(const std::string& szName)
{
    const std::string up = UpperCase(szName);
    for (const char* accepted : {"TKR740", "TKR215", "LVQ315"})
        if (up.find(accepted) != std::string::npos)
            return true;
    return false;
}

int16_t ToPortProperty(int32_t n)
{
    return static_cast<int16_t>(std::clamp<int32_t>(n, INT16_MIN, INT16_MAX));
}

} // namespace

std::string ucTKR740::EnumCommPort(const int16_t& nInx)
{
    if (nInx < 0)
        return {};
    const std::vector<PortEntry> ports = m_platform.PortList().Ports();
    if (static_cast<std::size_t>(nInx) >= ports.size())
        return {};
    std::string szName = ports[static_cast<std::size_t>(nInx)].szName;
    const std::size_t nul = szName.find('\0');
    if (nul != std::string::npos)
        szName.resize(nul);
    if (szName.size() > kMaxPortName)
        return {};
    return szName;
}

bool ucTKR740::AutoScan(const std::string& szDefPort)
{
    auto raiseError = [this](const std::string& szError) {
        if (OnError)
            OnError(szError);
    };

    PortOpen(false);
    m_bFound = false;
    bool bResult = false;

    if (m_bCmdBusy) {
        raiseError("Sending NovaCMD can't AutoScan!");
    } else {
        for (int16_t i = -1; i <= kLastIndex && !m_bShutdown; ++i) {
            std::string szPort;
            if (i == -1) {
                // The port of the last success (or of the last scan's first
                // trial) comes first, then the caller's default, then entry 0.
                if (codec::HasCom(m_szLastPort)) {
                    szPort = m_szLastPort;
                } else {
                    const std::string szDef = UpperCase(szDefPort);
                    if (szDef.compare(0, 3, "COM") == 0) {
                        m_szLastPort = szDef;
                        szPort = szDef;
                    } else {
                        m_szLastPort = EnumCommPort(0);
                        szPort = m_szLastPort;
                        i = 0;
                    }
                }
            } else {
                szPort = EnumCommPort(i);
                // Already tried first: take the next entry instead.
                if (szPort == m_szLastPort) {
                    ++i;
                    szPort = EnumCommPort(i);
                }
            }

            if (!codec::HasCom(szPort))
                continue;
            const int32_t n = codec::PortNumber(szPort);
            if (n > kHighestPort)
                continue;

            const std::string szCom = "COM" + std::to_string(n);
            CommPort(ToPortProperty(n));
            PortOpen(true);
            m_platform.Clock().Sleep(kOpenSettleMs);
            if (!PortOpen()) {
                raiseError(szCom + " already open!");
                continue;
            }
            try {
                m_szModuleName = GetModuleName();
            } catch (const CommError&) {
                // A port that opens but takes no bytes holds no reader we can
                // use; the ports after it are still worth trying.
                m_szModuleName.clear();
                m_bTimeout = true;
            }
            if (m_bShutdown)
                break; // the port is closed; no port failed
            if (m_bTimeout) {
                raiseError(szCom + " not found device!");
                PortOpen(false);
                continue;
            }
            if (IsAcceptedModule(m_szModuleName)) {
                m_bFound = true;
                m_szLastPort = szPort;
                bResult = true;
                break;
            }
            PortOpen(false);
        }
    }

    if (!m_bFound)
        m_szModuleName.clear();
    return bResult;
}

} // namespace tkr740
