// SPDX-License-Identifier: MIT
#pragma once
// A ReaderModel on a simulated serial device: what the control writes goes to
// the model, what the model emits goes on the simulated wire in virtual time.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/sim/SimPlatform.h"
#include "tools/emulator/ReaderModel.h"

namespace tkr740::emulator {

struct SimReaderOptions {
    uint32_t lReplyDelayMs = 2; // from the command to the first reply byte
    std::size_t nStreamChunk = 32; // endless mode: bytes scheduled at a time
    std::size_t nStreamLimit = 1 << 20; // endless mode: at most this many bytes per stream
};

class SimReader {
public:
    using Options = SimReaderOptions;

    // Seed 0x740 unless given: runs are reproducible by default.
    SimReader(sim::SimPlatform& platform, sim::SimSerialDevice& device, ReaderConfig config = {}, Options options = {},
        std::optional<uint64_t> seed = std::nullopt);
    ~SimReader();
    SimReader(const SimReader&) = delete;
    SimReader& operator=(const SimReader&) = delete;

    ReaderModel& Model();
    ReaderConfig& Config() { return Model().Config(); }
    Options& Opts();
    sim::SimSerialDevice& Device();

    // Unsolicited reports, sent now (plus the reply delay).
    bool Present(std::string_view card) { return Model().Present(card); }
    void RemoveCard() { Model().RemoveCard(); }
    void Key() { Model().Key(); }

    // Bytes of endless data scheduled so far in the current or last stream.
    std::size_t StreamedBytes() const;

private:
    struct Core;
    std::shared_ptr<Core> m_core; // posted stream steps hold it weakly
};

} // namespace tkr740::emulator
