// SPDX-License-Identifier: MIT
#pragma once
// What the parts of the simulated platform share among themselves.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "SimPlatform.h"
#include "SimScheduler.h"

namespace tkr740::sim {

// Forward declarations only; Impl keeps these components as raw pointers in the id maps below.
class SimComm;
class SimTimer;
class SimSysInfo;

// Impl holds the platform's shared state. Each nested adapter keeps a reference to the owning
// SimPlatform and forwards its interface calls to it, so no adapter may outlive that platform.
struct SimPlatform::Impl {
    explicit Impl(SimPlatform& p)
        : clock(p)
        , pump(p)
        , lineRate(p)
        , portList(p)
    {
    }

    struct Clock : IClock {
        explicit Clock(SimPlatform& p)
            : plat(p)
        {
        }
        uint32_t GetTickCount() override { return plat.Tick(); }
        // Sleep runs nothing from the scheduler. It moves virtual time forward and adds to the
        // slept total, so an item that comes due during the sleep runs only when something later
        // takes it.
        void Sleep(uint32_t ms) override
        {
            plat.m_now += ms;
            plat.m_sleptMs += ms;
        }
        SimPlatform& plat;
    };
    struct Pump : IMessagePump {
        explicit Pump(SimPlatform& p)
            : plat(p)
        {
        }
        void DoEvents() override { plat.DoEvents(); }
        void WaitEvents(uint32_t nMaxWaitMs) override { plat.WaitEvents(nMaxWaitMs); }
        SimPlatform& plat;
    };
    struct LineRate : ILineRate {
        explicit LineRate(SimPlatform& p)
            : plat(p)
        {
        }
        bool GetCommState(int32_t hCom, DCB& dcb) override;
        bool SetCommState(int32_t hCom, const DCB& dcb) override;
        SimPlatform& plat;
    };
    struct PortList : IPortList {
        explicit PortList(SimPlatform& p)
            : plat(p)
        {
        }
        std::vector<PortEntry> Ports() override;
        SimPlatform& plat;
    };
    struct Listed {
        std::string szName;
        int16_t nNumber;
    };

    SimComm* CommByHandle(int32_t hCom) const;

    Clock clock;
    Pump pump;
    LineRate lineRate;
    PortList portList;

    // Timers, posted actions and device notifications, in the order they
    // are due.
    SimScheduler scheduler;

    // Live components by id; handlers may destroy them, so every dispatch
    // looks its target up again.
    uint64_t nextId = 1;
    // Each map goes from id to a raw pointer. SimTimer adds itself in its constructor and erases
    // itself in its destructor, so an id that is no longer found means that component is gone.
    std::map<uint64_t, SimTimer*> timers;
    std::map<uint64_t, SimComm*> comms;
    std::map<uint64_t, SimSysInfo*> sysInfos;

    // Simulated devices are keyed by port number and owned here, so they outlive any component
    // that points at them.
    std::map<int16_t, std::unique_ptr<SimSerialDevice>> devices;
    std::vector<Listed> listed;
    std::map<int16_t, OpenFailure> openFailures;
    int32_t nextHandle = 1000;
    // SimTimer::Fire reads this flag. When it is true, a nested pump fires a timer whose handler
    // is still running. When it is false, that tick is parked until the handler returns.
    bool timerReentry = false;
    std::vector<std::string> unhandled;
};

} // namespace tkr740::sim
