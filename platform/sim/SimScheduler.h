// SPDX-License-Identifier: MIT
#pragma once
// Everything the simulated machine does at a moment of virtual time: one
// ordered set of items, by due time and then by the order in which they were
// scheduled, so that items due at the same millisecond always run in the
// same order.
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>

namespace tkr740::sim {

class SimScheduler {
public:
    using Action = std::function<void()>;
    // Names one scheduled item.
    struct Key {
        uint64_t due = 0;
        uint64_t seq = 0;
        auto operator<=>(const Key&) const = default;
    };

    Key Schedule(uint64_t due, Action fn);
    // false when the item has been taken or cancelled already.
    bool Cancel(const Key& key);
    // The earliest due time of all items, if there are any.
    std::optional<uint64_t> NextDue() const;

    // A mark between the items scheduled so far and those to come: an item
    // scheduled while the due ones run waits for the next round.
    uint64_t Mark() const { return m_nextSeq; }
    // Removes and returns the first item due by now that was scheduled
    // before the mark.
    std::optional<Action> TakeDue(uint64_t now, uint64_t mark);

private:
    std::map<Key, Action> m_items;
    uint64_t m_nextSeq = 0;
};

} // namespace tkr740::sim
