// SPDX-License-Identifier: MIT
#pragma once
#include <cstdint>
#include <functional>

#include <tkr740/Export.h>

namespace tkr740 {

// A periodic timer whose ticks arrive on the thread that runs the control.
// Created disabled.
class TKR740_EXPORT ITimer {
public:
    virtual ~ITimer() = default;
    virtual void Interval(uint32_t ms) = 0;
    virtual uint32_t Interval() const = 0;
    virtual void Enabled(bool bEnabled) = 0;
    virtual bool Enabled() const = 0;

    std::function<void()> OnTimer;
};

} // namespace tkr740
