// SPDX-License-Identifier: MIT
#pragma once
// A control on the simulated platform with a reader device on COM1.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "control/link/ucTKR740.h"
#include "platform/sim/SimPlatform.h"
#include "tests/support/ucTKR740Probe.h"

namespace tkr740::test {

class ControlTest : public ::testing::Test {
protected:
    explicit ControlTest(uint32_t startTick = 1000)
        : sim(startTick)
        , dev(sim.AddPort(1))
        , ctl(std::make_unique<ucTKR740>(sim))
        , probe(*ctl)
    {
        ctl->UserControl_ReadProperties(true);
        ctl->OnError = [this](const std::string& s) { errors.push_back(s); };
        ctl->OnCard = [this](const std::string& s) { cards.push_back(s); };
    }

    void Open()
    {
        ctl->PortOpen(true);
        ASSERT_TRUE(ctl->PortOpen());
    }

    // Bytes handed straight to the receive rules, as one tick would.
    void Feed(const std::string& bytes) { probe.ProcessRx(bytes); }

    sim::SimPlatform sim;
    sim::SimSerialDevice& dev;
    std::unique_ptr<ucTKR740> ctl;
    ucTKR740Probe probe;
    std::vector<std::string> errors;
    std::vector<std::string> cards;
};

} // namespace tkr740::test
