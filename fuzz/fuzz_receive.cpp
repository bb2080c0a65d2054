// SPDX-License-Identifier: MIT
// The receive engine fed arbitrary bytes, delivered in arbitrary pieces at
// arbitrary times, through the control on the simulated platform. After the
// noise, a well-formed card line behind an STX must still come out once.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "control/link/Codec.h"
#include "control/link/ucTKR740.h"
#include "platform/sim/SimPlatform.h"
#include "tests/support/ucTKR740Probe.h"

using namespace tkr740;

namespace {

constexpr uint32_t kMaxNoiseMs = 8000; // virtual time the noise may take
constexpr std::size_t kMaxNoiseBytes = 200'000;

void Check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "fuzz_receive: %s\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    sim::SimPlatform sim;
    sim::SimSerialDevice& dev = sim.AddPort(1);
    ucTKR740 ctl(sim);
    ucTKR740Probe probe(ctl);
    std::vector<std::string> cards;
    ctl.OnCard = [&](const std::string& s) { cards.push_back(s); };
    ctl.UserControl_ReadProperties(true);
    // At 9600 bit/s a byte takes a virtual millisecond: keep that noise short.
    const bool bFast = in.ConsumeBool();
    ctl.BaudRate(bFast ? 115200 : 9600);
    const std::size_t maxNoise = bFast ? kMaxNoiseBytes : 4096;
    ctl.CommPort(1);
    ctl.PortOpen(true);
    Check(ctl.PortOpen(), "port did not open");

    // Lines with a checksum: the final card line then carries a right one.
    const bool bChkSum = in.ConsumeBool();
    probe.RxChkSum() = bChkSum;

    // A card line taken from the front of the input: 18, 22 or 30 hex digits.
    static constexpr std::size_t kLens[] = {18, 22, 30};
    std::string card;
    const std::size_t cardLen = kLens[in.ConsumeIntegralInRange<std::size_t>(0, 2)];
    for (std::size_t i = 0; i < cardLen; ++i)
        card += "0123456789ABCDEF"[in.ConsumeIntegral<uint8_t>() & 15];

    // The noise: pieces with gaps, some repeated to reach the line cap.
    uint32_t at = static_cast<uint32_t>(sim.Now());
    const uint32_t end = at + kMaxNoiseMs;
    std::size_t total = 0;
    while (in.remaining_bytes() > 0 && at < end && total < maxNoise) {
        const uint32_t gap = in.ConsumeIntegralInRange<uint32_t>(0, 120);
        const auto len = in.ConsumeIntegralInRange<std::size_t>(1, 64);
        const bool bRepeat = bFast && in.ConsumeIntegralInRange<int>(0, 31) == 0;
        std::string piece = in.ConsumeBytesAsString(len);
        if (bRepeat) {
            std::string big;
            while (big.size() + piece.size() <= 70'000 && !piece.empty())
                big += piece;
            piece = std::move(big);
        }
        at += gap;
        total += piece.size();
        dev.Send(piece, at);
    }
    // Let the noise through, then the card.
    sim.RunUntil([&] { return dev.Pending() == 0; }, kMaxNoiseMs * 12);
    sim.RunFor(120);
    Check(dev.Pending() == 0, "noise not delivered");
    Check(probe.RxBuf().size() <= static_cast<std::size_t>(codec::kRxCap) + 101, "line buffer beyond its cap");
    Check(probe.RxLen() >= 0 && probe.RxLen() <= codec::kRxCap, "line length out of range");
    Check(!ctl.Busy(), "busy without a wait");

    const std::size_t before = cards.size();
    std::string line = "\x02" + card;
    if (bChkSum) {
        uint8_t sum = 0;
        for (char c : card)
            sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
        static constexpr char kHex[] = "0123456789ABCDEF";
        line += kHex[sum >> 4];
        line += kHex[sum & 15];
    }
    line += "\r\n";
    dev.Send(line);
    sim.RunUntil([&] { return cards.size() > before && probe.Events().empty(); }, 2000);
    sim.RunFor(200); // nothing more may come of it

    Check(cards.size() == before + 1, "card line not reported exactly once");
    Check(cards.back() == "*" + codec::DecodeCardID(card, 0), "card line reported wrongly");
    Check(probe.Events().empty(), "events left in the queue");
    Check(probe.RxLen() == 0, "card line left in the buffer");
    return 0;
}
