// SPDX-License-Identifier: MIT
// tkr740_soak: the control against the emulator (tkr740-sim) for a given
// time, cards presented as fast as asked. Reports cards sent against cards
// raised, peak and resident memory and open descriptors at the start and the
// end; fails when a card is lost, doubled or out of order, or when memory or
// descriptors grow.
//
//   tkr740_soak [--seconds N] [--interval-ms M] [--sim PATH] [--rate BAUD]
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <cstdio>
#include <deque>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "bench/common/BenchSupport.h"
#include "control/link/ucTKR740.h"
#include "platform/qt/LinuxQtPlatform.h"

using namespace tkr740;
using namespace tkr740::bench;

namespace {

// Peak and resident memory in kB from the process status, plus the count of open descriptors;
// taken once after warm-up and once at the end.
struct Figures {
    long hwm = 0, rss = 0;
    int fds = 0;
};

Figures Now()
{
    return {StatusField("self", "VmHWM"), StatusField("self", "VmRSS"), OpenFds()};
}

// Prints the usage line and returns 2, which main passes on as its exit code.
int Usage()
{
    std::cerr << "usage: tkr740_soak [--seconds N] [--interval-ms M] [--sim PATH] [--rate BAUD]\n";
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    int seconds = 20, intervalMs = 20;
    int32_t rate = 115200;
    std::string simPath = SelfDir() + "/../../tools/emulator/tkr740-sim";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Every option takes a value, so a last argument without one is a usage error. Non-numeric
        // values read as 0, which the check below rejects for seconds and interval; the rate has
        // no such check.
        if (i + 1 >= argc)
            return Usage();
        if (a == "--seconds")
            seconds = std::atoi(argv[++i]);
        else if (a == "--interval-ms")
            intervalMs = std::atoi(argv[++i]);
        else if (a == "--sim")
            simPath = argv[++i];
        else if (a == "--rate")
            rate = std::atoi(argv[++i]);
        else
            return Usage();
    }
    if (seconds < 1 || intervalMs < 1)
        return Usage();

    QCoreApplication app(argc, argv);
    TempDir tmp;
    const std::string portsDir = tmp.Path() + "/ports";
    // The emulator links its port as COM3 in the private ports directory that the platform below
    // is given.
    auto sim = Spawn({simPath, "--link", "COM3", "--ports-dir", portsDir, "--stx", "--seed", "7", "--delay", "0"});
    if (!sim) {
        std::cerr << "tkr740_soak: cannot start " << simPath << "\n";
        return 1;
    }
    // Both startup lines must arrive, within 5 s each, before the control is pointed at the port.
    auto dev = ReadLine(*sim, 5000);
    auto link = ReadLine(*sim, 5000);
    if (!dev || !link) {
        std::cerr << "tkr740_soak: the emulator did not come up\n";
        return 1;
    }

    // The platform searches the temporary ports directory, with system ports off and sysfs pointed
    // into the temporary directory.
    LinuxQtPlatform::Config cfg;
    cfg.sysfsRoot = tmp.Path() + "/no-sysfs";
    cfg.portsDir = portsDir;
    cfg.systemPorts = false;
    LinuxQtPlatform platform(cfg);
    std::vector<std::string> unhandled;
    // Errors the platform could not hand to anyone are collected; any one of them fails the run.
    platform.OnUnhandledError = [&](const std::string& e) { unhandled.push_back(e); };

    auto ctl = std::make_unique<ucTKR740>(platform);
    ctl->UserControl_ReadProperties(true);
    // Cards presented and not yet raised; compared as they come, so that the
    // soak's own bookkeeping does not grow with the run.
    std::deque<std::string> pending;
    // pending holds each presented card with a leading asterisk, the form OnCard must raise for it
    // to match.
    long sent = 0, raised = 0, inOrder = 0;
    std::vector<std::string> errors;
    long keysSent = 0, keysRaised = 0, removesSent = 0, removesRaised = 0;
    // Only a raise equal to the oldest pending card counts as in order and removes it. A mismatch
    // leaves the queue unchanged, so after one lost or reordered card, inOrder falls behind sent
    // and pending stays non-empty.
    ctl->OnCard = [&](const std::string& s) {
        ++raised;
        if (!pending.empty() && pending.front() == s) {
            ++inOrder;
            pending.pop_front();
        }
    };
    ctl->OnKeyPress = [&] { ++keysRaised; };
    ctl->OnCardRemove = [&] { ++removesRaised; };
    ctl->OnError = [&](const std::string& s) { errors.push_back(s); };
    ctl->BaudRate(rate);
    // Exits with 1 if no reader answers on COM3; the module name found appears in the report.
    if (!ctl->AutoScan("COM3")) {
        std::cerr << "tkr740_soak: the scan found no reader\n";
        return 1;
    }
    const std::string module = ctl->GetModuleName();

    // A fixed seed, so card lengths and digits repeat from run to run.
    std::mt19937_64 rng(1);
    QElapsedTimer clock;
    clock.start();
    const qint64 endAt = static_cast<qint64>(seconds) * 1000;
    // Warm-up is 2 s, or a quarter of the run if that is shorter: 4 s gives 1 s. The first figures
    // are taken at the first driver tick after it.
    const qint64 warmAt = std::min<qint64>(2000, endAt / 4);
    std::optional<Figures> start;
    long step = 0;

    QTimer driver;
    QObject::connect(&driver, &QTimer::timeout, [&] {
        if (!start && clock.elapsed() >= warmAt)
            start = Now();
        if (clock.elapsed() >= endAt) {
            driver.stop();
            return;
        }
        // present, remove, and a key press every fourth round.
        std::string cmd;
        // Even steps present a card of 8, 10 or 14 hex digits, and odd steps remove it. After the
        // increment, step is a multiple of 8 on every fourth removal (steps 7, 15, ...), which
        // adds a key press.
        switch (step++ % 2) {
        case 0: {
            static constexpr int kLens[] = {8, 10, 14};
            std::string card;
            for (int k = 0, n = kLens[rng() % 3]; k < n; ++k)
                card += "0123456789ABCDEF"[rng() % 16];
            pending.push_back("*" + card);
            ++sent;
            cmd = "present " + card + "\n";
            break;
        }
        default:
            cmd = "remove\n";
            ++removesSent;
            if (step % 8 == 0) {
                cmd += "key\n";
                ++keysSent;
            }
            break;
        }
        // A failed send ends the driving early; the drain and the checks still follow.
        if (!sim->Send(cmd))
            driver.stop();
    });
    driver.start(intervalMs);
    // (processEvents with a time limit does not wait for events: it would spin.)
    QTimer tick;
    // This timer has no handler. Its timeouts only wake processEvents, so driver.isActive is
    // checked at least every 50 ms.
    tick.start(50);
    while (driver.isActive())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    // Let the last reports through.
    QElapsedTimer drain;
    drain.start();
    // Waits up to 3 s more for outstanding cards, removals and key presses.
    while (drain.elapsed() < 3000 && (raised < sent || keysRaised < keysSent || removesRaised < removesSent))
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    // Then 200 ms more in any case, so a late surplus event still reaches the counts and fails the
    // equality checks.
    for (QElapsedTimer t; !t.isValid() || t.elapsed() < 200;) {
        if (!t.isValid())
            t.start();
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    // If driving ended before warm-up, the start and end figures are taken together.
    if (!start)
        start = Now();
    const Figures end = Now();
    const double cpu = CpuSeconds();

    // A card must be raised exactly as many times as sent, all in order. Memory may grow by up to
    // 1024 kB, and descriptors not at all.
    const bool cardsOk = raised == sent && inOrder == sent && pending.empty();
    const bool othersOk = keysRaised == keysSent && removesRaised == removesSent;
    const bool memOk = end.rss - start->rss <= 1024 && end.hwm - start->hwm <= 1024;
    const bool fdsOk = end.fds == start->fds;

    // One card every two driver ticks, hence 2*intervalMs.
    std::printf(
        "soak: %d s, a card every %d ms at %d bit/s, reader \"%s\"\n", seconds, 2 * intervalMs, rate, module.c_str());
    std::printf("cards: sent %ld, raised %ld, in order %ld\n", sent, raised, inOrder);
    std::printf("key presses: sent %ld, raised %ld; removals: sent %ld, raised %ld\n", keysSent, keysRaised,
        removesSent, removesRaised);
    std::printf("memory: VmHWM %ld -> %ld kB, VmRSS %ld -> %ld kB\n", start->hwm, end.hwm, start->rss, end.rss);
    std::printf("descriptors: %d -> %d\n", start->fds, end.fds);
    // The CPU share is taken over the whole elapsed time, including the drain.
    std::printf("cpu: %.2f s in %.1f s (%.1f %%)\n", cpu, static_cast<double>(clock.elapsed()) / 1000.0,
        100.0 * cpu / (static_cast<double>(clock.elapsed()) / 1000.0));
    std::printf("errors: %zu, unhandled: %zu\n", errors.size(), unhandled.size());
    for (const auto& e : errors)
        std::printf("  error: %s\n", e.c_str());
    for (const auto& e : unhandled)
        std::printf("  unhandled: %s\n", e.c_str());

    // The control is destroyed while the emulator still runs, and only then is the emulator
    // stopped.
    ctl.reset();
    sim->Stop(std::chrono::seconds(3));
    const bool ok = cardsOk && othersOk && memOk && fdsOk && errors.empty() && unhandled.empty();
    std::printf("%s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
