// SPDX-License-Identifier: MIT
#pragma once
// A periodic timer in virtual time: one item in the platform's scheduler
// while it is enabled.
#include <cstdint>
#include <optional>

#include "../ITimer.h"
#include "SimScheduler.h"

namespace tkr740::sim {

class SimPlatform;

class SimTimer : public ITimer {
public:
    explicit SimTimer(SimPlatform& p);
    ~SimTimer() override;

    void Interval(uint32_t ms) override;
    uint32_t Interval() const override { return m_interval; }
    void Enabled(bool bEnabled) override;
    bool Enabled() const override { return m_enabled; }

private:
    // Runs the tick of the timer with this id, if it still exists.
    static void Fire(SimPlatform& plat, uint64_t id);
    void Schedule(uint64_t due);
    void Unschedule();

    SimPlatform& m_plat;
    uint64_t m_id;
    uint32_t m_interval = 0;
    bool m_enabled = false;
    uint64_t m_due = 0;
    std::optional<SimScheduler::Key> m_key;
    int m_running = 0; // handlers of this timer still running
    bool m_parked = false; // came due while its handler ran; fires when it returns
};

} // namespace tkr740::sim
