// SPDX-License-Identifier: MIT
// tkr740_bench_costs: what the control costs in time, CPU and wake-ups, over
// pseudo-terminals and private port directories (never a real serial port).
//
//   tkr740_bench_costs latency [N]        card CR written -> OnCard
//   tkr740_bench_costs wait [N]           CPU and wake-ups of a 1000 ms reply wait that times out
//   tkr740_bench_costs scan [N]           16 silent linked ports: AutoScan, `tkr740 scan`, a pyserial script
//   tkr740_bench_costs enum [N]           EnumCommPort over 256 indices
//   tkr740_bench_costs throughput [LINES] card lines at 115200 bit/s
//   tkr740_bench_costs idle [SECONDS]     `tkr740 watch` on a silent open port
//   tkr740_bench_costs request [N]        `tkr740 read` against a Python pyserial script
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "bench/common/BenchSupport.h"
#include "control/link/Codec.h"
#include "control/link/ucTKR740.h"
#include "platform/qt/LinuxQtPlatform.h"
#include "tools/emulator/ReaderModel.h"

using namespace tkr740;
using namespace tkr740::bench;
using Clock = std::chrono::steady_clock;

namespace {

// Converts a duration to fractional milliseconds.
double Ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// Links COM<n> in the private port directory to the pseudo-terminal.
void Link(PtyPorts& ports, int n, const Pty& pty)
{
    // Throws so that the benchmark stops at once rather than measuring without a port.
    if (!ports.Link(n, pty))
        throw std::runtime_error("symlink failed");
}

void RunUntil(const std::function<bool()>& done)
{
    // The 20 ms timer makes the blocking wait return at least that often. done() is therefore
    // rechecked even when its condition is changed by another thread without posting an event.
    QTimer wake;
    wake.start(20);
    while (!done())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

// Times this process gave up the processor to wait (its wake-ups).
long WakeUps()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    // Voluntary context switches, each one a time this process blocked and later woke.
    return ru.ru_nvcsw;
}

// CPU seconds and wake-ups of the children waited for so far.
struct ChildUsage {
    double cpu = 0;
    long wakeUps = 0;
};
// getrusage counts only children already waited for, so callers take this before starting a child
// and again after its Wait.
ChildUsage ChildrenSoFar()
{
    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    return {static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec)
            + static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6,
        ru.ru_nvcsw};
}

double Percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    // Nearest rank after sorting, with index = p·(n−1) rounded. For n = 5 and p = 0.5 the index is
    // 2. For n = 200 and p = 0.99 it is 197. A p of 0 or 1 gives the minimum or the maximum.
    const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// The control gets properties, port number and open in that order. The open is then read back, and
// a port that stayed closed throws.
std::unique_ptr<ucTKR740> OpenControl(PtyPorts& ports, int16_t n)
{
    auto ctl = std::make_unique<ucTKR740>(ports.Platform());
    ctl->UserControl_ReadProperties(true);
    ctl->CommPort(n);
    ctl->PortOpen(true);
    if (!ctl->PortOpen())
        throw std::runtime_error("port did not open");
    return ctl;
}

int Latency(int n)
{
    PtyPorts ports;
    Pty pty(Pty::Blocking);
    Link(ports, 1, pty);
    auto ctl = OpenControl(ports, 1);
    // Written by the reader thread and read in OnCard on the main thread, hence atomic. It holds
    // microseconds since the clock's epoch.
    std::atomic<int64_t> writtenAt{0};
    std::vector<double> lat;
    ctl->OnCard = [&](const std::string&) {
        lat.push_back(Ms(Clock::now().time_since_epoch()) - static_cast<double>(writtenAt.load()) / 1e3);
    };
    std::mt19937_64 rng(5);
    // The reader writes from its own thread, at times unrelated to the ticks.
    std::thread reader([&] {
        for (int i = 0; i < n; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(80 + rng() % 60));
            // An STX, fixed digits, a digit that cycles 0 to 9 with the card number, and a final
            // digit. Only the CR completes the line.
            const std::string line = "\x02"
                                     "0004040404040404"
                + std::string(1, "0123456789"[i % 10]) + "4\r";
            // Everything but the CR is written first, then the stamp is taken just before the CR.
            // The measured latency therefore runs from the CR alone.
            pty.WriteAll(line.substr(0, line.size() - 1));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            writtenAt = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
            pty.WriteAll("\r");
        }
    });
    // Runs the event loop until n cards have raised OnCard. The reader thread is joined only after
    // that.
    RunUntil([&] { return static_cast<int>(lat.size()) >= n; });
    reader.join();
    std::printf("latency: %d cards, CR written -> OnCard: median %.1f ms, p99 %.1f ms, max %.1f ms "
                "(bound: receive tick 50 ms + poller 10 ms = 60 ms)\n",
        n, Percentile(lat, 0.5), Percentile(lat, 0.99), Percentile(lat, 1.0));
    return 0;
}

int Wait(int n)
{
    PtyPorts ports;
    Pty pty(Pty::Blocking);
    Link(ports, 1, pty);
    auto ctl = OpenControl(ports, 1);
    std::vector<double> cpu, wall, wakeUps;
    for (int i = 0; i < n; ++i) {
        const double c0 = CpuSeconds();
        const long w0 = WakeUps();
        const auto t0 = Clock::now();
        // Each round expects an empty reply with Timeout() set. Anything else ends the benchmark
        // with status 1.
        if (!ctl->Request().empty() || !ctl->Timeout())
            return 1;
        wall.push_back(Ms(Clock::now() - t0));
        // CPU time is in milliseconds. The percentage printed below is median CPU over median wall
        // time.
        cpu.push_back((CpuSeconds() - c0) * 1000.0);
        wakeUps.push_back(static_cast<double>(WakeUps() - w0));
    }
    std::printf("wait: %d reply waits that time out: wall median %.1f ms, CPU median %.1f ms (%.2f %% of a core), "
                "max %.1f ms; wake-ups median %.0f, max %.0f\n",
        n, Percentile(wall, 0.5), Percentile(cpu, 0.5), 100.0 * Percentile(cpu, 0.5) / Percentile(wall, 0.5),
        Percentile(cpu, 1.0), Percentile(wakeUps, 0.5), Percentile(wakeUps, 1.0));
    return 0;
}

// Tools are looked up two directories above the directory of the running binary.
std::string ToolPath(const char* rel)
{
    return SelfDir() + "/../../" + rel;
}

int Scan(int rounds)
{
    PtyPorts ports;
    std::vector<std::unique_ptr<Pty>> ptys;
    for (int i = 1; i <= 16; ++i) {
        ptys.push_back(std::make_unique<Pty>(Pty::Blocking));
        Link(ports, i, *ptys.back());
    }
    // The same ports scanned by whole processes too: the tool, and a Python
    // script with pyserial that asks each port the same way.
    std::vector<std::string> python = {"/usr/bin/python3", SelfDir() + "/scan_pyserial.py"};
    for (const auto& p : ptys)
        python.push_back(p->SlavePath());
    const std::vector<std::pair<const char*, std::vector<std::string>>> programs = {
        {"tkr740 scan", {ToolPath("tools/cli/tkr740"), "--ports-dir", ports.Dir(), "--no-system-ports", "scan"}},
        {"python3 + pyserial", python},
    };
    // Index 0 is the in-process AutoScan, measured on this process's own CPU and wake-ups. Indexes
    // 1 and 2 are the two programs, measured through the children's usage.
    std::vector<double> cpu[3], wakeUps[3];
    for (int r = 0; r < rounds; ++r) {
        ucTKR740 ctl(ports.Platform());
        ctl.UserControl_ReadProperties(true);
        int errors = 0;
        ctl.OnError = [&](const std::string&) { ++errors; };
        const double c0 = CpuSeconds();
        const long w0 = WakeUps();
        const auto t0 = Clock::now();
        // The control gets a fresh instance in each round, and errors are counted through OnError.
        const bool found = ctl.AutoScan();
        const double wall = Ms(Clock::now() - t0);
        cpu[0].push_back((CpuSeconds() - c0) * 1000.0);
        wakeUps[0].push_back(static_cast<double>(WakeUps() - w0));
        // Wall time is compared with 16 × 1150 ms and with 16 × 1300 ms, the second including a
        // 150 ms pause per port, as the line below prints.
        const double fixed = 16 * 1150.0, fixedWithClose = 16 * 1300.0;
        std::printf("scan: AutoScan, 16 silent ports, found %s, %d errors: %.0f ms (16 x 1150 = %.0f: %+.2f %%; "
                    "16 x (1150 + 150 close pause) = %.0f: %+.2f %%), CPU %.0f ms, %.0f wake-ups\n",
            found ? "yes" : "no", errors, wall, fixed, 100.0 * (wall - fixed) / fixed, fixedWithClose,
            100.0 * (wall - fixedWithClose) / fixedWithClose, cpu[0].back(), wakeUps[0].back());

        for (std::size_t k = 0; k < programs.size(); ++k) {
            const auto& [name, argv] = programs[k];
            const ChildUsage u0 = ChildrenSoFar();
            const auto t1 = Clock::now();
            auto child = Spawn(argv);
            // A child that failed to start reports −1. Its usage deltas are then zero because no
            // child was reaped.
            const int rc = child ? child->Wait(std::chrono::seconds(120)) : -1;
            const double ms = Ms(Clock::now() - t1);
            const ChildUsage u1 = ChildrenSoFar();
            cpu[k + 1].push_back((u1.cpu - u0.cpu) * 1000.0);
            wakeUps[k + 1].push_back(static_cast<double>(u1.wakeUps - u0.wakeUps));
            std::printf("scan: %s, whole process, exit %d: %.0f ms, CPU %.0f ms, %.0f wake-ups\n", name, rc, ms,
                cpu[k + 1].back(), wakeUps[k + 1].back());
        }
    }
    const char* names[3] = {"AutoScan in process", programs[0].first, programs[1].first};
    for (int k = 0; k < 3; ++k)
        std::printf("scan: %-20s median of %d: CPU %.1f ms (min %.1f, max %.1f), %.0f wake-ups\n", names[k], rounds,
            Percentile(cpu[k], 0.5), Percentile(cpu[k], 0), Percentile(cpu[k], 1), Percentile(wakeUps[k], 0.5));
    return 0;
}

int Enum(int rounds)
{
    // A fake sysfs tree as on a desktop: 64 terminals, 4 UART slots, 2 USB adapters, plus 16 links.
    TempDir tmp;
    const std::string cls = tmp.Path() + "/sys/class/tty";
    std::filesystem::create_directories(cls);
    std::filesystem::create_directories(tmp.Path() + "/sys/devices/usb/1-1/1-1:1.0");
    // Every device link of the terminals points to this one USB interface directory. Its parent
    // holds the idVendor file.
    std::ofstream(tmp.Path() + "/sys/devices/usb/1-1/idVendor") << "0403\n";
    auto tty = [&](const std::string& name, bool device, const char* type) {
        std::filesystem::create_directories(cls + "/" + name);
        if (device)
            std::filesystem::create_directory_symlink(
                tmp.Path() + "/sys/devices/usb/1-1/1-1:1.0", cls + "/" + name + "/device");
        if (type)
            std::ofstream(cls + "/" + name + "/type") << type << "\n";
    };
    for (int i = 0; i < 64; ++i)
        tty("tty" + std::to_string(i), false, nullptr);
    for (int i = 0; i < 4; ++i)
        tty("ttyS" + std::to_string(i), true, i == 0 ? "4" : "0");
    tty("ttyUSB0", true, nullptr);
    tty("ttyACM0", true, nullptr);
    const std::string dir = tmp.Path() + "/ports";
    ::mkdir(dir.c_str(), 0700);
    // Only serial lines are listed: the links lead to a pseudo-terminal.
    const testsupport::Pty line;
    // The links are COM21 to COM36, and all of them point to the same pseudo-terminal.
    for (int i = 1; i <= 16; ++i)
        symlink(line.SlavePath().c_str(), (dir + "/COM" + std::to_string(i + 20)).c_str());
    // The platform reads this fake tree and port directory instead of the system ones.
    LinuxQtPlatform::Config cfg;
    cfg.sysfsRoot = tmp.Path() + "/sys";
    cfg.portsDir = dir;
    LinuxQtPlatform platform(cfg);
    ucTKR740 ctl(platform);
    std::vector<double> per;
    std::size_t listed = 0;
    for (int r = 0; r < rounds; ++r) {
        const auto t0 = Clock::now();
        listed = 0;
        // Each round asks all 256 indices, counts the non-empty names and times the whole pass.
        for (int16_t i = 0; i < 256; ++i)
            listed += !ctl.EnumCommPort(i).empty();
        per.push_back(Ms(Clock::now() - t0));
    }
    std::printf("enum: EnumCommPort over 256 indices (%zu ports listed, fake sysfs of 70 terminals + 16 links): "
                "median %.1f ms, max %.1f ms\n",
        listed, Percentile(per, 0.5), Percentile(per, 1.0));
    return 0;
}

int Throughput(long lines)
{
    PtyPorts ports;
    Pty pty(Pty::Blocking);
    Link(ports, 1, pty);
    auto ctl = std::make_unique<ucTKR740>(ports.Platform());
    ctl->UserControl_ReadProperties(true);
    // The rate is set before the port is opened.
    ctl->BaudRate(115200);
    ctl->CommPort(1);
    ctl->PortOpen(true);
    // Writer and checker draw the same cards from generators with one seed.
    auto cardOf = [](std::mt19937_64& rng, std::string& wire) {
        static constexpr std::size_t kLens[] = {8, 10, 14};
        std::string digits;
        for (std::size_t k = 0, n = kLens[rng() % 3]; k < n; ++k)
            digits += "0123456789ABCDEF"[rng() % 16];
        // The card goes out as STX, the encoded ID and CR LF. What OnCard should report is "*"
        // followed by the digits.
        wire = "\x02" + emulator::EncodeCardID(digits, static_cast<uint8_t>(rng()), rng) + "\r\n";
        return "*" + digits;
    };
    std::mt19937_64 check(11);
    long raised = 0, wrong = 0;
    std::string scratch;
    // The checker repeats the writer's draws in the same order, so each report is compared with
    // the card written at the same place. A lost, extra or reordered line counts as wrong.
    ctl->OnCard = [&](const std::string& s) {
        ++raised;
        if (s != cardOf(check, scratch))
            ++wrong;
    };
    // VmHWM is taken at start, again once a tenth of the lines has been raised, and once more at
    // the end.
    const long hwm0 = StatusField("self", "VmHWM");
    std::atomic<bool> done{false};
    std::thread writer([&] {
        std::mt19937_64 rng(11);
        // 115200 bit/s, 10 bits a byte: 11.52 bytes a millisecond.
        const auto t0 = Clock::now();
        double sentBytes = 0;
        std::string pending, wire;
        // The writer keeps at least 256 bytes pending while lines remain, and stops only when
        // everything has been sent.
        for (long i = 0; i < lines || !pending.empty();) {
            while (pending.size() < 256 && i < lines) {
                cardOf(rng, wire);
                pending += wire;
                ++i;
            }
            // Bytes owed at the line rate. After 10 ms, 115.2 bytes are due in total, so with 100
            // already sent, 15 are written. Less than one byte waits for the next millisecond.
            const double due = Ms(Clock::now() - t0) * 11.52 - sentBytes;
            if (due >= 1) {
                const auto n = std::min(pending.size(), static_cast<std::size_t>(due));
                pty.WriteAll(pending.substr(0, n));
                pending.erase(0, n);
                sentBytes += static_cast<double>(n);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        done = true;
    });
    const auto t0 = Clock::now();
    const double c0 = CpuSeconds();
    long hwmMid = 0;
    RunUntil([&] {
        if (raised >= lines / 10 && hwmMid == 0)
            hwmMid = StatusField("self", "VmHWM");
        // The loop stops on every line raised. Otherwise it stops once the writer is done and
        // lines/400 + 10 seconds have passed, which is 260 s for 100000 lines.
        return raised >= lines || (done && Ms(Clock::now() - t0) > 1e3 * (static_cast<double>(lines) / 400.0 + 10));
    });
    writer.join();
    const double wall = Ms(Clock::now() - t0) / 1000.0;
    std::printf("throughput: %ld card lines at 115200 bit/s in %.1f s (%.0f lines/s): raised %ld, wrong or out of "
                "order %ld; CPU %.1f s (%.1f %%); VmHWM %ld kB at start, %ld kB at 10 %%, %ld kB at the end\n",
        lines, wall, static_cast<double>(raised) / wall, raised, wrong, CpuSeconds() - c0,
        100.0 * (CpuSeconds() - c0) / wall, hwm0, hwmMid, StatusField("self", "VmHWM"));
    // Success requires every line raised and none wrong.
    return raised == lines && wrong == 0 ? 0 : 1;
}

int Idle(int seconds)
{
    TempDir tmp;
    const std::string dir = tmp.Path() + "/ports";
    ::mkdir(dir.c_str(), 0700);
    Pty pty(Pty::Blocking);
    symlink(pty.SlavePath().c_str(), (dir + "/COM7").c_str());
    auto cli
        = Spawn({ToolPath("tools/cli/tkr740"), "--port", "COM7", "--ports-dir", dir, "--no-system-ports", "watch"});
    if (!cli)
        return 1;
    // Start-up ends with the "open" event, after the module-name query has
    // timed out on the silent port; only then is the process idle.
    const auto open = cli->WaitLine(Proc::Out, " open COM7", std::chrono::seconds(10));
    if (!open) {
        std::fprintf(stderr, "idle: watch did not report the open port\n");
        return 1;
    }
    // The child's context switches and CPU are sampled before and after the sleep. Only the
    // differences are reported, with voluntary switches per second taken as wake-ups.
    const std::string pid = std::to_string(cli->Pid());
    const long v0 = StatusField(pid, "voluntary_ctxt_switches");
    const long n0 = StatusField(pid, "nonvoluntary_ctxt_switches");
    const double c0 = ProcessCpuSeconds(cli->Pid());
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const long v1 = StatusField(pid, "voluntary_ctxt_switches");
    const long n1 = StatusField(pid, "nonvoluntary_ctxt_switches");
    const double c1 = ProcessCpuSeconds(cli->Pid());
    std::printf("idle: `tkr740 watch` on an open silent port for %d s: CPU %.2f s (%.3f %%), "
                "%ld voluntary + %ld involuntary context switches (%.1f wake-ups/s)\n",
        seconds, c1 - c0, 100.0 * (c1 - c0) / seconds, v1 - v0, n1 - n0, static_cast<double>(v1 - v0) / seconds);
    // Stops the watcher, allowing it up to three seconds.
    cli->Stop(std::chrono::seconds(3));
    return 0;
}

// Runs a program to its end; wall milliseconds, or -1 when it failed.
double Timed(const std::vector<std::string>& argv, std::string* out = nullptr)
{
    const auto t0 = Clock::now();
    auto c = Spawn(argv);
    if (!c)
        return -1;
    std::string text;
    // Reads the child's output until a line fails to come within 10 s or the stream ends. Only
    // then does it wait for the exit.
    while (auto line = ReadLine(*c, 10000))
        text += *line + "\n";
    const int rc = c->Wait(std::chrono::seconds(60));
    const double ms = Ms(Clock::now() - t0);
    if (out)
        *out = text;
    // A non-zero exit also gives −1, even though the output was still stored.
    return rc == 0 ? ms : -1;
}

int Request(int n)
{
    TempDir tmp;
    const std::string dir = tmp.Path() + "/ports";
    // The emulator links COM3 in the private port directory. Seed 3 keeps its behaviour the same
    // on every run.
    auto sim = Spawn({ToolPath("tools/emulator/tkr740-sim"), "--link", "COM3", "--ports-dir", dir, "--seed", "3"});
    if (!sim)
        return 1;
    // The emulator's first line is handed to the Python script as its device. The second line is
    // read and dropped.
    auto dev = ReadLine(*sim, 5000);
    ReadLine(*sim, 5000);
    if (!dev)
        return 1;
    sim->Send("present 1234ABCD\n");
    // The card is presented, and then there is a short wait before the first read.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string script = SelfDir() + "/request_pyserial.py";
    std::vector<double> ours, python;
    std::string outOurs, outPy;
    for (int i = 0; i < n; ++i) {
        // Each run times both programs one after the other, so both see the same emulator and
        // card. Only the last output of each is kept for printing.
        ours.push_back(
            Timed({ToolPath("tools/cli/tkr740"), "--port", "COM3", "--ports-dir", dir, "--no-system-ports", "read"},
                &outOurs));
        python.push_back(Timed({"/usr/bin/python3", script, *dev}, &outPy));
    }
    // Only the first line of each program's output is printed.
    auto first = [](const std::string& s) { return s.substr(0, s.find('\n')); };
    std::printf("request: whole process, one card read, %d runs each (median / min / max ms):\n", n);
    std::printf("  tkr740 read            %7.1f %7.1f %7.1f   -> %s\n", Percentile(ours, 0.5), Percentile(ours, 0),
        Percentile(ours, 1), first(outOurs).c_str());
    std::printf("  python3 + pyserial     %7.1f %7.1f %7.1f   -> %s\n", Percentile(python, 0.5), Percentile(python, 0),
        Percentile(python, 1), first(outPy).c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // The application object provides the event loop that RunUntil and the Qt platform depend on.
    QCoreApplication app(argc, argv);
    const std::string what = argc > 1 ? argv[1] : "";
    const long arg = argc > 2 ? std::atol(argv[2]) : 0;
    // An argument that is missing, zero, negative or not a number falls back to the default given.
    auto orDefault = [&](long d) { return static_cast<int>(arg > 0 ? arg : d); };
    if (what == "latency")
        return Latency(orDefault(200));
    if (what == "wait")
        return Wait(orDefault(5));
    if (what == "scan")
        return Scan(orDefault(1));
    if (what == "enum")
        return Enum(orDefault(20));
    if (what == "throughput")
        return Throughput(arg > 0 ? arg : 100000);
    if (what == "idle")
        return Idle(orDefault(10));
    if (what == "request")
        return Request(orDefault(10));
    // An unknown or missing benchmark name prints the usage line and exits with 2.
    std::fprintf(stderr, "usage: tkr740_bench_costs latency|wait|scan|enum|throughput|idle|request [N]\n");
    return 2;
}
