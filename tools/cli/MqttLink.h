// SPDX-License-Identifier: MIT
#pragma once
// The tool's connection to an MQTT broker through libmosquitto.
//
// libmosquitto runs on a thread of its own: its connect blocks (a host that
// does not answer would stall the reader's event loop for the TCP time-out),
// and its asynchronous connect needs its threaded interface anyway. The thread
// owns one mosquitto instance per connection and reconnects with back-off.
// Everything it learns (connected, acknowledged, a command, lost) is handed to
// the Qt thread as a queued call; all other state lives on the Qt thread,
// which publishes under a lock that keeps the instance alive meanwhile.
//
// A fresh instance per connection means libmosquitto never resends anything
// by itself: the spool is the one list of unacknowledged events, and each
// connection publishes it again from the oldest.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <QObject>

#include "MqttUrl.h"
#include "Spool.h"

struct mosquitto;
struct mosquitto_message;

namespace tkr740::cli {

class MqttLink {
public:
    struct Hooks {
        std::function<void(const std::string&)> error; // a failure worth an error event
        std::function<void(const std::string&)> note; // connection news, for people
        std::function<void(const std::string&)> command; // a payload on P/command
    };

    MqttLink(const MqttOptions& options, std::string prefix, std::string clientId, Hooks hooks);
    ~MqttLink();
    MqttLink(const MqttLink&) = delete;
    MqttLink& operator=(const MqttLink&) = delete;

    // Opens the spool, reads the password and starts connecting. Returns an
    // error text, empty when fine.
    std::string Start();

    // Queues a watch event (a JSON object) for P/event, with "seq" added.
    void PublishEvent(const std::string& jsonObject);
    // The retained P/status.
    void SetStatus(const std::string& json);
    // A P/reply; kept for the next connection while there is none.
    void Reply(const std::string& json);

    // Sets P/status to offline, waits up to grace for the queue to be taken,
    // then disconnects (a clean disconnect: the broker drops the last will).
    void Finish(std::chrono::milliseconds grace);

    const std::string& Prefix() const { return m_prefix; }

private:
    static void OnConnect(mosquitto*, void* self, int rc);
    static void OnPublish(mosquitto*, void* self, int mid);
    static void OnMessage(mosquitto*, void* self, const mosquitto_message* msg);

    void Worker();
    bool Configure(mosquitto* m);
    void Post(std::function<void()> fn);
    std::string BrokerName() const;

    // On the Qt thread.
    void Connected(unsigned gen);
    void Refused(unsigned gen, const std::string& why);
    void Disconnected(unsigned gen, const std::string& why);
    void Acked(unsigned gen, int mid);
    void Report(const std::string& text);
    bool PublishNow(const std::string& topic, const std::string& payload, bool retain, int* mid);
    void SendEvent(uint64_t seq, const std::string& payload);
    void ReportDrops();

    const MqttOptions m_opt;
    const std::string m_prefix, m_clientId;
    Hooks m_hooks;
    std::string m_password;
    Spool m_spool;
    QObject m_receiver; // queued calls from the thread land here

    // Shared with the thread, under m_mutex.
    std::mutex m_mutex;
    std::condition_variable m_wake;
    mosquitto* m_mosq = nullptr;
    unsigned m_gen = 0;
    bool m_stop = false;
    std::thread m_thread;
    // The thread's own: the connection its callbacks belong to.
    unsigned m_workerGen = 0;
    bool m_accepted = false;
    std::string m_probeError;

    // Qt thread only.
    unsigned m_connectedGen = 0; // 0: not connected
    std::map<int, uint64_t> m_inflight; // message id -> seq, this connection
    std::string m_status;
    int m_statusMid = -1;
    bool m_statusAcked = false;
    std::deque<std::string> m_replies;
    std::size_t m_dropped = 0;
    std::string m_lastProblem;
    bool m_reporting = false;
    bool m_spoolErrorSaid = false;
    bool m_finishing = false;
    bool m_muted = false;
};

} // namespace tkr740::cli
