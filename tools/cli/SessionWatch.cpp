// SPDX-License-Identifier: MIT
// Watching the reader for what it reports by itself: `read --wait` and `watch`.
#include "Session.h"

#include <memory>
#include <string>
#include <string_view>

#include "CliHost.h"
#ifdef TKR740_WITH_MQTT
#include "MqttWatch.h"
#endif
#ifndef _WIN32
#include "Notify.h"
#endif
#include "platform/IPlatform.h"
#include "platform/ITimer.h"

namespace tkr740::cli {
namespace {

// Hands stop requests back to the host when the watching ends, however it ends.
struct Unwatch {
    CliHost& host;
    ~Unwatch() { host.UnwatchStopRequests(); }
};

#ifdef _WIN32
// There is no service manager to tell on Windows.
struct ServiceNotifier {
    void Ready(std::string_view) { }
    void Status(std::string_view) { }
    void Stopping() { }
};
#endif

} // namespace

// The first card the reader reports by itself within the time; empty when none.
std::string Session::WaitForCard(int seconds)
{
    // The result stays empty unless OnCard fires first; a stop request or the deadline quitting
    // the loop leaves it empty.
    std::string card;
    std::string stopError;
    // When stop requests cannot be watched, the error is written and an empty card is returned at
    // once, without waiting.
    if (!m_host.WatchStopRequests([this] { m_host.Quit(); }, stopError)) {
        m_out.Error(stopError);
        return card;
    }
    // Declared only after WatchStopRequests succeeded, so the host's stop requests are handed back
    // on every return after this point and never when they were not taken.
    const Unwatch unwatch{m_host};
    std::unique_ptr<ITimer> deadline = m_platform.CreateTimer();
    // Seconds become milliseconds for the timer, e.g. 30 gives 30000.
    deadline->Interval(static_cast<uint32_t>(seconds) * 1000U);
    deadline->OnTimer = [this] { m_host.Quit(); };
    // The handler keeps only the first card, but each card quits the loop. It holds the local card
    // by reference, which is why it is cleared before returning.
    m_ctl->OnCard = [&](const std::string& c) {
        if (card.empty())
            card = c;
        m_host.Quit();
    };
    // The timer starts only once both handlers are in place.
    deadline->Enabled(true);
    m_host.Exec();
    // The timer is stopped after the loop so that a late tick cannot quit a later Exec.
    deadline->Enabled(false);
    m_ctl->OnCard = nullptr;
    return card;
}

void Session::Stop()
{
    // m_stop is set first so that the stop-request handler in Watch and StopIfOutputFailed do not
    // call Stop a second time.
    m_stop = true;
    // Ends whatever wait the control is in (a take-up's quiet wait
    // included) and keeps it from saying anything more to the reader.
    m_ctl->UserControl_Terminate();
    m_host.Quit();
}

void Session::StopIfOutputFailed()
{
    // Once output has failed the watch ends; the m_stop check keeps every later event from
    // stopping again.
    if (m_out.Failed() && !m_stop)
        Stop();
}

void Session::Event(const std::string& human, const char* event, std::initializer_list<Field> fields)
{
    m_out.Emit(human, event, fields, true);
    // Each event checks the output right after writing.
    StopIfOutputFailed();
}

int Session::Watch()
{
    // On Windows this is the empty notifier above, so every call on it does nothing.
    ServiceNotifier service;
    std::string stopError;
    if (!m_host.WatchStopRequests(
            [this, &service] {
                // Repeated stop requests after the first do nothing.
                if (!m_stop) {
                    service.Stopping();
                    Stop();
                }
            },
            stopError)) {
        m_out.Error(stopError);
        return kSystem;
    }
    const Unwatch unwatch{m_host};
#ifdef TKR740_WITH_MQTT
    std::unique_ptr<MqttWatch> mqtt;
    if (!m_inv.mqtt.url.empty()) {
        mqtt = std::make_unique<MqttWatch>(m_inv, *m_ctl, m_out, [this](const std::string& e) { ReportError(e); });
        // A failed start returns before any reader handler is installed; the Unwatch above still
        // hands stop requests back.
        if (std::string e = mqtt->Start(); !e.empty()) {
            m_out.Error(e);
            return kSystem;
        }
    }
#endif

    // m_watching stays true only while the handlers below are live and the loop runs.
    m_watching = true;
    // Every reader callback goes through Event, so a failed output ends the watch from inside the
    // callback.
    m_ctl->OnCard = [this](const std::string& card) {
        Event("card " + PrintableText(card, TextKind::Reader), "card", {{"card", card}});
    };
    m_ctl->OnCardRemove = [this] { Event("card-removed", "card-removed", {}); };
    m_ctl->OnKeyPress = [this] { Event("key", "key", {}); };
    m_ctl->OnPort = [this](const std::string& port, const std::string& status) {
        Event("port " + PrintableText(port, TextKind::System) + " " + PrintableText(status, TextKind::System),
            "port", {{"port", port, TextKind::System}, {"status", status, TextKind::System}});
    };

    int rc = kDone;
    // With a port given, a failure to take it returns its code without entering the loop. Without
    // one, finding no reader still leaves rc at kDone and the loop runs, waiting for port events.
    if (m_inv.port) {
        rc = TakeReader();
        if (rc == kDone)
            service.Ready("watching " + PortName());
    } else {
        service.Ready("searching for a reader");
        if (!ScanForReader()) {
            m_out.Note("no reader found; waiting for one to be plugged in");
        } else {
            service.Status("watching " + PortName());
        }
    }
    // The open event is sent only when a port really is open; after a scan that found nothing it
    // is skipped.
    if (rc == kDone && m_ctl->PortOpen() && !m_stop) {
        const std::string module = m_ctl->GetModuleName();
        Event("open " + PortName() + (module.empty() ? "" : " " + PrintableText(module, TextKind::Reader)), "open",
            {{"port", PortName(), TextKind::System}, {"module", module}});
    }
#ifdef TKR740_WITH_MQTT
    if (mqtt && rc == kDone && !m_stop)
        mqtt->Run();
#endif
    // The loop runs until Stop or another Quit; it is skipped when a stop arrived during setup.
    if (rc == kDone && !m_stop)
        m_host.Exec();

#ifdef TKR740_WITH_MQTT
    // Finish is called whenever MqttWatch started, whatever rc is.
    if (mqtt)
        mqtt->Finish();
#endif
    m_watching = false;
    return rc;
}

} // namespace tkr740::cli
