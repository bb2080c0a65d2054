// SPDX-License-Identifier: MIT
#pragma once
#include <utility>

namespace tkr740 {

// Runs its action when the scope ends, however it ends: the control's flags
// and counters must be restored even when a write error passes through.
template <class F> class ScopeExit {
public:
    explicit ScopeExit(F f)
        : m_f(std::move(f))
    {
    }
    ~ScopeExit() { m_f(); }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

private:
    F m_f;
};

} // namespace tkr740
