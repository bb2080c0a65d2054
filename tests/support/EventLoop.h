// SPDX-License-Identifier: MIT
#pragma once
// A Qt event loop run against a bound.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <functional>

namespace tkr740::testsupport {

// Runs the Qt event loop until pred() holds or ms pass; whether it held.
inline bool SpinUntil(const std::function<bool()>& pred, int ms)
{
    QTimer wake; // keeps WaitForMoreEvents from waiting past the bound
    wake.start(10);
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() >= ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

inline void SpinFor(int ms)
{
    SpinUntil([] { return false; }, ms);
}

} // namespace tkr740::testsupport
