// SPDX-License-Identifier: MIT
#include "Session.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <string_view>

#include "CliHost.h"
#include "CliPlatform.h"
#include "platform/CommError.h"
#include "platform/IPlatform.h"

namespace tkr740::cli {

namespace {

// The system would not let us at the port: it may hold the reader.
bool IsRefusal(int sysErrno)
{
    // EWOULDBLOCK counts as a refusal too, as a port held by someone else.
    return sysErrno == EACCES || sysErrno == EPERM || sysErrno == EBUSY || sysErrno == EWOULDBLOCK;
}

} // namespace

Session::Session(const Invocation& inv, CliHost& host, CliPlatform& platform, Output& out)
    : m_inv(inv)
    , m_host(host)
    , m_platform(*platform.platform)
    , m_lossReason(platform.lossReason)
    , m_out(out)
{
    // Errors the platform raises by itself also go through ReportError, so in watch mode they
    // become error events as well.
    m_platform.OnUnhandledError = [this](const std::string& e) { ReportError(e); };
    m_ctl = std::make_unique<ucTKR740>(m_platform);
    m_ctl->UserControl_ReadProperties(true);
    // Every control error passes through WithOpenFailure, which during a scan adds the system's
    // reason for a port that failed to open.
    m_ctl->OnError = [this](const std::string& e) { ReportError(WithOpenFailure(e)); };
}

Session::~Session()
{
    // The control closes its port on destruction; errors from then on have nobody to go to.
    m_ctl.reset();
    // The callback captures this, so it is cleared before the session goes away.
    m_platform.OnUnhandledError = nullptr;
}

int Session::Run()
{
    try {
        const int rc = Dispatch();
        // The output is checked after the command, so a write failure anywhere turns any result
        // into kSystem.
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

int Session::Dispatch()
{
    if (NeedsReader(m_inv.command)) {
        // Commands that need a reader take one first; any result of TakeReader other than kDone
        // ends the command with that code.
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
    // Command::None ends here as a usage error.
    return kUsage;
}

std::string Session::PortName() const
{
    return "COM" + std::to_string(m_ctl->CommPort());
}

// The reader of --port, or the first one a scan finds.
int Session::TakeReader()
{
    // Port 0 means no --port: scan, and when nothing is found NotFound chooses between kNotFound
    // and kSystem.
    if (!m_inv.port)
        return ScanForReader() ? kDone : NotFound();
    const auto n = static_cast<int16_t>(m_inv.port);
    m_ctl->CommPort(n);
    // Reading the port back shows whether CommPort took the number; on refusal the control has
    // already reported through OnError.
    if (m_ctl->CommPort() != n) // the number was refused; the control has said why
        return kSystem;
    m_ctl->PortOpen(true);
    if (m_ctl->PortOpen())
        return kDone;
    std::string text = PortName() + " could not be opened";
    // The reason the platform kept for the failed open, if any, is added to the message.
    if (auto f = m_platform.LastOpenFailure(n))
        text += ": " + f->szReason;
    m_out.Error(text);
    return kSystem;
}

bool Session::ScanForReader(const std::string& szDefPort)
{
    m_refusals.clear();
    m_scanFailures.clear();
    // m_scanning is true only during AutoScan, so only errors raised in a scan get
    // WithOpenFailure's extra reason; both lists are cleared so each scan starts fresh.
    m_scanning = true;
    const bool found = m_ctl->AutoScan(szDefPort);
    m_scanning = false;
    return found;
}

// A scan reports a port it could not open without the system's reason. The
// port it was trying is still the control's, closed, and the platform kept why;
// each port's failure belongs to the first error raised for it.
std::string Session::WithOpenFailure(const std::string& text)
{
    if (!m_scanning || m_ctl->PortOpen())
        return text;
    const int16_t n = m_ctl->CommPort();
    const auto f = m_platform.LastOpenFailure(n);
    // insert fails for a port already seen, so each port's reason is added, and its refusal
    // counted, once per scan.
    if (!f || !m_scanFailures.insert(n).second)
        return text;
    if (IsRefusal(f->sysErrno))
        m_refusals.push_back(PortName() + ": " + f->szReason);
    return text + " (" + f->szReason + ")";
}

// A scan found nothing: a system failure when a port refused us.
int Session::NotFound()
{
    if (m_refusals.empty()) {
        m_out.Error("no reader found");
        return kNotFound;
    }
    std::string text = "no reader found; refused: ";
    // Refusals are joined with "; ", as in "no reader found; refused: COM3: ...; COM5: ...".
    for (std::size_t i = 0; i < m_refusals.size(); ++i)
        text += (i ? "; " : "") + m_refusals[i];
    m_out.Error(text);
    return kSystem;
}

// A command got no answer: a system failure when the device went away under it.
int Session::NoAnswer(const std::string& text)
{
    // An open port means the reader is there but silent, giving kNotFound; a closed one means it
    // was lost, reported with the platform's loss reason when there is one and kSystem.
    if (m_ctl->PortOpen()) {
        m_out.Error(text);
        return kNotFound;
    }
    const auto why = m_lossReason ? m_lossReason(m_ctl->CommPort()) : std::nullopt;
    m_out.Error(PortName() + ": the device went away: " + (why ? *why : "its device or link was removed"));
    return kSystem;
}

int Session::NoReply()
{
    return NoAnswer("no reply from " + PortName());
}

void Session::ReportError(const std::string& text)
{
    m_out.Error(text);
    // In watch mode an error also becomes an error event, and the output is then checked for
    // failure.
    if (m_watching) {
        m_out.Emit("error " + PrintableText(text, TextKind::System), "error", {{"text", text, TextKind::System}}, true);
        StopIfOutputFailed();
    }
}

int Session::Ports()
{
    // Left-out links are shown with why, without an index: a scan never tries them.
    const std::vector<PortEntry> ports = m_platform.PortList().Listing();
    if (ports.empty())
        m_out.Note("no serial ports found");
    std::vector<std::string> descriptions;
    // The first pass builds each description and finds the widest name and device, so the second
    // pass can pad both columns to line up.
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
        // Each part is added only when non-empty, joined by ", "; a port with no parts shows "-".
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
        // Only usable ports get an index, counted without gaps: of three ports with the second
        // refused, the indexes are 0, -, 1; in JSON a refused port's index is null.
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


int Session::Scan()
{
    // The scan's preferred port is the first argument, else COMn from --port, else empty.
    std::string def = m_inv.args.empty() ? std::string() : m_inv.args[0];
    if (def.empty() && m_inv.port)
        def = "COM" + std::to_string(m_inv.port);
    if (!ScanForReader(def))
        return NotFound();
    const std::string module = m_ctl->GetModuleName(); // the scan's own answer; nothing is sent
    m_out.Emit(PortName() + " " + PrintableText(module, TextKind::Reader), "scan",
        {{"port", PortName(), TextKind::System}, {"module", module}});
    return kDone;
}

int Session::Info()
{
    const std::string module = m_ctl->GetModuleName();
    if (module.empty())
        return NoReply();
    const std::string version = m_ctl->GetVersion();
    if (version.empty())
        return NoReply();
    m_out.Emit("module: " + PrintableText(module, TextKind::Reader) + "\nversion: "
            + PrintableText(version, TextKind::Reader),
        "info", {{"port", PortName(), TextKind::System}, {"module", module}, {"version", version}});
    return kDone;
}

int Session::Read()
{
    std::string card = m_ctl->Request();
    // With a wait given and a first request that timed out, WaitForCard gets a second chance; if
    // that also times out, the error names the wait.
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
    m_out.Emit(PrintableText(card, TextKind::Reader), "card", {{"port", PortName(), TextKind::System}, {"card", card}});
    return kDone;
}

int Session::Signal()
{
    const bool alarm = m_inv.command == Command::Alarm;
    if (alarm)
        m_ctl->Alarm();
    else
        m_ctl->Beep();
    // In text mode beep and alarm print nothing; only JSON output gets an event.
    if (m_out.Json())
        m_out.Emit({}, alarm ? "alarm" : "beep", {{"port", PortName(), TextKind::System}});
    return kDone;
}

int Session::Send()
{
    const std::string& text = m_inv.args[0];
    const std::string reply = m_ctl->SendNovaCmd(text, m_inv.timeoutMs, m_inv.txChecksum, m_inv.rxChecksum);
    // A timeout of 0 expects no reply, so an empty reply is an error only with a nonzero timeout;
    // Timeout() then tells a missing reply from replies that failed their checksum.
    if (reply.empty() && m_inv.timeoutMs != 0) {
        if (m_ctl->Timeout())
            return NoReply();
        m_out.Error("the replies from " + PortName() + " failed their checksum");
        return kNotFound;
    }
    // With timeout 0, text mode prints nothing while JSON still emits the send event.
    if (m_inv.timeoutMs != 0 || m_out.Json())
        m_out.Emit(PrintableText(reply, TextKind::Reader), "send",
            {{"port", PortName(), TextKind::System}, {"command", text}, {"reply", reply}});
    return kDone;
}

} // namespace tkr740::cli
