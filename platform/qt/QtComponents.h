// SPDX-License-Identifier: MIT
#pragma once
// The platform's Qt pieces: tick and sleep, the pump, timers and
// descriptor watches on the running Qt event loop. Every callback Qt makes
// into our code is guarded: an escaping exception goes to the platform's
// OnUnhandledError, never into Qt.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/IClock.h"
#include "platform/IMessagePump.h"
#include "platform/IPlatform.h"
#include "platform/ITimer.h"
#include "platform/linux/FdWatch.h"

class QTimer;

namespace tkr740::qt_platform {

// Hands an error to platform.OnUnhandledError, or prints "tkr740: <what>"
// to standard error when there is no handler (or the handler throws).
void ReportUnhandledError(IPlatform& platform, const std::string& szError);
// Runs fn, reporting anything it throws.
void RunGuarded(IPlatform& platform, const std::function<void()>& fn);

class QtClock final : public IClock {
public:
    uint32_t GetTickCount() override;
    void Sleep(uint32_t ms) override;
};

class QtPump final : public IMessagePump {
public:
    void DoEvents() override;
    void WaitEvents(uint32_t nMaxWaitMs) override;
};

class QtTimer final : public ITimer {
public:
    explicit QtTimer(IPlatform& platform);
    ~QtTimer() override;
    void Interval(uint32_t ms) override;
    uint32_t Interval() const override { return m_interval; }
    void Enabled(bool bEnabled) override;
    bool Enabled() const override { return m_enabled; }

private:
    void Apply(bool bRestart);
    IPlatform& m_platform;
    std::unique_ptr<QTimer> m_timer;
    uint32_t m_interval = 0;
    bool m_enabled = false;
};

class QtEventLoop final : public linux_platform::IEventLoop {
public:
    explicit QtEventLoop(IPlatform& platform)
        : m_platform(platform)
    {
    }
    std::unique_ptr<linux_platform::IFdWatch> WatchReadable(int fd, std::function<void()> onReady) override;

private:
    IPlatform& m_platform;
};

} // namespace tkr740::qt_platform
