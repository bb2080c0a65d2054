// SPDX-License-Identifier: MIT
#pragma once
// A mosquitto broker of the test's own on a free loopback port, and a
// subscriber on it through libmosquitto.
#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <pwd.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <mosquitto.h>

#include "tests/support/Proc.h"
#include "tests/support/TempDir.h"

namespace tkr740::test {

using testsupport::Clock;
using testsupport::Proc;
using testsupport::TempDir;

// A port nobody listens on at the moment.
inline int FreePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("no free port");
    ::close(fd);
    return ntohs(a.sin_port);
}

inline bool Accepts(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// mosquitto with a plain listener (Port()) and whatever the test adds; its
// state persists in its directory across Stop() and Start().
class Broker {
public:
    explicit Broker(std::string extraConfig = {}, int port = 0)
        : m_port(port ? port : FreePort())
    {
        std::ofstream conf(m_dir / "mosquitto.conf");
        conf << "listener " << m_port << " 127.0.0.1\n"
             << "allow_anonymous true\n"
             << "persistence true\npersistence_location " << m_dir.Path() << "/\n"
             << "log_dest stderr\n"
             // Run as root it would become "mosquitto", who may read none of our files.
             << "user " << UserName() << "\n"
             << extraConfig;
    }
    ~Broker() { Stop(); }

    void Start(const std::vector<int>& alsoWaitFor = {})
    {
        m_proc = std::make_unique<Proc>(std::vector<std::string>{TKR740_MOSQUITTO, "-c", m_dir / "mosquitto.conf"});
        std::vector<int> ports{m_port};
        ports.insert(ports.end(), alsoWaitFor.begin(), alsoWaitFor.end());
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        for (int p : ports)
            while (!Accepts(p)) {
                if (Clock::now() > deadline || !m_proc->Running())
                    throw std::runtime_error("mosquitto did not start: " + m_proc->Text(Proc::Err));
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
    }
    void Stop()
    {
        if (m_proc)
            m_proc->Stop(std::chrono::seconds(10));
        m_proc.reset();
    }
    int Port() const { return m_port; }
    std::string Url() const { return "mqtt://127.0.0.1:" + std::to_string(m_port); }
    const TempDir& Dir() const { return m_dir; }

private:
    static std::string UserName()
    {
        const passwd* pw = ::getpwuid(::getuid());
        return pw ? pw->pw_name : "root";
    }

    TempDir m_dir{"tkr740-mqtt-broker"};
    int m_port;
    std::unique_ptr<Proc> m_proc;
};

struct Message {
    std::string topic, payload;
    bool retained = false;
};

// Collects every message on a topic filter. With a client id, its session
// stays on the broker (clean session off) so that nothing published while it
// was cut off is lost to it.
class Subscriber {
public:
    Subscriber(int port, std::string filter, std::string clientId = {}, const std::string& user = {},
        const std::string& password = {})
        : m_filter(std::move(filter))
    {
        mosquitto_lib_init();
        m_mosq = mosquitto_new(clientId.empty() ? nullptr : clientId.c_str(), clientId.empty(), this);
        if (!user.empty())
            mosquitto_username_pw_set(m_mosq, user.c_str(), password.c_str());
        mosquitto_connect_callback_set(m_mosq, [](mosquitto* m, void* self, int rc) {
            auto* s = static_cast<Subscriber*>(self);
            if (rc == 0)
                mosquitto_subscribe(m, nullptr, s->m_filter.c_str(), 1);
        });
        mosquitto_subscribe_callback_set(m_mosq, [](mosquitto*, void* self, int, int, const int*) {
            auto* s = static_cast<Subscriber*>(self);
            std::lock_guard lock(s->m_mutex);
            s->m_subscribed = true;
            s->m_cv.notify_all();
        });
        mosquitto_message_callback_set(m_mosq, [](mosquitto*, void* self, const mosquitto_message* msg) {
            auto* s = static_cast<Subscriber*>(self);
            std::lock_guard lock(s->m_mutex);
            s->m_messages.push_back({msg->topic,
                std::string(static_cast<const char*>(msg->payload), static_cast<std::size_t>(msg->payloadlen)),
                msg->retain});
            s->m_cv.notify_all();
        });
        mosquitto_reconnect_delay_set(m_mosq, 1, 1, false);
        if (mosquitto_connect(m_mosq, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS)
            throw std::runtime_error("subscriber cannot connect");
        mosquitto_loop_start(m_mosq);
        std::unique_lock lock(m_mutex);
        if (!m_cv.wait_for(lock, std::chrono::seconds(10), [this] { return m_subscribed; }))
            throw std::runtime_error("subscriber not subscribed");
    }
    ~Subscriber()
    {
        mosquitto_disconnect(m_mosq);
        mosquitto_loop_stop(m_mosq, false);
        mosquitto_destroy(m_mosq);
    }
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;

    // The next message (after those taken) on topic whose payload contains part.
    std::optional<Message> Wait(const std::string& topic, const std::string& part, Clock::duration timeout)
    {
        std::unique_lock lock(m_mutex);
        std::optional<Message> found;
        m_cv.wait_for(lock, timeout, [&] {
            for (; m_taken < m_messages.size(); ++m_taken) {
                const Message& m = m_messages[m_taken];
                if (m.topic == topic && m.payload.find(part) != std::string::npos) {
                    found = m;
                    ++m_taken;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    // Waits until pred(all messages) holds.
    template <class Pred> bool WaitAll(Pred pred, Clock::duration timeout)
    {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, timeout, [&] { return pred(m_messages); });
    }
    std::vector<Message> All()
    {
        std::lock_guard lock(m_mutex);
        return m_messages;
    }

private:
    std::string m_filter;
    mosquitto* m_mosq = nullptr;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_subscribed = false;
    std::vector<Message> m_messages;
    std::size_t m_taken = 0;
};

// Publishes one message and waits until it is out.
inline void PublishOnce(int port, const std::string& topic, const std::string& payload)
{
    mosquitto_lib_init();
    mosquitto* m = mosquitto_new(nullptr, true, nullptr);
    if (mosquitto_connect(m, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) {
        mosquitto_destroy(m);
        throw std::runtime_error("publisher cannot connect");
    }
    int mid = 0;
    mosquitto_publish(m, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false);
    for (int i = 0; i < 20; ++i)
        mosquitto_loop(m, 50, 1);
    mosquitto_disconnect(m);
    mosquitto_loop(m, 50, 1);
    mosquitto_destroy(m);
}

} // namespace tkr740::test
