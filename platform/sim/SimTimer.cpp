// SPDX-License-Identifier: MIT
#include "SimTimer.h"

#include "SimPlatformImpl.h"

namespace tkr740::sim {

SimTimer::SimTimer(SimPlatform& p)
    : m_plat(p)
    , m_id(p.m_impl->nextId++)
{
    p.m_impl->timers[m_id] = this;
}

SimTimer::~SimTimer()
{
    Unschedule();
    m_plat.m_impl->timers.erase(m_id);
}

void SimTimer::Interval(uint32_t ms)
{
    m_interval = ms;
    if (m_enabled)
        Schedule(m_plat.m_now + m_interval);
}

void SimTimer::Enabled(bool bEnabled)
{
    // Enabling a running timer keeps its due time: a stream of enables (one
    // per received chunk) must not postpone the tick for ever.
    if (bEnabled && !m_enabled) {
        m_enabled = true;
        Schedule(m_plat.m_now + m_interval);
    } else if (!bEnabled) {
        m_enabled = false;
        m_parked = false;
        Unschedule();
    }
}

void SimTimer::Schedule(uint64_t due)
{
    m_due = due;
    Unschedule();
    if (!m_parked)
        m_key = m_plat.m_impl->scheduler.Schedule(due, [&plat = m_plat, id = m_id] { Fire(plat, id); });
}

void SimTimer::Unschedule()
{
    if (m_key)
        m_plat.m_impl->scheduler.Cancel(*m_key);
    m_key.reset();
}

void SimTimer::Fire(SimPlatform& plat, uint64_t id)
{
    auto& timers = plat.m_impl->timers;
    auto it = timers.find(id);
    if (it == timers.end())
        return;
    SimTimer* t = it->second;
    t->m_key.reset(); // taken from the scheduler
    if (!t->m_enabled)
        return;
    // Like Qt, a nested pump does not fire a timer whose handler still runs.
    if (t->m_running > 0 && !plat.m_impl->timerReentry) {
        t->m_parked = true;
        return;
    }
    t->Schedule(plat.m_now + t->m_interval);
    if (!t->OnTimer)
        return;
    auto handler = t->OnTimer; // the handler may destroy the timer
    ++t->m_running;
    plat.Dispatch(handler);
    it = timers.find(id);
    if (it == timers.end())
        return;
    t = it->second;
    if (--t->m_running == 0 && t->m_parked) {
        t->m_parked = false;
        if (t->m_enabled)
            t->Schedule(t->m_due);
    }
}

} // namespace tkr740::sim
