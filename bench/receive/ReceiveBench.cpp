// SPDX-License-Identifier: MIT
// Throughput of the receive engine's byte rules, and heap allocations per
// received line once the buffers are warm. Allocations are counted by a
// replaced global operator new in this binary.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <new>
#include <string>

#include "platform/sim/SimPlatform.h"
#include "tests/support/ucTKR740Probe.h"

namespace {
uint64_t g_allocs = 0;

// Out of line so the compiler does not pair an inlined malloc with free.
[[gnu::noinline]] void* Acquire(std::size_t n)
{
    ++g_allocs;
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void Release(void* p) noexcept
{
    std::free(p);
}
} // namespace

void* operator new(std::size_t n)
{
    return Acquire(n);
}
void* operator new[](std::size_t n)
{
    return Acquire(n);
}
void operator delete(void* p) noexcept
{
    Release(p);
}
void operator delete[](void* p) noexcept
{
    Release(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    Release(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    Release(p);
}

using namespace tkr740;

namespace {

// One block of traffic: `lines` copies of a line, as the reader frames it.
std::string Block(const std::string& line, int lines)
{
    std::string out;
    for (int i = 0; i < lines; ++i)
        out += line;
    return out;
}

struct Rig {
    sim::SimPlatform sim;
    ucTKR740 ctl{sim};
    ucTKR740Probe probe{ctl};
};

// Runs `block` through the byte rules; `afterBlock` plays the consumer (a
// waiting command or the event poller).
template <class After>
void Run(benchmark::State& state, Rig& rig, const std::string& block, int linesPerBlock, After afterBlock)
{
    for (int warm = 0; warm < 3; ++warm) {
        rig.probe.ProcessRx(block);
        afterBlock();
    }
    const uint64_t allocs0 = g_allocs;
    uint64_t blocks = 0;
    for (auto _ : state) {
        for (char ch : block)
            rig.probe.ProcessRxByte(static_cast<uint8_t>(ch));
        afterBlock();
        ++blocks;
    }
    state.SetBytesProcessed(static_cast<int64_t>(blocks * block.size()));
    state.counters["lines/s"]
        = benchmark::Counter(static_cast<double>(blocks * linesPerBlock), benchmark::Counter::kIsRate);
    state.counters["allocs/line"]
        = static_cast<double>(g_allocs - allocs0) / static_cast<double>(blocks * static_cast<uint64_t>(linesPerBlock));
}

constexpr int kLines = 64;

// Replies while a command waits: STX, 18 characters, CR LF; the line stays
// for the wait, which takes it.
void BM_ReplyLines(benchmark::State& state)
{
    Rig rig;
    rig.probe.CmdBusy() = true;
    Run(state, rig,
        Block("\x02"
              "000404040404040404\r\n",
            kLines),
        kLines, [&] { rig.probe.RxLen() = 0; });
}
BENCHMARK(BM_ReplyLines);

// Unsolicited card lines: each one is decoded and queued; the poller drains.
void BM_CardLines(benchmark::State& state)
{
    Rig rig;
    Run(state, rig,
        Block("\x02"
              "000404040404040404\r\n",
            kLines),
        kLines, [&] { rig.probe.Events().clear(); });
}
BENCHMARK(BM_CardLines);

// Replies carrying a checksum (tested and stripped at the CR).
void BM_ChecksumReplies(benchmark::State& state)
{
    Rig rig;
    rig.probe.CmdBusy() = true;
    rig.probe.RxChkSum() = true;
    Run(state, rig,
        Block("\x02"
              "000404040404040404"
              "80\r\n",
            kLines),
        kLines, [&] { rig.probe.RxLen() = 0; });
}
BENCHMARK(BM_ChecksumReplies);

// Data that never ends a line: the buffer fills to its cap, and from then on
// every byte is dropped until the line ends.
void BM_EndlessData(benchmark::State& state)
{
    Rig rig;
    rig.probe.CmdBusy() = true;
    Run(state, rig, std::string(4096, 'x'), 1, [] {});
}
BENCHMARK(BM_EndlessData);

// The whole path of one tick: notification, one Input read, the byte rules.
void BM_TickPath(benchmark::State& state)
{
    Rig rig;
    auto& dev = rig.sim.AddPort(1);
    rig.ctl.UserControl_ReadProperties(true);
    rig.ctl.PortOpen(true);
    rig.probe.CmdBusy() = true;
    const std::string block = Block("\x02"
                                    "000404040404040404\r\n",
        kLines);
    uint64_t tickAllocs = 0; // inside the control's ticks alone, the sim's own work left out
    uint64_t rearms = 0; // ticks that enabled the timer again for the rest of the read
    // What the simulated timer itself allocates to schedule a tick, so that
    // the control's own allocations can be told apart from it.
    const uint64_t armed0 = g_allocs;
    rig.probe.TimerReceive().Enabled(true);
    const uint64_t allocsPerArm = g_allocs - armed0;
    rig.probe.TimerReceive().Enabled(false);
    auto deliver = [&] {
        dev.Send(block);
        rig.sim.Advance(static_cast<uint32_t>(block.size() * 2)); // well past the wire time
        rig.sim.DoEvents();
        // A tick hands a waiting command one reply and leaves the rest of the
        // read for the next tick; the command takes its line in between.
        for (int line = 0; line < kLines; ++line) {
            const uint64_t before = g_allocs;
            rig.probe.TimerReceive_Timer();
            tickAllocs += g_allocs - before;
            rearms += rig.probe.TimerReceive().Enabled() ? 1 : 0;
            rig.probe.RxLen() = 0;
        }
        if (rig.probe.TimerReceive().Enabled() || rig.probe.MSComm().InBufferCount() != 0)
            state.SkipWithError("the ticks left part of the block unread");
    };
    for (int warm = 0; warm < 3; ++warm)
        deliver();
    uint64_t blocks = 0;
    const uint64_t allocs0 = g_allocs;
    tickAllocs = 0;
    rearms = 0;
    for (auto _ : state) {
        deliver();
        ++blocks;
    }
    state.SetBytesProcessed(static_cast<int64_t>(blocks * block.size()));
    state.counters["allocs/line"] = static_cast<double>(g_allocs - allocs0) / static_cast<double>(blocks * kLines);
    state.counters["tick allocs/line"] = static_cast<double>(tickAllocs) / static_cast<double>(blocks * kLines);
    state.counters["control allocs/line"] = (static_cast<double>(tickAllocs) - static_cast<double>(rearms * allocsPerArm))
        / static_cast<double>(blocks * kLines);
}
BENCHMARK(BM_TickPath);

} // namespace

BENCHMARK_MAIN();
