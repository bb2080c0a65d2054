// SPDX-License-Identifier: MIT
#include "MqttLink.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <unistd.h>

#include <mosquitto.h>

namespace tkr740::cli {
namespace {

// The keep-alive interval passed to mosquitto_connect.
constexpr int kKeepAliveSeconds = 30;
constexpr auto kFirstRetry = std::chrono::milliseconds(250);
// The retry delay doubles from 250 ms up to this: 250, 500, 1000, 2000, 4000, 4000 and so on, and
// goes back to 250 ms after a connection the broker accepted.
constexpr auto kLongestRetry = std::chrono::seconds(4);
// Serves both as the retained last will and as the status Finish publishes, so subscribers of the
// status topic see it either way.
constexpr const char* kOffline = "{\"state\":\"offline\"}";

// One libmosquitto initialisation for the process.
void LibInit()
{
    // A function-local static is set up only once, even when first calls come from several
    // threads.
    static const int once = [] {
        mosquitto_lib_init();
        return 0;
    }();
    (void)once;
}

std::string MosqError(int rc)
{
    // MOSQ_ERR_ERRNO leaves the cause in errno, which must be read before another call changes it.
    if (rc == MOSQ_ERR_ERRNO)
        return std::strerror(errno);
    return mosquitto_strerror(rc);
}

} // namespace

MqttLink::MqttLink(const MqttOptions& options, std::string prefix, std::string clientId, Hooks hooks)
    : m_opt(options)
    , m_prefix(std::move(prefix))
    , m_clientId(std::move(clientId))
    , m_hooks(std::move(hooks))
    , m_spool(options.queueLimit, options.spoolDir)
{
    LibInit();
}

MqttLink::~MqttLink()
{
    // Covers a link that was started but never finished: disconnecting the current client ends the
    // worker's loop, and the notify cuts short a retry wait.
    if (m_thread.joinable()) {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
            if (m_mosq)
                mosquitto_disconnect(m_mosq);
        }
        m_wake.notify_all();
        m_thread.join();
    }
}

std::string MqttLink::Start()
{
    // Every check is done on the caller's thread, and each problem is returned as text before the
    // worker starts; an empty result means started.
    if (!m_opt.passwordFile.empty()) {
        errno = 0;
        std::ifstream in(m_opt.passwordFile);
        if (!in)
            return "--mqtt-password-file " + m_opt.passwordFile + ": " + std::strerror(errno ? errno : EIO);
        // An empty file is an error, but a file whose first line is empty gives an empty password.
        if (!std::getline(in, m_password))
            return "--mqtt-password-file " + m_opt.passwordFile + ": the file is empty";
        // A trailing CR from a CRLF line ending is not part of the password.
        if (!m_password.empty() && m_password.back() == '\r')
            m_password.pop_back();
    }
    const std::pair<const char*, const std::string*> files[]
        = {{"--mqtt-cafile", &m_opt.caFile}, {"--mqtt-cert", &m_opt.certFile}, {"--mqtt-key", &m_opt.keyFile}};
    for (const auto& [option, path] : files)
        if (!path->empty() && ::access(path->c_str(), R_OK) != 0)
            return std::string(option) + " " + *path + ": " + std::strerror(errno);
    if (std::string e = m_spool.Open(); !e.empty())
        return e;
    // The options are tried on an instance of their own, so that a bad
    // certificate path is a usage error at once, not a retry for ever.
    mosquitto* probe = mosquitto_new(m_clientId.c_str(), true, this);
    if (!probe)
        return "MQTT: cannot create a client: " + std::string(std::strerror(errno));
    // Configure reports its failure through m_probeError.
    m_probeError.clear();
    const bool ok = Configure(probe);
    mosquitto_destroy(probe);
    if (!ok)
        return m_probeError;
    m_thread = std::thread([this] { Worker(); });
    return {};
}

bool MqttLink::Configure(mosquitto* m)
{
    auto fail = [this](const std::string& text) {
        m_probeError = text;
        return false;
    };
    // The same setup serves the probe and each client of the worker; the callbacks get this link
    // through the user data passed to mosquitto_new.
    mosquitto_threaded_set(m, true);
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_callback_set(m, &MqttLink::OnConnect);
    mosquitto_publish_callback_set(m, &MqttLink::OnPublish);
    mosquitto_message_callback_set(m, &MqttLink::OnMessage);
    const std::string status = m_prefix + "/status";
    // The last will is the offline status, QoS 1 and retained, on the prefix's status topic.
    if (int rc = mosquitto_will_set(m, status.c_str(), static_cast<int>(std::strlen(kOffline)), kOffline, 1, true))
        return fail("--mqtt-prefix " + m_prefix + ": " + MosqError(rc));
    if (!m_opt.broker.user.empty()) {
        // Without a password file, the user name is sent alone.
        if (int rc = mosquitto_username_pw_set(
                m, m_opt.broker.user.c_str(), m_opt.passwordFile.empty() ? nullptr : m_password.c_str()))
            return fail("--mqtt user name: " + MosqError(rc));
    }
    if (m_opt.broker.tls) {
        const char* ca = m_opt.caFile.empty() ? nullptr : m_opt.caFile.c_str();
        // With no CA file, the system's certificate directory is used as the CA path.
        const int rc = mosquitto_tls_set(m, ca, ca ? nullptr : "/etc/ssl/certs",
            m_opt.certFile.empty() ? nullptr : m_opt.certFile.c_str(),
            m_opt.keyFile.empty() ? nullptr : m_opt.keyFile.c_str(), nullptr);
        if (rc)
            return fail("MQTT TLS files (--mqtt-cafile, --mqtt-cert, --mqtt-key): " + MosqError(rc));
    }
    return true;
}

void MqttLink::Post(std::function<void()> fn)
{
    // A queued call runs on the thread of m_receiver, so the handlers posted from the worker's
    // callbacks (Connected, Acked and the others) run there and not on the worker.
    QMetaObject::invokeMethod(&m_receiver, std::move(fn), Qt::QueuedConnection);
}

void MqttLink::Worker()
{
    auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstRetry);
    for (;;) {
        mosquitto* m = mosquitto_new(m_clientId.c_str(), true, this);
        // A client that cannot be made is reported and tried again after the delay; the worker
        // does not give up.
        if (!m || !Configure(m)) {
            if (m)
                mosquitto_destroy(m);
            Post([this, e = std::string("MQTT: cannot create a client")] { m_hooks.note(e); });
        } else {
            {
                std::lock_guard lock(m_mutex);
                // m_stop is checked under the same lock that publishes m_mosq: either Finish or
                // the destructor sees this client and disconnects it, or the worker sees the stop
                // here.
                if (m_stop) {
                    mosquitto_destroy(m);
                    return;
                }
                m_mosq = m;
                // Every new client gets a new generation, so handlers posted by an earlier client
                // can be told apart after a reconnect.
                m_workerGen = ++m_gen;
                m_accepted = false;
            }
            int rc = mosquitto_connect(m, m_opt.broker.host.c_str(), m_opt.broker.port, kKeepAliveSeconds);
            if (rc == MOSQ_ERR_SUCCESS) {
                while (rc == MOSQ_ERR_SUCCESS) {
                    // A stop ends the loop once the client has nothing left to write; otherwise it
                    // ends on the first result that is not success, such as the connection
                    // closing.
                    rc = mosquitto_loop(m, 5000, 1);
                    std::lock_guard lock(m_mutex);
                    if (m_stop && mosquitto_want_write(m) == false)
                        break;
                }
            }
            const std::string why = MosqError(rc);
            const unsigned gen = m_workerGen;
            // Posted also when the broker never accepted the connection; Disconnected tells the
            // cases apart by generation.
            Post([this, gen, why] { Disconnected(gen, why); });
            {
                std::lock_guard lock(m_mutex);
                // m_mosq is cleared under the lock before the client is destroyed, so PublishNow
                // cannot reach a destroyed client.
                m_mosq = nullptr;
            }
            mosquitto_destroy(m);
            // m_accepted is set by OnConnect when the broker accepted, so a working connection
            // that drops is retried quickly.
            if (m_accepted)
                delay = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstRetry);
        }
        std::unique_lock lock(m_mutex);
        // The predicate form returns true at once when m_stop is set, which ends the worker.
        if (m_wake.wait_for(lock, delay, [this] { return m_stop; }))
            return;
        delay = std::min(delay * 2, std::chrono::duration_cast<std::chrono::milliseconds>(kLongestRetry));
    }
}

void MqttLink::OnConnect(mosquitto* m, void* self, int rc)
{
    auto* link = static_cast<MqttLink*>(self);
    const unsigned gen = link->m_workerGen;
    if (rc != 0) {
        // A nonzero code is the broker's refusal in its CONNACK.
        link->Post([link, gen, why = std::string(mosquitto_connack_string(rc))] { link->Refused(gen, why); });
        return;
    }
    link->m_accepted = true;
    const std::string topic = link->m_prefix + "/command";
    // The session is clean, so the command topic is subscribed again on each connection.
    mosquitto_subscribe(m, nullptr, topic.c_str(), 1);
    link->Post([link, gen] { link->Connected(gen); });
}

void MqttLink::OnPublish(mosquitto*, void* self, int mid)
{
    auto* link = static_cast<MqttLink*>(self);
    const unsigned gen = link->m_workerGen;
    // mid values count again with each client; the generation keeps an ack from an old client off
    // a new client's message.
    link->Post([link, gen, mid] { link->Acked(gen, mid); });
}

void MqttLink::OnMessage(mosquitto*, void* self, const mosquitto_message* msg)
{
    auto* link = static_cast<MqttLink*>(self);
    // The payload is copied, since the message belongs to the library and the handler runs later
    // on another thread.
    std::string payload(static_cast<const char*>(msg->payload), static_cast<std::size_t>(msg->payloadlen));
    link->Post([link, payload = std::move(payload)] {
        if (link->m_hooks.command)
            link->m_hooks.command(payload);
    });
}

std::string MqttLink::BrokerName() const
{
    const std::string& h = m_opt.broker.host;
    // An IPv6 literal is bracketed: "::1" and port 1883 give "[::1]:1883".
    return (h.find(':') != std::string::npos ? "[" + h + "]" : h) + ":" + std::to_string(m_opt.broker.port);
}

void MqttLink::Connected(unsigned gen)
{
    // The mids of an earlier client mean nothing now; events still in the spool are sent again
    // below.
    m_inflight.clear();
    m_lastProblem.clear();
    m_hooks.note("MQTT: connected to " + BrokerName() + " as " + m_prefix);
    // Queued behind what was kept, and sent with it below, in order.
    ReportDrops();
    // Set only after ReportDrops, so an event the report itself causes stays in the spool and goes
    // out with the others below.
    m_connectedGen = gen;
    // The retained status is sent again on each connection, and Finish waits until the broker acks
    // it.
    if (!m_status.empty()) {
        m_statusAcked = false;
        PublishNow(m_prefix + "/status", m_status, true, &m_statusMid);
    }
    // Queued replies are sent once and dropped from the queue whether or not the publish succeeds.
    while (!m_replies.empty()) {
        PublishNow(m_prefix + "/reply", m_replies.front(), false, nullptr);
        m_replies.pop_front();
    }
    for (const auto& [seq, payload] : m_spool.Events())
        SendEvent(seq, payload);
}

void MqttLink::Refused(unsigned gen, const std::string& why)
{
    (void)gen;
    const std::string text = "MQTT: the broker at " + BrokerName() + " refused the connection: " + why;
    // The same refusal is reported only once in a row.
    if (text != m_lastProblem)
        m_hooks.error(text);
    m_lastProblem = text;
}

void MqttLink::Disconnected(unsigned gen, const std::string& why)
{
    // Only a generation that reached Connected counts as a lost connection.
    const bool wasConnected = gen == m_connectedGen && gen != 0;
    if (wasConnected) {
        m_connectedGen = 0;
        m_inflight.clear();
    }
    if (m_finishing)
        return;
    std::string text = wasConnected ? "MQTT: lost the broker at " + BrokerName() + " (" + why + ")"
                                    : "MQTT: cannot reach the broker at " + BrokerName() + " (" + why + ")";
    // After a refusal the following disconnect is not reported; m_lastProblem is cleared on
    // Connected, so a later loss is reported again.
    if (m_lastProblem.rfind("MQTT: the broker at", 0) == 0 || text == m_lastProblem)
        return; // said already
    m_lastProblem = text;
    m_hooks.note(text + "; events are kept and sent when it is back");
}

void MqttLink::Acked(unsigned gen, int mid)
{
    if (gen != m_connectedGen)
        return;
    if (mid == m_statusMid)
        m_statusAcked = true;
    // An acked event leaves the spool by its seq, found through the mid it was sent with.
    if (auto it = m_inflight.find(mid); it != m_inflight.end()) {
        m_spool.Ack(it->second);
        m_inflight.erase(it);
    }
}

bool MqttLink::PublishNow(const std::string& topic, const std::string& payload, bool retain, int* mid)
{
    std::lock_guard lock(m_mutex);
    // Publishes only through the current client, and only after the broker accepted it; otherwise
    // returns false and the caller decides what to keep.
    if (!m_mosq || m_connectedGen == 0 || m_gen != m_connectedGen)
        return false;
    return mosquitto_publish(m_mosq, mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, retain)
        == MOSQ_ERR_SUCCESS;
}

void MqttLink::SendEvent(uint64_t seq, const std::string& payload)
{
    int mid = 0;
    // Only events handed to the client are tracked; one that is not stays in the spool for the
    // next Connected.
    if (PublishNow(m_prefix + "/event", payload, false, &mid))
        m_inflight[mid] = seq;
}

void MqttLink::PublishEvent(const std::string& jsonObject)
{
    // The object must end with a closing brace; anything else, and any event while muted, is
    // dropped without a word.
    if (m_muted || jsonObject.size() < 2 || jsonObject.back() != '}')
        return;
    const uint64_t seq = m_spool.NextSeq();
    // The seq is spliced in before the closing brace: {"a":1} with seq 7 becomes {"a":1,"seq":7}.
    std::string payload = jsonObject.substr(0, jsonObject.size() - 1) + ",\"seq\":" + std::to_string(seq) + "}";
    std::string writeError;
    m_dropped += m_spool.Push(std::move(payload), writeError, m_reporting);
    // A spool write error is said once for the link, and never from inside a report.
    if (!writeError.empty() && !m_reporting && !m_spoolErrorSaid) {
        m_spoolErrorSaid = true;
        Report(writeError + " (events are kept in memory)");
    }
    if (m_connectedGen != 0) {
        const auto& events = m_spool.Events();
        // Looked up in the spool, as the payload was moved into Push.
        if (auto it = events.find(seq); it != events.end())
            SendEvent(seq, it->second);
        if (m_dropped)
            ReportDrops();
    }
}

void MqttLink::Report(const std::string& text)
{
    if (m_reporting)
        return;
    // The error hook may emit an event that comes back into PublishEvent; while this is set, that
    // nested call neither reports nor recurses.
    m_reporting = true;
    m_hooks.error(text);
    m_reporting = false;
}

void MqttLink::ReportDrops()
{
    if (m_dropped == 0 || m_reporting)
        return;
    const std::size_t n = m_dropped;
    // The counter is zeroed before the report, so drops that happen during it are reported next
    // time.
    m_dropped = 0;
    Report("MQTT: the queue of " + std::to_string(m_opt.queueLimit) + " events was full: the " + std::to_string(n)
        + " oldest were dropped");
}

void MqttLink::SetStatus(const std::string& json)
{
    if (m_finishing)
        return;
    // Kept so that Connected can publish it again; while offline the publish just fails.
    m_status = json;
    m_statusAcked = false;
    PublishNow(m_prefix + "/status", m_status, true, &m_statusMid);
}

void MqttLink::Reply(const std::string& json)
{
    if (PublishNow(m_prefix + "/reply", json, false, nullptr))
        return;
    // At most 100 replies wait offline; the 101st pushes out the oldest.
    if (m_replies.size() >= 100)
        m_replies.pop_front();
    m_replies.push_back(json);
}

void MqttLink::Finish(std::chrono::milliseconds grace)
{
    if (!m_thread.joinable())
        return;
    // Published before m_finishing is set, as SetStatus does nothing afterwards.
    SetStatus(kOffline);
    m_finishing = true;
    if (m_dropped) {
        // Said, but not queued: nothing is sent from here on but what is queued already.
        m_muted = true;
        ReportDrops();
        m_muted = false;
    }
    const auto deadline = std::chrono::steady_clock::now() + grace;
    // A nested event loop lets the posted Acked handlers run while Finish waits for the drain.
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        // Drained needs a live connection, so a link that never got through waits the full grace.
        const bool drained = m_connectedGen != 0 && m_spool.Size() == 0 && m_statusAcked;
        if (drained || std::chrono::steady_clock::now() >= deadline)
            loop.quit();
    });
    poll.start(5);
    loop.exec();
    if (m_spool.Size() != 0)
        m_hooks.note("MQTT: " + std::to_string(m_spool.Size()) + " events not taken by the broker"
            + (m_opt.spoolDir.empty() ? std::string(" are lost") : " stay in " + m_opt.spoolDir));
    {
        std::lock_guard lock(m_mutex);
        // Only after the wait is the worker stopped: its client is disconnected, the retry wait is
        // cut short and the thread joined.
        m_stop = true;
        if (m_mosq)
            mosquitto_disconnect(m_mosq);
    }
    m_wake.notify_all();
    m_thread.join();
}

} // namespace tkr740::cli
