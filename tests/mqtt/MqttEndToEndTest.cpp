// SPDX-License-Identifier: MIT
// `tkr740 watch --mqtt` against a real mosquitto on a loopback port, with
// emulated readers on pseudo-terminals in a private port directory.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

#include "Broker.h"
#include "ToolWithReaders.h"
#include "tests/cli/ToolOutput.h"

using namespace tkr740::test;
using namespace std::chrono_literals;

namespace {

constexpr auto kStart = 30s;
constexpr auto kEvent = 15s;

using Json = std::map<std::string, std::string>;

Json Parse(const std::string& payload)
{
    auto members = tkr740::test::ParseFlatJson(payload);
    EXPECT_TRUE(members.has_value()) << "not a flat JSON object: " << payload;
    return members.value_or(Json{});
}

class MqttWatch : public ToolWithReaders {
protected:
    MqttWatch()
        : ToolWithReaders("tkr740-mqtt-test")
    {
    }

    static std::string Card(int i)
    {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%010d", i);
        return buf;
    }
};

TEST_F(MqttWatch, EventsStatusAndCommands)
{
    Broker broker;
    broker.Start();
    Subscriber sub(broker.Port(), "site/door/#");
    Proc& sim = Sim(3);
    Proc watch(Tool({"--json", "--port", "COM3", "watch", "--mqtt", broker.Url(), "--mqtt-prefix", "site/door"}));

    auto status = sub.Wait("site/door/status", "online", kStart);
    ASSERT_TRUE(status) << watch.Text(Proc::Err);
    Json s = Parse(status->payload);
    EXPECT_EQ(s["port"], "COM3");
    EXPECT_EQ(s["module"], "TKR740-02");
    EXPECT_EQ(s["version"], "V1.0R12 2026-12");

    sim.Send("present 0123456789\nkey\nremove\n");
    auto removed = sub.Wait("site/door/event", "card-removed", kEvent);
    ASSERT_TRUE(removed) << watch.Text(Proc::Err);

    // The same objects as on standard output, numbered one by one.
    std::vector<std::string> events, objects;
    long lastSeq = 0;
    for (const Message& m : sub.All()) {
        if (m.topic != "site/door/event")
            continue;
        Json j = Parse(m.payload);
        events.push_back(j["event"]);
        const long seq = std::strtol(j["seq"].c_str(), nullptr, 10);
        EXPECT_EQ(seq, lastSeq + 1) << m.payload;
        lastSeq = seq;
        if (j["event"] == "card") {
            EXPECT_EQ(j["card"], "*0123456789");
        }
        objects.push_back(m.payload.substr(0, m.payload.rfind(",\"seq\":")) + "}");
    }
    EXPECT_EQ(events, (std::vector<std::string>{"open", "card", "key", "card-removed"}));

    // Commands reach the reader; results come back on P/reply.
    PublishOnce(broker.Port(), "site/door/command", "beep");
    EXPECT_TRUE(sim.WaitLine(Proc::Err, "tkr740-sim: beep", kEvent));
    auto reply = sub.Wait("site/door/reply", "beep", kEvent);
    ASSERT_TRUE(reply);
    EXPECT_EQ(Parse(reply->payload)["ok"], "true");

    PublishOnce(broker.Port(), "site/door/command", "alarm");
    EXPECT_TRUE(sim.WaitLine(Proc::Err, "tkr740-sim: alarm", kEvent));

    sim.Send("present 00DEADBEEF\n");
    ASSERT_TRUE(sub.Wait("site/door/event", "DEADBEEF", kEvent));
    const std::vector<std::pair<std::string, Json>> cases{
        {"read", {{"ok", "true"}, {"reply", "*00DEADBEEF"}}},
        {"send HELLO", {{"ok", "true"}, {"reply", "HELLO"}}},
        {"launch", {{"ok", "false"}, {"error", "unknown command: use beep, alarm, read or send TEXT"}}},
    };
    for (const auto& [command, want] : cases) {
        PublishOnce(broker.Port(), "site/door/command", command);
        reply = sub.Wait("site/door/reply", "\"command\":\"" + command + "\"", kEvent);
        ASSERT_TRUE(reply) << command;
        Json j = Parse(reply->payload);
        for (const auto& [k, v] : want)
            EXPECT_EQ(j[k], v) << command << ": " << reply->payload;
    }

    // A clean stop says offline itself.
    watch.Signal(SIGTERM);
    EXPECT_EQ(watch.Wait(kEvent), 0) << watch.Text(Proc::Err);
    status = sub.Wait("site/door/status", "offline", kEvent);
    EXPECT_TRUE(status);
    for (const std::string& o : objects)
        EXPECT_NE(watch.Text(Proc::Out).find(o + "\n"), std::string::npos) << o << " not on standard output";
}

TEST_F(MqttWatch, KillNineLeavesTheLastWill)
{
    Broker broker;
    broker.Start();
    Sim(2);
    Proc watch(Tool({"--port", "COM2", "watch", "--mqtt", broker.Url(), "--mqtt-prefix", "w"}));
    {
        Subscriber sub(broker.Port(), "w/status");
        ASSERT_TRUE(sub.Wait("w/status", "online", kStart)) << watch.Text(Proc::Err);
        watch.Signal(SIGKILL);
        EXPECT_EQ(watch.Wait(kEvent), 128 + SIGKILL);
        EXPECT_TRUE(sub.Wait("w/status", "{\"state\":\"offline\"}", kEvent));
    }
    // Retained: a subscriber that comes later learns it too.
    Subscriber later(broker.Port(), "w/status");
    auto m = later.Wait("w/status", "", kEvent);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->retained);
    EXPECT_EQ(m->payload, "{\"state\":\"offline\"}");
}

TEST_F(MqttWatch, BrokerRestartLosesNoCard)
{
    Broker broker;
    broker.Start();
    Proc& sim = Sim(4);
    Proc watch(Tool({"--port", "COM4", "watch", "--mqtt", broker.Url(), "--mqtt-prefix", "r"}));
    constexpr int kCards = 30;
    std::set<std::string> seen;
    std::vector<long> seqs;
    auto take = [&](const std::vector<Message>& ms) {
        for (const auto& m : ms) {
            Json j = Parse(m.payload);
            if (j["event"] == "card")
                seen.insert(j["card"]);
            seqs.push_back(std::strtol(j["seq"].c_str(), nullptr, 10));
        }
    };
    {
        auto sub = std::make_unique<Subscriber>(broker.Port(), "r/event", "restart-test-sub");
        ASSERT_TRUE(sub->Wait("r/event", "\"open\"", kStart)) << watch.Text(Proc::Err);
        ASSERT_TRUE(sim.WaitLine(Proc::Err, "tkr740-sim: V", kEvent)); // the status's question is answered
        auto present = [&](int i) {
            sim.Send("present " + Card(i) + "\nremove\n");
            std::this_thread::sleep_for(100ms);
        };
        for (int i = 0; i < 10; ++i)
            present(i);
        // Away for a while, cards still coming; the subscriber's session and
        // the broker's state survive the restart.
        take(sub->All());
        sub.reset();
        broker.Stop();
        for (int i = 10; i < 20; ++i)
            present(i);
        std::this_thread::sleep_for(1s);
        broker.Start();
        sub = std::make_unique<Subscriber>(broker.Port(), "r/event", "restart-test-sub");
        for (int i = 20; i < kCards; ++i)
            present(i);
        EXPECT_TRUE(sub->Wait("r/event", "*" + Card(kCards - 1), 60s)) << watch.Text(Proc::Err);
        take(sub->All());
    }
    for (int i = 0; i < kCards; ++i)
        EXPECT_EQ(seen.count("*" + Card(i)), 1u) << "lost card " << i;
    // In order, apart from a repeat that QoS 1 allows after the cut.
    long highest = 0;
    for (long s : seqs) {
        EXPECT_TRUE(s == highest + 1 || s <= highest) << "gap or reorder at " << s;
        highest = std::max(highest, s);
    }
    EXPECT_EQ(watch.Stop(kEvent), 0);
    EXPECT_NE(watch.Text(Proc::Err).find("lost the broker"), std::string::npos) << watch.Text(Proc::Err);
}

TEST_F(MqttWatch, SpoolKeepsEventsAcrossARestartAndAFullQueueDropsTheOldest)
{
    const int port = FreePort(); // no broker yet
    const std::string spool = m_tmp / "spool";
    Proc& sim = Sim(5);
    auto run = [&] {
        return std::make_unique<Proc>(Tool({"--port", "COM5", "watch", "--mqtt",
            "mqtt://127.0.0.1:" + std::to_string(port), "--mqtt-prefix", "s", "--spool", spool, "--mqtt-queue", "4"}));
    };
    // One card: its line, then its removal.
    auto cards = [&](Proc& watch, int from, int to) {
        for (int i = from; i < to; ++i) {
            sim.Send("present " + Card(i) + "\n");
            ASSERT_TRUE(watch.WaitLine(Proc::Out, Card(i), kEvent));
            sim.Send("remove\n");
            ASSERT_TRUE(watch.WaitLine(Proc::Out, "card-removed", kEvent));
        }
    };
    // From message from on, leaving out repeats of what came before (QoS 1 allows them).
    auto events = [](const std::vector<Message>& ms, std::size_t from) {
        std::vector<std::string> out;
        long seen = 0;
        for (std::size_t i = 0; i < from; ++i)
            seen = std::max(seen, std::strtol(Parse(ms[i].payload)["seq"].c_str(), nullptr, 10));
        for (std::size_t i = from; i < ms.size(); ++i) {
            Json j = Parse(ms[i].payload);
            if (std::strtol(j["seq"].c_str(), nullptr, 10) <= seen)
                continue;
            out.push_back(j["event"] + " " + j["seq"] + (j["event"] == "card" ? " " + j["card"] : ""));
        }
        return out;
    };

    // Events 1..11 (open, five cards and removals); the queue keeps 8..11.
    // Cards come after the version question for the status: a line that ends
    // while a question waits is its answer.
    auto watch = run();
    ASSERT_TRUE(watch->WaitLine(Proc::Out, "open COM5", kStart)) << watch->Text(Proc::Err);
    ASSERT_TRUE(sim.WaitLine(Proc::Err, "tkr740-sim: V", kEvent));
    cards(*watch, 0, 5);
    EXPECT_EQ(watch->Stop(kEvent), 0) << watch->Text(Proc::Err);
    EXPECT_NE(watch->Text(Proc::Err).find("the 7 oldest were dropped"), std::string::npos) << watch->Text(Proc::Err);
    EXPECT_NE(watch->Text(Proc::Err).find("4 events not taken by the broker stay in " + spool), std::string::npos)
        << watch->Text(Proc::Err);

    // The next run finds a broker: what the first one kept comes first, and the numbers go on.
    Broker broker({}, port);
    broker.Start();
    auto sub = std::make_unique<Subscriber>(port, "s/event", "spool-test-sub");
    watch = run();
    ASSERT_TRUE(sub->Wait("s/event", "\"open\"", kStart)) << watch->Text(Proc::Err);
    EXPECT_EQ(events(sub->All(), 0),
        (std::vector<std::string>{
            "card 8 *" + Card(3), "card-removed 9", "card 10 *" + Card(4), "card-removed 11", "open 12"}));

    // The broker goes away and more cards come than the queue holds: when it
    // is back, the newest four, then an error event that counts the others.
    broker.Stop();
    ASSERT_TRUE(watch->WaitLine(Proc::Err, "lost the broker", kEvent)) << watch->Text(Proc::Err);
    cards(*watch, 5, 8); // events 13..18
    broker.Start();
    const std::size_t before = sub->All().size();
    const bool back = sub->Wait("s/event", "\"error\"", kStart).has_value();
    EXPECT_EQ(watch->Stop(kEvent), 0);
    ASSERT_TRUE(back) << watch->Text(Proc::Err);
    auto all = sub->All();
    EXPECT_EQ(events(all, before),
        (std::vector<std::string>{
            "card 15 *" + Card(6), "card-removed 16", "card 17 *" + Card(7), "card-removed 18", "error 19"}));
    EXPECT_NE(all.back().payload.find("the 2 oldest were dropped"), std::string::npos) << all.back().payload;
}

TEST_F(MqttWatch, TlsWithCertificatesMadeHere)
{
    const std::string dir = m_tmp.Path();
    const std::string script = "set -e; cd '" + dir
        + "'; exec 2>openssl.log;"
          "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=test-ca -keyout ca.key -out ca.pem;"
          "openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout server.key -out server.csr;"
          "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > san.ext;"
          "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile san.ext "
          "-out server.pem;"
          "openssl req -newkey rsa:2048 -nodes -subj /CN=door -keyout client.key -out client.csr;"
          "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out client.pem";
    ASSERT_EQ(std::system(("sh -c \"" + script + "\"").c_str()), 0) << "openssl failed; see " << dir;

    const int tlsPort = FreePort();
    Broker broker("listener " + std::to_string(tlsPort) + " 127.0.0.1\ncafile " + dir + "/ca.pem\ncertfile " + dir
        + "/server.pem\nkeyfile " + dir + "/server.key\nrequire_certificate true\n");
    broker.Start({tlsPort});
    Subscriber sub(broker.Port(), "tls/#");
    Sim(6);
    const std::string url = "mqtts://localhost:" + std::to_string(tlsPort);
    Proc watch(Tool({"--port", "COM6", "watch", "--mqtt", url, "--mqtt-prefix", "tls", "--mqtt-cafile", dir + "/ca.pem",
        "--mqtt-cert", dir + "/client.pem", "--mqtt-key", dir + "/client.key"}));
    EXPECT_TRUE(sub.Wait("tls/event", "\"open\"", kStart)) << watch.Text(Proc::Err);
    // The status may come before the event or after it, as the connection and the reader's answer race.
    EXPECT_TRUE(sub.WaitAll(
        [](const std::vector<Message>& ms) {
            return std::any_of(ms.begin(), ms.end(), [](const Message& m) {
                return m.topic == "tls/status" && m.payload.find("online") != std::string::npos;
            });
        },
        kEvent));
    EXPECT_EQ(watch.Stop(kEvent), 0);

    // Without the client certificate the broker refuses, and the tool says so.
    Proc refused(
        Tool({"--port", "COM6", "watch", "--mqtt", url, "--mqtt-prefix", "tls2", "--mqtt-cafile", dir + "/ca.pem"}));
    EXPECT_TRUE(refused.WaitLine(Proc::Err, "MQTT: ", kStart)) << refused.Text(Proc::Err);
    EXPECT_EQ(refused.Stop(kEvent), 0);
    EXPECT_EQ(refused.Text(Proc::Err).find("connected to"), std::string::npos) << refused.Text(Proc::Err);
}

TEST_F(MqttWatch, UserWithAPasswordFromAFile)
{
    const std::string passwd = m_tmp / "passwd";
    ASSERT_EQ(std::system(("mosquitto_passwd -b -c '" + passwd + "' door s3cret").c_str()), 0);
    std::ofstream(m_tmp / "good") << "s3cret\n";
    std::ofstream(m_tmp / "bad") << "guess\n";
    Broker broker("allow_anonymous false\npassword_file " + passwd + "\n");
    broker.Start();
    Subscriber sub(broker.Port(), "pw/#", {}, "door", "s3cret");
    Sim(7);
    const std::string url = "mqtt://door@127.0.0.1:" + std::to_string(broker.Port());

    Proc good(Tool(
        {"--port", "COM7", "watch", "--mqtt", url, "--mqtt-prefix", "pw", "--mqtt-password-file", m_tmp / "good"}));
    EXPECT_TRUE(sub.Wait("pw/event", "\"open\"", kStart)) << good.Text(Proc::Err);
    EXPECT_EQ(good.Stop(kEvent), 0);

    // A wrong password is said once, and the tool keeps trying (the password may be changed on the broker).
    Proc bad(
        Tool({"--port", "COM7", "watch", "--mqtt", url, "--mqtt-prefix", "pw", "--mqtt-password-file", m_tmp / "bad"}));
    EXPECT_TRUE(bad.WaitLine(Proc::Err, "error: MQTT: the broker at 127.0.0.1:", kStart)) << bad.Text(Proc::Err);
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(bad.Stop(kEvent), 0);
    EXPECT_EQ(
        bad.Text(Proc::Err).find("not authorised", bad.Text(Proc::Err).find("not authorised") + 1), std::string::npos)
        << bad.Text(Proc::Err);

    auto r = tkr740::testsupport::RunTool(
        Tool({"--port", "COM7", "watch", "--mqtt", url, "--mqtt-password-file", m_tmp / "missing"}), kStart);
    EXPECT_EQ(r.rc, 3);
    EXPECT_EQ(r.err, "error: --mqtt-password-file " + m_tmp / "missing" + ": No such file or directory\n");
}

TEST_F(MqttWatch, BadBrokerOptionsAreUsageErrors)
{
    const std::vector<std::vector<std::string>> cases{
        {"watch", "--mqtt", "http://host"},
        {"watch", "--mqtt", "mqtt://"},
        {"watch", "--mqtt", "mqtt://host:0"},
        {"watch", "--mqtt", "mqtt://host:99999"},
        {"watch", "--mqtt", "mqtt://user:secret@host"},
        {"watch", "--mqtt", "mqtt://host/path"},
        {"watch", "--mqtt", "mqtt://[::1"},
        {"watch", "--mqtt-prefix", "a/b"},
        {"watch", "--mqtt", "mqtt://host", "--mqtt-cafile", "ca.pem"},
        {"watch", "--mqtt", "mqtts://host", "--mqtt-cert", "c.pem"},
        {"watch", "--mqtt", "mqtt://host", "--mqtt-password-file", "pw"},
        {"watch", "--mqtt", "mqtt://host", "--mqtt-prefix", "a/#"},
        {"watch", "--mqtt", "mqtt://host", "--mqtt-queue", "0"},
        {"read", "--mqtt", "mqtt://host"},
    };
    for (const auto& args : cases) {
        std::vector<std::string> argv{TKR740_CLI_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = tkr740::testsupport::RunTool(argv, kEvent);
        std::string shown;
        for (const auto& a : args)
            shown += a + " ";
        EXPECT_EQ(r.rc, 2) << shown << r.err;
        EXPECT_EQ(tkr740::test::Lines(r.err).size(), 1u) << shown << r.err;
        EXPECT_EQ(r.out, "") << shown;
    }
}

} // namespace
