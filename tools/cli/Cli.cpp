// SPDX-License-Identifier: MIT
#include "Cli.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "CliArgs.h"
#include "CliHost.h"
#include "CliOutput.h"
#include "CliPlatform.h"
#include "Journal.h"
#ifdef TKR740_WITH_MQTT
#include "MqttWatch.h"
#endif
#ifndef _WIN32
#include "Notify.h"
#endif
#include "control/link/ucTKR740.h"
#include "platform/CommError.h"
#include "platform/IPlatform.h"

namespace tkr740::cli {
namespace {

enum Exit : int { kDone = 0, kNotFound = 1, kUsage = 2, kSystem = 3 };

#ifdef _WIN32
// There is no service manager to tell on Windows.
struct ServiceNotifier {
    void Ready(std::string_view) { }
    void Status(std::string_view) { }
    void Stopping() { }
};
#endif

class Session {
public:
    Session(const Invocation& inv, CliHost& host, CliPlatform& platform, Output& out)
        : m_inv(inv)
        , m_host(host)
        , m_platform(*platform.platform)
        , m_lossReason(platform.lossReason)
        , m_out(out)
    {
        m_platform.OnUnhandledError = [this](const std::string& e) { ReportError(e); };
        m_ctl = std::make_unique<ucTKR740>(m_platform);
        m_ctl->UserControl_ReadProperties(true);
        m_ctl->OnError = [this](const std::string& e) { ReportError(WithOpenFailure(e)); };
    }

    ~Session()
    {
        // The control closes its port on destruction; errors from then on have nobody to go to.
        m_ctl.reset();
        m_platform.OnUnhandledError = nullptr;
    }

    int Run()
    {
        try {
            const int rc = Dispatch();
            if (m_out.Failed()) {
                // A reader that went away (`watch | head -1`) is no error to report.
                if (m_out.FailureErrno() != EPIPE)
                    m_out.Error("standard output: " + std::string(std::strerror(m_out.FailureErrno())));
                return kSystem;
            }
            return rc;
        } catch (const CommError& e) {
            // Most often the device went away under a command.
            m_out.Error(PortName() + ": " + e.what());
        } catch (const std::exception& e) {
            m_out.Error(e.what());
        }
        return kSystem;
    }

private:
    int Dispatch()
    {
        if (NeedsReader(m_inv.command)) {
            if (int rc = TakeReader(); rc != kDone)
                return rc;
        }
        switch (m_inv.command) {
        case Command::Ports:
            return Ports();
        case Command::Scan:
            return Scan();
        case Command::Info:
            return Info();
        case Command::Read:
            return Read();
        case Command::Alarm:
        case Command::Beep:
            return Signal();
        case Command::Send:
            return Send();
        case Command::Watch:
            return Watch();
        case Command::None:
            break;
        }
        return kUsage;
    }

    std::string PortName() const { return "COM" + std::to_string(m_ctl->CommPort()); }

    // The reader of --port, or the first one a scan finds.
    int TakeReader()
    {
        if (!m_inv.port) {
            m_refusals.clear();
            if (m_ctl->AutoScan())
                return kDone;
            return NotFound();
        }
        const int errorsBefore = m_errors;
        m_ctl->CommPort(static_cast<int16_t>(m_inv.port));
        if (m_errors != errorsBefore) // the port number was refused; already reported
            return kSystem;
        m_ctl->PortOpen(true);
        if (m_ctl->PortOpen())
            return kDone;
        std::string text = "COM" + std::to_string(m_inv.port) + " could not be opened";
        if (auto f = m_platform.LastOpenFailure(static_cast<int16_t>(m_inv.port)))
            text += ": " + f->szReason;
        m_out.Error(text);
        return kSystem;
    }

    // An open that failed during a scan is reported by the control without the
    // system's reason; add it.
    std::string WithOpenFailure(const std::string& text)
    {
        static const std::string kSuffix = " already open!";
        if (text.size() <= kSuffix.size() || text.compare(text.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
            return text;
        const int n = ParsePortArg(std::string_view(text).substr(0, text.size() - kSuffix.size()));
        if (!n)
            return text;
        if (auto f = m_platform.LastOpenFailure(static_cast<int16_t>(n))) {
            if (IsRefusal(f->sysErrno))
                m_refusals.push_back("COM" + std::to_string(n) + ": " + f->szReason);
            return text + " (" + f->szReason + ")";
        }
        return text;
    }

    // The system would not let us at the port: it may hold the reader.
    static bool IsRefusal(int sysErrno)
    {
        return sysErrno == EACCES || sysErrno == EPERM || sysErrno == EBUSY || sysErrno == EWOULDBLOCK;
    }

    // A scan found nothing: a system failure when a port refused us.
    int NotFound()
    {
        if (m_refusals.empty()) {
            m_out.Error("no reader found");
            return kNotFound;
        }
        std::string text = "no reader found; refused: ";
        for (std::size_t i = 0; i < m_refusals.size(); ++i)
            text += (i ? "; " : "") + m_refusals[i];
        m_out.Error(text);
        return kSystem;
    }

    // A command got no answer: a system failure when the device went away under it.
    int NoAnswer(const std::string& text)
    {
        if (m_ctl->PortOpen()) {
            m_out.Error(text);
            return kNotFound;
        }
        const auto why = m_lossReason ? m_lossReason(m_ctl->CommPort()) : std::nullopt;
        m_out.Error(PortName() + ": the device went away: " + (why ? *why : "its device or link was removed"));
        return kSystem;
    }

    void ReportError(const std::string& text)
    {
        ++m_errors;
        m_out.Error(text);
        if (m_watching) {
            m_out.Emit(
                "error " + PrintableText(text, TextKind::System), "error", {{"text", text, TextKind::System}}, true);
            StopIfOutputFailed();
        }
    }

    int Ports()
    {
        // Left-out links are shown with why, without an index: a scan never tries them.
        const std::vector<PortEntry> ports = m_platform.PortList().Listing();
        if (ports.empty())
            m_out.Note("no serial ports found");
        std::vector<std::string> descriptions;
        std::size_t nameWidth = 0, deviceWidth = 0;
        for (const PortEntry& p : ports) {
            std::string d;
            auto add = [&d](const std::string& part) {
                if (part.empty())
                    return;
                if (!d.empty())
                    d += ", ";
                d += part;
            };
            if (!p.szVendorId.empty() || !p.szProductId.empty())
                add("USB " + p.szVendorId + ":" + p.szProductId);
            add(p.szVendor.empty() ? p.szManufacturer : p.szVendor); // the hardware database's names first
            add(p.szModel.empty() ? p.szProduct : p.szModel);
            if (!p.szSerial.empty())
                add("serial " + p.szSerial);
            add(p.szStableName);
            if (!p.szRefused.empty())
                add("refused: " + p.szRefused);
            descriptions.push_back(d.empty() ? "-" : d);
            nameWidth = std::max(nameWidth, p.szName.size());
            deviceWidth
                = std::max(deviceWidth, PrintableText(p.szDevice.empty() ? "-" : p.szDevice, TextKind::System).size());
        }
        std::size_t next = 0;
        for (std::size_t i = 0; i < ports.size(); ++i) {
            const PortEntry& p = ports[i];
            std::string name = PrintableText(p.szName, TextKind::System);
            std::string device = PrintableText(p.szDevice.empty() ? "-" : p.szDevice, TextKind::System);
            name.resize(std::max(name.size(), nameWidth), ' ');
            device.resize(std::max(device.size(), deviceWidth), ' ');
            const bool usable = p.szRefused.empty();
            const std::string index = usable ? std::to_string(next++) : "-";
            m_out.Emit(index + "  " + name + "  " + device + "  " + PrintableText(descriptions[i], TextKind::System),
                "port-entry",
                {{"index", usable ? index : "null", TextKind::System, true}, {"name", p.szName, TextKind::System},
                    {"device", p.szDevice, TextKind::System}, {"vendor_id", p.szVendorId, TextKind::System},
                    {"product_id", p.szProductId, TextKind::System},
                    {"manufacturer", p.szManufacturer, TextKind::System}, {"product", p.szProduct, TextKind::System},
                    {"serial", p.szSerial, TextKind::System}, {"vendor", p.szVendor, TextKind::System},
                    {"model", p.szModel, TextKind::System}, {"stable_name", p.szStableName, TextKind::System},
                    {"refused", p.szRefused, TextKind::System}});
        }
        return kDone;
    }

    int Scan()
    {
        std::string def = m_inv.args.empty() ? std::string() : m_inv.args[0];
        if (def.empty() && m_inv.port)
            def = "COM" + std::to_string(m_inv.port);
        m_refusals.clear();
        if (!m_ctl->AutoScan(def))
            return NotFound();
        const std::string module = m_ctl->GetModuleName(); // the scan's own answer; nothing is sent
        m_out.Emit(PortName() + " " + PrintableText(module, TextKind::Reader), "scan",
            {{"port", PortName(), TextKind::System}, {"module", module}});
        return kDone;
    }

    int NoReply() { return NoAnswer("no reply from " + PortName()); }

    int Info()
    {
        const std::string module = m_ctl->GetModuleName();
        if (module.empty())
            return NoReply();
        const std::string version = m_ctl->GetVersion();
        if (version.empty())
            return NoReply();
        m_out.Emit("module: " + PrintableText(module, TextKind::Reader)
                + "\nversion: " + PrintableText(version, TextKind::Reader),
            "info", {{"port", PortName(), TextKind::System}, {"module", module}, {"version", version}});
        return kDone;
    }

    int Read()
    {
        std::string card = m_ctl->Request();
        if (card.empty() && m_inv.waitSeconds > 0 && m_ctl->Timeout())
            card = WaitForCard(m_inv.waitSeconds);
        if (card.empty() && m_inv.waitSeconds > 0 && m_ctl->Timeout()) {
            m_out.Error("no card presented at " + PortName() + " within " + std::to_string(m_inv.waitSeconds) + " s");
            return kNotFound;
        }
        if (card.empty()) {
            // The reader answers nothing while no card lies on it.
            return NoAnswer(m_ctl->Timeout() ? "no card on the reader at " + PortName() + " (no reply)"
                                             : "no card: the reply from " + PortName() + " failed its checksum");
        }
        m_out.Emit(
            PrintableText(card, TextKind::Reader), "card", {{"port", PortName(), TextKind::System}, {"card", card}});
        return kDone;
    }

    // The first card the reader reports by itself within the time; empty when none.
    std::string WaitForCard(int seconds)
    {
        std::string card;
        std::string stopError;
        if (!m_host.WatchStopRequests([this] { m_host.Quit(); }, stopError)) {
            m_out.Error(stopError);
            return card;
        }
        struct Unwatch {
            CliHost& host;
            ~Unwatch() { host.UnwatchStopRequests(); }
        } unwatch{m_host};
        std::unique_ptr<ITimer> deadline = m_platform.CreateTimer();
        deadline->Interval(static_cast<uint32_t>(seconds) * 1000U);
        deadline->OnTimer = [this] { m_host.Quit(); };
        m_ctl->OnCard = [&](const std::string& c) {
            if (card.empty())
                card = c;
            m_host.Quit();
        };
        deadline->Enabled(true);
        m_host.Exec();
        deadline->Enabled(false);
        m_ctl->OnCard = nullptr;
        return card;
    }

    int Signal()
    {
        const bool alarm = m_inv.command == Command::Alarm;
        if (alarm)
            m_ctl->Alarm();
        else
            m_ctl->Beep();
        if (m_out.Json())
            m_out.Emit({}, alarm ? "alarm" : "beep", {{"port", PortName(), TextKind::System}});
        return kDone;
    }

    int Send()
    {
        const std::string& text = m_inv.args[0];
        const std::string reply = m_ctl->SendNovaCmd(text, m_inv.timeoutMs, m_inv.txChecksum, m_inv.rxChecksum);
        if (reply.empty() && m_inv.timeoutMs != 0) {
            if (m_ctl->Timeout())
                return NoReply();
            m_out.Error("the replies from " + PortName() + " failed their checksum");
            return kNotFound;
        }
        if (m_inv.timeoutMs != 0 || m_out.Json())
            m_out.Emit(PrintableText(reply, TextKind::Reader), "send",
                {{"port", PortName(), TextKind::System}, {"command", text}, {"reply", reply}});
        return kDone;
    }

    void Stop()
    {
        m_stop = true;
        // Ends whatever wait the control is in (a take-up's quiet wait
        // included) and keeps it from saying anything more to the reader.
        m_ctl->UserControl_Terminate();
        m_host.Quit();
    }

    void StopIfOutputFailed()
    {
        if (m_out.Failed() && !m_stop)
            Stop();
    }

    void Event(const std::string& human, const char* event, std::initializer_list<Field> fields)
    {
        m_out.Emit(human, event, fields, true);
        StopIfOutputFailed();
    }

    int Watch()
    {
        ServiceNotifier service;
        std::string stopError;
        if (!m_host.WatchStopRequests(
                [this, &service] {
                    if (!m_stop) {
                        service.Stopping();
                        Stop();
                    }
                },
                stopError)) {
            m_out.Error(stopError);
            return kSystem;
        }
        struct Unwatch {
            CliHost& host;
            ~Unwatch() { host.UnwatchStopRequests(); }
        } unwatch{m_host};
#ifdef TKR740_WITH_MQTT
        std::unique_ptr<MqttWatch> mqtt;
        if (!m_inv.mqtt.url.empty()) {
            mqtt = std::make_unique<MqttWatch>(m_inv, *m_ctl, m_out, [this](const std::string& e) { ReportError(e); });
            if (std::string e = mqtt->Start(); !e.empty()) {
                m_out.Error(e);
                return kSystem;
            }
        }
#endif

        m_watching = true;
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
        if (m_inv.port) {
            rc = TakeReader();
            if (rc == kDone)
                service.Ready("watching " + PortName());
        } else {
            service.Ready("searching for a reader");
            if (!m_ctl->AutoScan()) {
                m_out.Note("no reader found; waiting for one to be plugged in");
            } else {
                service.Status("watching " + PortName());
            }
        }
        if (rc == kDone && m_ctl->PortOpen() && !m_stop) {
            const std::string module = m_ctl->GetModuleName();
            Event("open " + PortName() + (module.empty() ? "" : " " + PrintableText(module, TextKind::Reader)), "open",
                {{"port", PortName(), TextKind::System}, {"module", module}});
        }
#ifdef TKR740_WITH_MQTT
        if (mqtt && rc == kDone && !m_stop)
            mqtt->Run();
#endif
        if (rc == kDone && !m_stop)
            m_host.Exec();

#ifdef TKR740_WITH_MQTT
        if (mqtt)
            mqtt->Finish();
#endif
        m_watching = false;
        return rc;
    }

    const Invocation& m_inv;
    CliHost& m_host;
    IPlatform& m_platform;
    std::function<std::optional<std::string>(int16_t)> m_lossReason;
    Output& m_out;
    std::vector<std::string> m_refusals; // ports that refused the last scan, with why
    std::unique_ptr<ucTKR740> m_ctl;
    int m_errors = 0;
    bool m_watching = false;
    bool m_stop = false;
};

} // namespace

int RunCli(int argc, char** argv)
{
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    ParseResult parsed = ParseCommandLine(args);
    Output out(parsed.inv.json);
    out.SetJournalPrefixes(StderrIsJournal());
    if (!parsed.error.empty()) {
        out.Error(parsed.error + " (see tkr740 --help)");
        return kUsage;
    }
    const Invocation& inv = parsed.inv;
    if (inv.help || inv.version) {
        const std::string text = inv.help ? HelpText(inv.command) : VersionText();
        std::fwrite(text.data(), 1, text.size(), stdout);
        return std::fflush(stdout) == 0 ? kDone : kSystem;
    }

    std::unique_ptr<CliHost> host = MakeHost(argv[0]);
    if (std::string refusal = host->Refusal(inv); !refusal.empty()) {
        out.Error(refusal + " (see tkr740 --help)");
        return kUsage;
    }
    try {
        int rc;
        {
            CliPlatform platform = host->MakePlatform(inv, [&out](const std::string& text) { out.Note(text); });
            Session session(inv, *host, platform, out);
            rc = session.Run();
        }
        // The port is closed by now; end as a pipe's writer ends when its reader is gone.
        if (out.Failed() && out.FailureErrno() == EPIPE)
            host->EndAsClosedPipeWriter();
        return rc;
    } catch (const std::exception& e) {
        out.Error(e.what());
        return kSystem;
    }
}

} // namespace tkr740::cli
