// SPDX-License-Identifier: MIT
// tkr740_bench_fleet: many readers, one broker, one subscriber.
//
// Each emulated reader is a pseudo-terminal linked into a private port
// directory, driven by a thread of this program that answers the module and
// version questions and writes card lines at random intervals, noting when
// each line's CR went out. Each reader has its own `tkr740 watch --mqtt`
// (or, with --python, the pyserial + paho-mqtt script beside this file). One
// mosquitto of our own on a loopback port; one subscriber here takes every
// P/event and notes when it came.
//
//   tkr740_bench_fleet [--readers N] [--cards N] [--interval-ms MS] [--python]
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <poll.h>
#include <random>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <mosquitto.h>

#include "tests/mqtt/Broker.h"
#include "tests/support/ProcStats.h"
#include "tests/support/Pty.h"
#include "tools/emulator/ReaderModel.h"

using namespace tkr740;
using testsupport::Clock;
using testsupport::Proc;
using testsupport::Pty;
using testsupport::TempDir;

namespace {

// Microseconds on the shared test clock. Both the write time in Reader::Run and the arrival time
// in the subscriber come from here, so their difference is the latency.
int64_t NowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

// Takes the vector by value, so sorting leaves the caller's data alone, and returns 0 for an empty
// set. The index is p*(size-1) rounded to nearest: with 5 values, p 0.5 gives 2.5, so index 2; p
// 0.99 gives 4.46, so index 4; and p 1.0 is always the largest.
double Percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// Ten hex digits, unique per reader and card: reader 3, card 26 gives 030000001A. Readers stop at
// 200, so the reader part always fits in two digits and the buffer never truncates. The subscriber
// extracts this same text, and main looks it up.
std::string CardDigits(int reader, int i)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02X%08X", reader, i);
    return buf;
}

// The subscriber: every event and every status, with the time it came.
struct Subscriber {
    // Guards every field below, since the message callback runs on mosquitto's own thread while
    // main polls the counts.
    std::mutex mutex;
    // Only the first arrival of each card is kept, so the map's size is the count of distinct
    // cards received.
    std::map<std::string, int64_t> firstSeen; // card -> arrival (us)
    std::size_t events = 0, duplicates = 0;
    std::set<std::string> online; // prefixes whose status is online
    mosquitto* mosq = nullptr;

    // Connects synchronously and throws if that fails; only then starts the background network
    // loop, which delivers both callbacks to this object through the user data pointer.
    explicit Subscriber(int port)
    {
        mosquitto_lib_init();
        mosq = mosquitto_new("fleet-subscriber", true, this);
        mosquitto_message_callback_set(mosq, [](mosquitto*, void* self, const mosquitto_message* m) {
            const int64_t now = NowUs();
            auto* s = static_cast<Subscriber*>(self);
            const std::string topic = m->topic;
            const std::string payload(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen));
            std::lock_guard lock(s->mutex);
            // A status payload that mentions "online" marks its prefix ready. Stripping the 7
            // characters of "/status" turns fleet/r3/status into fleet/r3, the form main compares
            // against. Nothing is ever removed from the set.
            if (topic.ends_with("/status")) {
                if (payload.find("\"online\"") != std::string::npos)
                    s->online.insert(topic.substr(0, topic.size() - 7));
                return;
            }
            // The 9 characters matched include the asterisk that starts the card value, so the
            // extracted card runs from after it up to the next quote, which is the CardDigits
            // form. Events without that field are ignored and not counted.
            const auto at = payload.find("\"card\":\"*");
            if (at == std::string::npos)
                return;
            const std::string card = payload.substr(at + 9, payload.find('"', at + 9) - (at + 9));
            ++s->events;
            // A card seen before keeps its first time and counts as a duplicate.
            if (!s->firstSeen.emplace(card, now).second)
                ++s->duplicates;
        });
        // Subscribing in the connect callback means a successful reconnect subscribes again; both
        // subscriptions use QoS 1.
        mosquitto_connect_callback_set(mosq, [](mosquitto* m, void*, int rc) {
            if (rc == 0) {
                mosquitto_subscribe(m, nullptr, "fleet/+/event", 1);
                mosquitto_subscribe(m, nullptr, "fleet/+/status", 1);
            }
        });
        if (mosquitto_connect(mosq, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS)
            throw std::runtime_error("subscriber cannot connect");
        mosquitto_loop_start(mosq);
    }
    // Disconnects first so the network loop can end, then waits for its thread before freeing the
    // client.
    ~Subscriber()
    {
        mosquitto_disconnect(mosq);
        mosquitto_loop_stop(mosq, false);
        mosquitto_destroy(mosq);
    }
};

// One emulated reader: answers "N" and "V", then writes its cards.
struct Reader {
    // Seeds the random generator, names the port link COM<index+1> and forms the card digits.
    int index = 0;
    std::unique_ptr<Pty> pty = std::make_unique<Pty>(Pty::NonBlocking);
    std::vector<int64_t> sentUs; // CR of card i written
    std::thread thread;

    // Reads whatever is waiting on the master side, up to 256 bytes, and replies to each N or V
    // byte in it; other bytes are dropped. A failed non-blocking read returns -1, so the loop body
    // never runs.
    void Answer()
    {
        char buf[256];
        const ssize_t n = ::read(pty->Master(), buf, sizeof buf);
        for (ssize_t k = 0; k < n; ++k) {
            if (buf[k] == 'N')
                pty->WriteAll("TKR740-02\r\n");
            else if (buf[k] == 'V')
                pty->WriteAll("V1.0R12 2026-12\r\n");
        }
    }

    void Run(int cards, int intervalMs, const std::atomic<bool>& go, const std::atomic<bool>& stop)
    {
        // Seeded from the index, so every reader draws a different but repeatable sequence: reader
        // 2 gets seed 15839.
        std::mt19937_64 rng(static_cast<uint64_t>(index) * 7919u + 1u);
        // One slot per card; a slot stays 0 if the run stops before that card is written.
        sentUs.assign(static_cast<std::size_t>(cards), 0);
        auto next = Clock::now();
        int i = 0;
        while (!stop) {
            const auto now = Clock::now();
            // Questions are answered from the start, but cards are written only once main sets go,
            // and only when the scheduled time has come.
            if (go && i < cards && now >= next) {
                const std::string data = emulator::EncodeCardID(CardDigits(index, i), static_cast<uint8_t>(rng()), rng);
                // The line at once, so that its end is the moment noted.
                pty->WriteAll("\x02" + data + "\r\n");
                sentUs[static_cast<std::size_t>(i)] = NowUs();
                // The next gap is intervalMs*500 us plus a draw in [0, intervalMs*1000] us. At 20
                // ms that is 10 to 30 ms, 20 ms on average, counted from the loop's now taken
                // before the write.
                ++i;
                // Random phase against the tool's ticks: half to one and a half intervals.
                next = now
                    + std::chrono::microseconds(
                        intervalMs * 500 + static_cast<int64_t>(rng() % static_cast<uint64_t>(intervalMs * 1000 + 1)));
            }
            // Poll sleeps until the next card is due, clamped at 0 when it is already late. Before
            // go and after the last card it waits 50 ms, so stop is still checked.
            const auto wait = go && i < cards
                ? std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count()
                : 50;
            pollfd p{pty->Master(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, wait))) > 0 && (p.revents & POLLIN))
                Answer();
        }
    }
};

} // namespace

int main(int argc, char** argv)
{
    // Non-numeric values parse as 0 through atoi, then fail the range check below and exit with 2
    // without a message.
    int readers = 16, cards = 10000, intervalMs = 20;
    bool python = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--readers" && i + 1 < argc)
            readers = std::atoi(argv[++i]);
        else if (a == "--cards" && i + 1 < argc)
            cards = std::atoi(argv[++i]);
        else if (a == "--interval-ms" && i + 1 < argc)
            intervalMs = std::atoi(argv[++i]);
        else if (a == "--python")
            python = true;
        else {
            std::fprintf(stderr, "usage: tkr740_bench_fleet [--readers N] [--cards N] [--interval-ms MS] [--python]\n");
            return 2;
        }
    }
    if (readers < 1 || readers > 200 || cards < 1 || intervalMs < 1)
        return 2;

    TempDir tmp("tkr740-bench-fleet");
    // Each reader gets a COM<n> link in this directory, which is where the tool's --ports-dir
    // looks.
    const std::string ports = tmp / "ports";
    ::mkdir(ports.c_str(), 0700);
    test::Broker broker("max_queued_messages 0\nmax_inflight_messages 0\n");
    broker.Start();
    // The subscriber needs the broker's port, so the broker starts first.
    Subscriber sub(broker.Port());

    // Readers are held by pointer, so each thread's reference to its Reader stays valid while the
    // vector grows.
    std::vector<std::unique_ptr<Reader>> fleet;
    std::atomic<bool> go{false}, stop{false};
    for (int r = 0; r < readers; ++r) {
        auto& rd = *fleet.emplace_back(std::make_unique<Reader>());
        rd.index = r;
        const std::string link = ports + "/COM" + std::to_string(r + 1);
        if (::symlink(rd.pty->SlavePath().c_str(), link.c_str()) != 0)
            throw std::runtime_error("symlink failed");
        // The thread starts answering questions at once; its cards wait for go.
        rd.thread = std::thread([&rd, cards, intervalMs, &go, &stop] { rd.Run(cards, intervalMs, go, stop); });
    }

    std::vector<std::unique_ptr<Proc>> procs;
    for (int r = 0; r < readers; ++r) {
        const std::string prefix = "fleet/r" + std::to_string(r);
        // The script gets the slave path directly, while the tool is given the port name to find
        // through the link directory.
        std::string cmd;
        if (python)
            cmd = "exec /usr/bin/python3 '" TKR740_FLEET_SCRIPT "' '"
                + fleet[static_cast<std::size_t>(r)]->pty->SlavePath() + "' " + std::to_string(broker.Port()) + " "
                + prefix;
        else
            cmd = "exec '" TKR740_CLI_PATH "' --no-system-ports --ports-dir '" + ports + "' --port COM"
                + std::to_string(r + 1) + " watch --mqtt " + broker.Url() + " --mqtt-prefix " + prefix;
        // exec makes the shell replace itself with the program, so the pid measured for CPU is the
        // program's own; its output is discarded.
        procs.push_back(std::make_unique<Proc>(std::vector<std::string>{"/bin/sh", "-c", cmd + " >/dev/null"}, 0));
    }

    // Every reader's program is connected and has its port.
    const auto readyBy = Clock::now() + std::chrono::seconds(60);
    // Polls every 50 ms for one online status per reader and gives up after 60 s. On failure the
    // reader threads are stopped and joined before returning 1.
    for (;;) {
        {
            std::lock_guard lock(sub.mutex);
            if (static_cast<int>(sub.online.size()) == readers)
                break;
        }
        if (Clock::now() > readyBy) {
            std::fprintf(stderr, "not every reader came online\n");
            stop = true;
            for (auto& r : fleet)
                r->thread.join();
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // CPU baselines are taken after every program is online, so start-up cost stays out of the
    // figure.
    std::vector<double> cpu0;
    for (auto& p : procs)
        cpu0.push_back(testsupport::ProcessCpuSeconds(p->Pid()));
    const auto t0 = Clock::now();
    go = true;

    // Until all came, or nothing came for 20 s after the last card was written.
    const std::size_t expected = static_cast<std::size_t>(readers) * static_cast<std::size_t>(cards);
    std::size_t lastCount = 0;
    auto lastChange = Clock::now();
    // Only distinct cards are counted, so duplicates never end the wait early. The 20 s idle clock
    // restarts at each new arrival, so when cards are lost the wall time includes that idle wait.
    for (;;) {
        std::size_t n;
        {
            std::lock_guard lock(sub.mutex);
            n = sub.firstSeen.size();
        }
        if (n >= expected)
            break;
        if (n != lastCount) {
            lastCount = n;
            lastChange = Clock::now();
        } else if (Clock::now() - lastChange > std::chrono::seconds(20)) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    double cpu = 0;
    for (std::size_t i = 0; i < procs.size(); ++i)
        cpu += testsupport::ProcessCpuSeconds(procs[i]->Pid()) - cpu0[i];
    // Reader threads stop before the programs do, and the results are read only after both.
    stop = true;
    for (auto& r : fleet)
        r->thread.join();
    for (auto& p : procs)
        p->Stop(std::chrono::seconds(10));

    std::vector<double> latency;
    std::size_t lost = 0;
    {
        std::lock_guard lock(sub.mutex);
        // Each expected card is looked up by the digits its reader wrote. A missing one counts as
        // lost; a found one gives its latency in ms from its recorded CR time.
        for (auto& r : fleet)
            for (int i = 0; i < cards; ++i) {
                auto it = sub.firstSeen.find(CardDigits(r->index, i));
                if (it == sub.firstSeen.end())
                    ++lost;
                else
                    latency.push_back(
                        static_cast<double>(it->second - r->sentUs[static_cast<std::size_t>(i)]) / 1000.0);
            }
        std::printf("%s: %d readers x %d cards (every %d ms on average) = %zu cards in %.1f s\n",
            python ? "pyserial + paho-mqtt script" : "tkr740 watch --mqtt", readers, cards, intervalMs, expected, wall);
        std::printf("  lost %zu, duplicated %zu, events received %zu\n", lost, sub.duplicates, sub.events);
    }
    std::printf("  latency CR written -> subscriber: p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", Percentile(latency, 0.5),
        Percentile(latency, 0.99), Percentile(latency, 1.0));
    // Per 1000 events: 2 s of CPU over 160000 cards gives 1000*2/160 = 12.5 ms.
    std::printf("  CPU of the %d programs: %.2f s, %.1f ms per 1000 events\n", readers, cpu,
        1000.0 * cpu / (static_cast<double>(expected) / 1000.0));
    // The exit code reflects lost cards only; duplicates and latency are reported but do not fail
    // the run.
    return lost == 0 ? 0 : 1;
}
