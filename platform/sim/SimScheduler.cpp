// SPDX-License-Identifier: MIT
#include "SimScheduler.h"

#include <utility>

namespace tkr740::sim {

SimScheduler::Key SimScheduler::Schedule(uint64_t due, Action fn)
{
    // The sequence number breaks ties between items with the same due time. Keys are therefore
    // unique, and items due at the same millisecond keep the order in which they were scheduled.
    const Key key{due, m_nextSeq++};
    m_items.emplace(key, std::move(fn));
    return key;
}

bool SimScheduler::Cancel(const Key& key)
{
    return m_items.erase(key) > 0;
}

std::optional<uint64_t> SimScheduler::NextDue() const
{
    if (m_items.empty())
        return std::nullopt;
    return m_items.begin()->first.due;
}

std::optional<SimScheduler::Action> SimScheduler::TakeDue(uint64_t now, uint64_t mark)
{
    // The scan runs in key order and stops at the first item not yet due. Items at or past the
    // mark are skipped but left in place, so they wait for a later round even if they are already
    // due.
    for (auto it = m_items.begin(); it != m_items.end() && it->first.due <= now; ++it) {
        if (it->first.seq >= mark)
            continue;
        Action fn = std::move(it->second);
        m_items.erase(it);
        return fn;
    }
    return std::nullopt;
}

} // namespace tkr740::sim
