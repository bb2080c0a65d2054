#include "Cli.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "CliArgs.h"
#include "CliOutput.h"
#include "CliPlatform.h"
#include "Journal.h"
#ifdef TKR740_WITH_MQTT
#include "MqttWatch.h"
#endif
#include "Notify.h"
#include "control/link/ucTKR740.h"
#include "platform/CommError.h"
#include "platform/IPlatform.h"

namespace tkr740::cli {
namespace {

enum Exit : int { kDone = 0, kNotFound = 1, kUsage = 2, kSystem = 3 };

// Self-pipe: the signal handler only writes a byte; the event loop does the rest.
int g_sigPipe[2] = {-1, -1};

extern "C" void OnStopSignal(int)
{
    const int saved = errno;
    const char c = 1;
    [[maybe_unused]] auto n = write(g_sigPipe[1], &c, 1);
    errno = saved;
}

// SIGINT and SIGTERM turned into bytes on g_sigPipe while it lives.
class StopSignals {
public:
    StopSignals()
    {
        if (pipe2(g_sigPipe, O_CLOEXEC | O_NONBLOCK) != 0)
            return;
        struct sigaction sa { };
        sa.sa_handler = OnStopSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
        m_ok = true;
    }
    ~StopSignals()
    {
        if (!m_ok)
            return;
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
        close(g_sigPipe[0]);
        close(g_sigPipe[1]);
        g_sigPipe[0] = g_sigPipe[1] = -1;
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;
    bool Ok() const { return m_ok; }

private:
    bool m_ok = false;
};

class Session {
public:
    Session(const Invocation& inv, CliPlatform& platform, Output& out)
        : m_inv(inv)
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
        StopSignals stopSignals;
        std::string card;
        QEventLoop loop;
        QTimer deadline;
        deadline.setSingleShot(true);
        QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
        std::unique_ptr<QSocketNotifier> notifier;
        if (stopSignals.Ok()) {
            notifier = std::make_unique<QSocketNotifier>(g_sigPipe[0], QSocketNotifier::Read);
            QObject::connect(notifier.get(), &QSocketNotifier::activated, &loop, &QEventLoop::quit);
        }
        m_ctl->OnCard = [&](const std::string& c) {
            if (card.empty())
                card = c;
            loop.quit();
        };
        deadline.start(seconds * 1000);
        loop.exec();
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
        QCoreApplication::quit();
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
        StopSignals stopSignals;
        if (!stopSignals.Ok()) {
            m_out.Error(std::string("signal pipe: ") + std::strerror(errno));
            return kSystem;
        }
        ServiceNotifier service;
        QSocketNotifier notifier(g_sigPipe[0], QSocketNotifier::Read);
        QObject::connect(&notifier, &QSocketNotifier::activated, [this, &service] {
            char buf[16];
            while (read(g_sigPipe[0], buf, sizeof buf) > 0) { }
            if (!m_stop) {
                service.Stopping();
                Stop();
            }
        });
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
            QCoreApplication::exec();

#ifdef TKR740_WITH_MQTT
        if (mqtt)
            mqtt->Finish();
#endif
        m_watching = false;
        return rc;
    }

    const Invocation& m_inv;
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

    // A closed output pipe shows up as a failed write, not as a killed process
    // that leaves the port open.
    std::signal(SIGPIPE, SIG_IGN);

    // Qt gets no arguments of ours to interpret.
    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};
    QCoreApplication app(qtArgc, qtArgv);
    try {
        int rc;
        {
            CliPlatform platform = MakePlatform(inv, [&out](const std::string& text) { out.Note(text); });
            Session session(inv, platform, out);
            rc = session.Run();
        }
        // The port is closed by now; end as a pipe's writer ends when its reader is gone.
        if (out.Failed() && out.FailureErrno() == EPIPE) {
            std::signal(SIGPIPE, SIG_DFL);
            std::raise(SIGPIPE);
        }
        return rc;
    } catch (const std::exception& e) {
        out.Error(e.what());
        return kSystem;
    }
}

} // namespace tkr740::cli
