// SPDX-License-Identifier: MIT
#include "MqttWatch.h"

#include <QTimer>

#include <exception>
#include <unistd.h>

#include "CliOutput.h"
#include "CliText.h"
#include "control/link/ucTKR740.h"

namespace tkr740::cli {
namespace {

// How long Finish lets the link send what is queued before it disconnects.
constexpr auto kFinishGrace = std::chrono::milliseconds(2000);

// Trailing CR, LF, space and tab are stripped, but only leading space and tab, so a command sent
// as "beep\r\n" still matches.
std::string Trimmed(std::string_view s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    return std::string(s);
}

// Host names may hold nothing a topic level must not.
std::string TopicLevel(std::string s)
{
    // '/' separates topic levels and '+' and '#' are wildcards, so they and control bytes become
    // '_'; an empty host name becomes "localhost" so the topic never has an empty level.
    for (char& c : s)
        if (c == '/' || c == '+' || c == '#' || static_cast<unsigned char>(c) < 0x20)
            c = '_';
    return s.empty() ? std::string("localhost") : s;
}

// The JSON text of a string member of a flat object we made ("module":"..."), quotes included.
std::string JsonMember(const std::string& object, const std::string& key)
{
    // The search finds the first "key":" in the object, then skips each backslash together with
    // the character after it, so an escaped quote does not end the value: {"module":"A\"B"} gives
    // "A\"B" with its quotes. The result is empty when the key or the closing quote is missing.
    const std::string tag = "\"" + key + "\":\"";
    const auto start = object.find(tag);
    if (start == std::string::npos)
        return {};
    for (std::size_t i = start + tag.size(); i < object.size(); ++i) {
        if (object[i] == '\\')
            ++i;
        else if (object[i] == '"')
            return object.substr(start + tag.size() - 1, i - (start + tag.size()) + 2);
    }
    return {};
}

} // namespace

std::string DefaultMqttPrefix(int port)
{
    char host[256] = {};
    // The buffer is zeroed and gethostname gets one byte less than its size, so host stays
    // NUL-terminated even when the name is cut short.
    if (gethostname(host, sizeof host - 1) != 0)
        host[0] = '\0';
    // On host box, port 3 gives "tkr740/box/COM3" and port 0 (scan for a reader) gives
    // "tkr740/box/scan".
    return "tkr740/" + TopicLevel(host) + "/" + (port ? "COM" + std::to_string(port) : std::string("scan"));
}

MqttWatch::MqttWatch(
    const Invocation& inv, ucTKR740& ctl, Output& out, std::function<void(const std::string&)> reportError)
    : m_inv(inv)
    , m_ctl(ctl)
    , m_out(out)
    , m_reportError(std::move(reportError))
{
    const std::string prefix = inv.mqtt.prefix.empty() ? DefaultMqttPrefix(inv.port) : inv.mqtt.prefix;
    std::string id = inv.mqtt.clientId;
    // Without a client id option the id is the prefix with slashes turned to dashes:
    // "tkr740/box/COM3" becomes "tkr740-box-COM3".
    if (id.empty()) {
        id = prefix;
        for (char& c : id)
            if (c == '/')
                c = '-';
    }
    MqttLink::Hooks hooks;
    hooks.error = [this](const std::string& e) { m_reportError(e); };
    hooks.note = [this](const std::string& n) { m_out.Note(n); };
    // A command is queued as a job rather than run at once, so it waits for Run and never runs
    // inside another job that is talking to the reader.
    hooks.command = [this](const std::string& payload) { Schedule([this, payload] { RunCommand(payload); }); };
    m_link = std::make_unique<MqttLink>(inv.mqtt, prefix, id, std::move(hooks));
}

MqttWatch::~MqttWatch()
{
    m_out.SetEventSink(nullptr);
}

std::string MqttWatch::Start()
{
    if (std::string e = m_link->Start(); !e.empty())
        return e;
    // The sink is set only after the link has started, so a failed Start leaves the output as it
    // was.
    m_out.SetEventSink([this](std::string_view event, const std::string& json) { OnEvent(event, json); });
    return {};
}

void MqttWatch::Run()
{
    m_started = true;
    Schedule([this] { RefreshStatus(); });
}

void MqttWatch::Finish()
{
    // Clearing m_started first makes a RunJobs loop in progress stop after its current job; the
    // cleared jobs never run.
    m_started = false;
    m_jobs.clear();
    m_link->Finish(kFinishGrace);
    m_out.SetEventSink(nullptr);
}

void MqttWatch::OnEvent(std::string_view event, const std::string& json)
{
    m_link->PublishEvent(json);
    // The module name from the open event is kept so that the RefreshStatus scheduled just after
    // can use it instead of asking the reader.
    if (event == "open")
        m_openModule = JsonMember(json, "module"); // asked already: no second question to the reader
    if (event == "port" || event == "open")
        Schedule([this] { RefreshStatus(); });
}

void MqttWatch::Schedule(std::function<void()> job)
{
    m_jobs.push_back(std::move(job));
    // All jobs queued before the event loop comes round share one zero-delay timer; m_scheduled
    // stays true until it fires.
    if (!m_scheduled) {
        m_scheduled = true;
        QTimer::singleShot(0, [this] {
            m_scheduled = false;
            RunJobs();
        });
    }
}

void MqttWatch::RunJobs()
{
    // A job may wait for the reader and so pump events: jobs that arrive meanwhile
    // are run by this loop afterwards, never inside one another.
    if (m_running || !m_started)
        return;
    m_running = true;
    while (!m_jobs.empty() && m_started) {
        auto job = std::move(m_jobs.front());
        m_jobs.pop_front();
        try {
            job();
        } catch (const std::exception& e) {
            m_reportError(e.what());
        }
    }
    m_running = false;
}

void MqttWatch::RefreshStatus()
{
    if (!m_ctl.PortOpen()) {
        m_statusPort.clear();
        m_link->SetStatus("{\"state\":\"searching\"}");
        return;
    }
    const std::string port = "COM" + std::to_string(m_ctl.CommPort());
    // P/status is rebuilt only when the open port changes, so repeated port or open events for the
    // same reader cost no questions.
    if (port == m_statusPort)
        return;
    // Each question is a moment in which a card line would be taken for its
    // answer: as few as can be.
    std::string module = m_openModule;
    m_openModule.clear();
    // "\"\"" is the JSON of an empty string: an open event without a module name counts as none,
    // and the reader is asked.
    if (module.empty() || module == "\"\"")
        module = JsonString(m_ctl.GetModuleName(), TextKind::Reader);
    const std::string version = m_ctl.GetVersion();
    // m_statusPort is set only once both answers are in; if a question throws, RunJobs reports it
    // and the next refresh tries again.
    m_statusPort = port;
    m_link->SetStatus("{\"state\":\"online\",\"port\":" + JsonString(port, TextKind::System) + ",\"module\":" + module
        + ",\"version\":" + JsonString(version, TextKind::Reader) + "}");
}

void MqttWatch::RunCommand(const std::string& payload)
{
    const std::string command = Trimmed(payload);
    std::string result; // ,"reply":... or ,"error":...
    bool ok = false;
    auto fail = [&](const std::string& e) { result = ",\"error\":" + JsonString(e, TextKind::System); };
    auto reply = [&](const std::string& r) {
        ok = true;
        result = ",\"reply\":" + JsonString(r, TextKind::Reader);
    };
    const std::string port = "COM" + std::to_string(m_ctl.CommPort());
    try {
        // Only beep, alarm, read and "send " followed by text are known; this test comes before
        // the open-port test, so an unknown command is reported as such even with no reader.
        if (command != "beep" && command != "alarm" && command != "read" && !command.starts_with("send ")) {
            fail("unknown command: use beep, alarm, read or send TEXT");
        } else if (!m_ctl.PortOpen()) {
            fail("no reader is open");
        } else if (command == "beep" || command == "alarm") {
            if (command == "beep")
                m_ctl.Beep();
            else
                m_ctl.Alarm();
            ok = true;
        } else if (command == "read") {
            const std::string card = m_ctl.Request();
            if (!card.empty())
                reply(card);
            else
                fail(m_ctl.Timeout() ? "no card on the reader at " + port + " (no reply)"
                                     : "no card: the reply from " + port + " failed its checksum");
        } else {
            // substr(5) drops "send ", and the rest, inner spaces included, goes to the reader as
            // it is.
            const std::string text = command.substr(5);
            const std::string r = m_ctl.SendNovaCmd(text);
            if (!r.empty())
                reply(r);
            else
                fail(m_ctl.Timeout() ? "no reply from " + port : "the replies from " + port + " failed their checksum");
        }
    } catch (const std::exception& e) {
        // A command that threw counts as failed even if ok was already set, and its error names
        // the port.
        ok = false;
        fail(port + ": " + e.what());
    }
    // Each command, failed or not, gets one reply object with the time, the command, ok, and a
    // reply or an error member; a beep or alarm that worked has neither.
    m_link->Reply("{\"time\":\"" + IsoStamp(WallClock::now()) + "\",\"command\":"
        + JsonString(command, TextKind::Reader) + ",\"ok\":" + (ok ? "true" : "false") + result + "}");
}

} // namespace tkr740::cli
