// SPDX-License-Identifier: MIT
#pragma once
// One simulated machine with one control on it, and a log of everything the
// control reports, in order, with the virtual time of each report.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "control/link/ucTKR740.h"
#include "platform/sim/SimPlatform.h"

namespace tkr740::test {

struct World {
    explicit World(bool bUserMode = true)
    {
        ctl.UserControl_ReadProperties(bUserMode);
        ctl.OnError = [this](const std::string& s) { Note(s); };
        ctl.OnCard = [this](const std::string& s) { Note("card:" + s); };
        ctl.OnCardRemove = [this] { Note("remove"); };
        ctl.OnKeyPress = [this] { Note("key"); };
        ctl.OnPort = [this](const std::string& p, const std::string& s) { Note("port:" + p + " " + s); };
    }

    void Note(const std::string& s)
    {
        log.push_back(s);
        times.push_back(sim.Now());
    }

    void Open(int16_t nPort)
    {
        ctl.CommPort(nPort);
        ctl.PortOpen(true);
    }

    // A reader on port n: each write that equals a key of the table is
    // answered with its value a few milliseconds later; every write of "N"
    // is noted as "N COM<n>". Entries may be changed while the test runs.
    sim::SimSerialDevice& Reader(int16_t nPort, std::map<std::string, std::string> table, bool bListed = true)
    {
        sim::SimSerialDevice& dev = bListed ? sim.AddPort(nPort) : sim.Device(nPort);
        tables[nPort] = std::move(table);
        dev.OnWrite = [this, nPort, &dev](const uint8_t* p, std::size_t n) {
            const std::string written(reinterpret_cast<const char*>(p), n);
            if (written == "N")
                Note("N COM" + std::to_string(nPort));
            const auto& t = tables[nPort];
            auto it = t.find(written);
            if (it != t.end())
                dev.Send(it->second, static_cast<uint32_t>(sim.Now() + replyDelayMs));
        };
        return dev;
    }
    // A reader that answers "N" with a name (nullopt: says nothing).
    sim::SimSerialDevice& Named(int16_t nPort, std::optional<std::string> szName, bool bListed = true)
    {
        std::map<std::string, std::string> t;
        if (szName)
            t["N"] = *szName + "\r\n";
        return Reader(nPort, std::move(t), bListed);
    }

    sim::SimPlatform sim;
    ucTKR740 ctl{sim};
    std::vector<std::string> log;
    std::vector<uint64_t> times;
    std::map<int16_t, std::map<std::string, std::string>> tables;
    uint32_t replyDelayMs = 2;
};

using Log = std::vector<std::string>;

} // namespace tkr740::test
