// SPDX-License-Identifier: MIT
#pragma once
// The simulated platform: virtual time, a pump that delivers bytes at the
// wire speed of the line and runs timers, notifications and the test's
// posted actions from one scheduler, and serial devices whose far end the
// test drives. Nothing really sleeps.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../IPlatform.h"
#include "SimSerialDevice.h"

namespace tkr740::sim {

class SimPlatform : public IPlatform {
public:
    explicit SimPlatform(uint32_t startTick = 1000);
    ~SimPlatform() override;

    // IPlatform
    IClock& Clock() override;
    IMessagePump& Pump() override;
    ILineRate& LineRate() override;
    IPortList& PortList() override;
    std::unique_ptr<ITimer> CreateTimer() override;
    std::unique_ptr<IMSComm> CreateComm() override;
    std::unique_ptr<ISysInfo> CreateSysInfo() override;
    std::optional<OpenFailure> LastOpenFailure(int16_t nPort) const override;

    // Virtual time in ms since construction, and the tick the clock shows.
    uint64_t Now() const { return m_now; }
    uint32_t Tick() const;

    // Serial ports. AddPort lists the port under szName (default "COM<n>")
    // and gives it a device.
    SimSerialDevice& AddPort(int16_t nPort, const std::string& szName = {});
    SimSerialDevice& Device(int16_t nPort); // creates an unlisted device when missing
    void RemoveFromList(int16_t nPort);
    // Replaces the whole list of names (entries need no device).
    void SetPortList(std::vector<std::string> aNames);

    // Device notifications to every SysInfo, delivered by the next pump.
    void Arrive(const std::string& szDevName, int32_t lDevType = DBT_DEVTYP_PORT);
    void Remove(const std::string& szDevName, int32_t lDevType = DBT_DEVTYP_PORT);

    // A host action (a click, a Cancel) run by the pump at virtual time atMs.
    void Post(uint32_t atMs, std::function<void()> fn);
    void PostAfter(uint32_t delayMs, std::function<void()> fn)
    {
        Post(static_cast<uint32_t>(m_now + delayMs), std::move(fn));
    }

    // The host's event loop: pump, advance one millisecond, repeat.
    void RunFor(uint32_t ms);
    // Runs until pred() holds or maxMs pass; returns whether it held.
    bool RunUntil(const std::function<bool()>& pred, uint32_t maxMs);

    // Counters for tests.
    uint64_t SleptMs() const { return m_sleptMs; } // total plain-sleep time
    uint64_t PumpCount() const { return m_pumps; }

    // Like Qt, a timer whose handler still runs is not fired again by a
    // nested pump. true lets it re-enter (to prove a handler's own guard).
    void SetTimerReentry(bool bReentry);
    // A loop that pumps without sleeping still sees the tick move, as on a
    // real machine: after this many pumps at one virtual instant the clock
    // advances 1 ms (default 100; 0 never advances).
    void SetSpinPumpsPerMs(uint32_t nPumps) { m_spinPumpsPerMs = nPumps; }
    // Errors that escaped a handler or a posted action, in order (they are
    // also passed to OnUnhandledError, or written to standard error).
    const std::vector<std::string>& UnhandledErrors() const;

    // Internals used by the sim's own components.
    void Advance(uint32_t ms);
    // Runs what is due now.
    void DoEvents();
    // Advances virtual time to the earlier of the next due item and
    // nMaxWaitMs from now, then runs what is due.
    void WaitEvents(uint32_t nMaxWaitMs);

private:
    friend class SimComm;
    friend class SimTimer;
    friend class SimSysInfo;
    struct Impl;
    // The steps of one pump.
    void AdvanceIfSpinning();
    void DeliverArrivedBytes();
    void RunDueItems();
    // When the next byte arrives or the next item is due.
    std::optional<uint64_t> NextDue() const;
    void Notify(bool bArrival, int32_t lDevType, const std::string& szName);
    void Dispatch(const std::function<void()>& fn);
    std::unique_ptr<Impl> m_impl;
    uint64_t m_now = 0;
    uint32_t m_startTick;
    uint64_t m_sleptMs = 0;
    uint64_t m_pumps = 0;
    uint32_t m_spinPumpsPerMs = 100;
    uint64_t m_spinAt = UINT64_MAX;
    uint32_t m_spinCount = 0;
};

} // namespace tkr740::sim
