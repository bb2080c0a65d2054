#pragma once
// What the serial components of one platform share: why each port last
// failed to open, and which handles are open lines (so that the rate
// calls never touch a descriptor that is not one of our ports).
#include <cstdint>
#include <map>
#include <optional>
#include <set>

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

private:
    std::map<int16_t, OpenFailure> m_failures;
    std::set<int> m_lines;
};

} // namespace tkr740::linux_platform
