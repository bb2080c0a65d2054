// SPDX-License-Identifier: MIT
#include "QtComponents.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <exception>
#include <thread>

namespace tkr740::qt_platform {

// Called from a Qt callback where nothing may escape, so even a failing handler ends in a report
// rather than an exception.
void ReportUnhandledError(IPlatform& platform, const std::string& szError)
{
    // Runs a copy of the handler, so a handler that reassigns OnUnhandledError while it runs keeps
    // its own target alive; a handler that throws falls through to the standard error line.
    if (auto handler = platform.OnUnhandledError) {
        try {
            handler(szError);
            return;
        } catch (...) {
            // fall through to the plain report
        }
    }
    std::fprintf(stderr, "tkr740: %s\n", szError.c_str());
}

void RunGuarded(IPlatform& platform, const std::function<void()>& fn)
{
    try {
        // Everything fn throws is caught here, so no exception unwinds into the Qt signal that
        // called it; a std::exception is reported by its what() text.
        fn();
    } catch (const std::exception& e) {
        ReportUnhandledError(platform, e.what());
    } catch (...) {
        ReportUnhandledError(platform, "unknown exception");
    }
}

uint32_t QtClock::GetTickCount()
{
    auto ms
        = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
    // Truncating the steady-clock milliseconds to 32 bits makes the tick wrap after 2^32 ms, about
    // 49.7 days; apart from that wrap it never goes backwards.
    return static_cast<uint32_t>(static_cast<uint64_t>(ms.count()));
}

void QtClock::Sleep(uint32_t ms)
{
    // Blocks the thread outright: no Qt events are processed during the sleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void QtPump::DoEvents()
{
    // Handles only the events already pending, then returns without waiting.
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void QtPump::WaitEvents(uint32_t nMaxWaitMs)
{
    // A zero wait means one non-blocking pass, never a block.
    if (nMaxWaitMs == 0) {
        DoEvents();
        return;
    }
    // Qt blocks until an event comes; this timer is the one that comes at
    // the deadline. One per call: a wait nested in a handler has its own.
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.setTimerType(Qt::PreciseTimer);
    // QTimer takes int milliseconds, so the wait is clamped, e.g. 0xFFFFFFFF becomes 2147483647;
    // the timer dies at scope end, so if another event wakes the loop first, the deadline never
    // fires.
    deadline.start(static_cast<int>(std::min<uint32_t>(nMaxWaitMs, INT_MAX)));
    // Returns after the first batch of events, which may come well before the deadline; it does
    // not wait out the rest of nMaxWaitMs.
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

QtTimer::QtTimer(IPlatform& platform)
    : m_platform(platform)
    , m_timer(std::make_unique<QTimer>())
{
    // A precise timer keeps millisecond accuracy; Qt's default coarse timer may fire up to 5% off
    // the interval.
    m_timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(m_timer.get(), &QTimer::timeout, [this] {
        // Copied: the handler may disable or destroy this timer.
        if (auto handler = OnTimer)
            RunGuarded(m_platform, handler);
    });
}

QtTimer::~QtTimer() = default;

void QtTimer::Apply(bool bRestart)
{
    // Stopping keeps m_enabled and m_interval, so a later Interval or Enabled call can start the
    // timer again from the stored values.
    if (!m_enabled || m_interval == 0) {
        m_timer->stop();
        return;
    }
    // An enabled 500 ms timer given Interval(500) again keeps its countdown; Interval(300) starts
    // a fresh 300 ms one.
    if (bRestart || !m_timer->isActive())
        m_timer->start(static_cast<int>(m_interval > INT_MAX ? INT_MAX : m_interval));
}

void QtTimer::Interval(uint32_t ms)
{
    // Setting the same interval is no change and so does not reset a running countdown.
    bool bChanged = ms != m_interval;
    m_interval = ms;
    Apply(bChanged);
}

void QtTimer::Enabled(bool bEnabled)
{
    // Enabling a running timer keeps its countdown.
    m_enabled = bEnabled;
    Apply(false);
}

namespace {

class QtFdWatch final : public linux_platform::IFdWatch {
public:
    QtFdWatch(IPlatform& platform, int fd, std::function<void()> onReady)
        : m_notifier(std::make_unique<QSocketNotifier>(static_cast<qintptr>(fd), QSocketNotifier::Read))
    {
        // Deleting the notifier from inside its own signal is safe in Qt 6.
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated,
            [&platform, fn = std::move(onReady)] { RunGuarded(platform, fn); });
        m_notifier->setEnabled(true);
    }
    void Enabled(bool bEnabled) override
    {
        if (m_notifier->isEnabled() != bEnabled)
            m_notifier->setEnabled(bEnabled);
    }
    bool Enabled() const override { return m_notifier->isEnabled(); }

private:
    std::unique_ptr<QSocketNotifier> m_notifier;
};

} // namespace

std::unique_ptr<linux_platform::IFdWatch> QtEventLoop::WatchReadable(int fd, std::function<void()> onReady)
{
    // The returned watch owns the notifier; destroying it stops watching fd but does not close the
    // descriptor.
    return std::make_unique<QtFdWatch>(m_platform, fd, std::move(onReady));
}

} // namespace tkr740::qt_platform
