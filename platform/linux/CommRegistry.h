// SPDX-License-Identifier: MIT
#pragma once
// What the serial components of one platform share: why each port last
// failed to open or went away, which handles are open lines (so that the
// rate calls never touch a descriptor that is not one of our ports), and
// the lines that hung up.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "platform/IPlatform.h"

namespace tkr740::linux_platform {

class CommRegistry {
public:
    void RecordFailure(const OpenFailure& failure) { m_failures[failure.nPort] = failure; }
    void ClearFailure(int16_t nPort) { m_failures.erase(nPort); }
    std::optional<OpenFailure> LastFailure(int16_t nPort) const
    {
        auto it = m_failures.find(nPort);
        if (it == m_failures.end())
            return std::nullopt;
        return it->second;
    }

    void AddLine(int fd) { m_lines.insert(fd); }
    void RemoveLine(int fd) { m_lines.erase(fd); }
    bool IsLine(int fd) const { return m_lines.count(fd) != 0; }

    // A line hung up while open. Its node or link may stay, so the device
    // watch may never see a removal: it is reported as one at once, to
    // OnHangUp, which may close the port.
    std::function<void(int16_t nPort)> OnHangUp;
    void HungUp(int16_t nPort, const std::string& szReason)
    {
        m_lost[nPort] = szReason;
        m_hungUp.insert(nPort);
        if (auto sink = OnHangUp)
            sink(nPort);
    }
    // Why the port last went away while open, until it opens again.
    std::optional<std::string> LossReason(int16_t nPort) const
    {
        auto it = m_lost.find(nPort);
        if (it == m_lost.end())
            return std::nullopt;
        return it->second;
    }
    // Whether a change the device watch saw is news: the removal of a port
    // already reported as hung up is not.
    bool IsNews(bool bArrival, int16_t nPort)
    {
        const bool bReported = m_hungUp.erase(nPort) != 0;
        return bArrival || !bReported;
    }
    void Opened(int16_t nPort)
    {
        m_failures.erase(nPort);
        m_lost.erase(nPort);
        m_hungUp.erase(nPort);
    }

private:
    std::map<int16_t, OpenFailure> m_failures;
    std::map<int16_t, std::string> m_lost;
    std::set<int16_t> m_hungUp;
    std::set<int> m_lines;
};

} // namespace tkr740::linux_platform
