// SPDX-License-Identifier: MIT
#include "SimReader.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace tkr740::emulator {

// Core is shared so that posted stream steps can hold it weakly. A step that fires after the
// SimReader is gone finds nothing to lock and does nothing.
struct SimReader::Core : std::enable_shared_from_this<SimReader::Core> {
    Core(sim::SimPlatform& p, sim::SimSerialDevice& d, ReaderConfig config, Options o, uint64_t seed)
        : plat(p)
        , dev(d)
        , model(std::move(config), seed)
        , opt(o)
    {
    }

    uint64_t Now() const { return plat.Now(); }

    // Slow mode spaces the bytes itself; otherwise the device's wire paces them.
    void Deliver(std::string_view bytes)
    {
        uint64_t at = Now() + opt.lReplyDelayMs;
        const uint32_t slow = model.Config().lSlowByteMs;
        if (slow == 0) {
            dev.Send(bytes, static_cast<uint32_t>(at));
            return;
        }
        // Slow bytes from successive outputs queue behind one another. For example, with slow 5,
        // delay 2 and now 100, three bytes go at 102, 107 and 112, and slowFreeAt becomes 117. A
        // reply made at 103 then starts at 117 rather than 105.
        at = std::max(at, slowFreeAt);
        for (char c : bytes) {
            dev.Send(std::string_view(&c, 1), static_cast<uint32_t>(at));
            at += slow;
        }
        slowFreeAt = at;
    }

    void OnWrite(const uint8_t* p, std::size_t n)
    {
        // The counter resets and a step is scheduled only when the model turns to streaming. A
        // command while already streaming does not start a second chain.
        const bool wasStreaming = model.Streaming();
        model.Receive(std::string_view(reinterpret_cast<const char*>(p), n));
        if (model.Streaming() && !wasStreaming) {
            streamed = 0;
            ScheduleStream();
        }
    }

    // One chunk per step, the next step when the wire has nearly carried it.
    void ScheduleStream()
    {
        // The time per byte is taken as 10 bits at the device baud, and a baud of 0 counts as
        // 9600. At 9600 baud with chunk 32 this gives about 33.3 ms, floored to 33, and never less
        // than 1.
        double byteMs = model.Config().lSlowByteMs != 0 ? static_cast<double>(model.Config().lSlowByteMs)
                                                        : 10000.0 / static_cast<double>(dev.Baud() ? dev.Baud() : 9600);
        auto step = static_cast<uint32_t>(std::max(1.0, std::floor(byteMs * static_cast<double>(opt.nStreamChunk))));
        std::weak_ptr<Core> weak = weak_from_this();
        plat.Post(static_cast<uint32_t>(Now() + step), [weak] {
            if (auto core = weak.lock())
                core->StreamStep();
        });
    }

    void StreamStep()
    {
        if (!model.Streaming())
            return;
        // The stream stops if the port is closed, the device is absent or the limit is used up.
        if (!dev.IsOpen() || !dev.Present() || streamed >= opt.nStreamLimit) {
            model.StopStream();
            return;
        }
        // The last chunk is cut to the limit. With limit 100, chunk 32 and 96 streamed, n is 4.
        std::size_t n = std::min(opt.nStreamChunk, opt.nStreamLimit - streamed);
        streamed += n;
        model.ContinueStream(n);
        ScheduleStream();
    }

    sim::SimPlatform& plat;
    sim::SimSerialDevice& dev;
    ReaderModel model;
    Options opt;
    uint64_t slowFreeAt = 0;
    std::size_t streamed = 0;
};

SimReader::SimReader(sim::SimPlatform& platform, sim::SimSerialDevice& device, ReaderConfig config, Options options,
    std::optional<uint64_t> seed)
    : m_core(std::make_shared<Core>(platform, device, std::move(config), options, seed.value_or(0x740)))
{
    Core* core = m_core.get();
    // Both callbacks capture the raw Core pointer. The destructor clears the device's one so the
    // device cannot call into a freed Core.
    core->model.OnOutput = [core](std::string_view bytes) { core->Deliver(bytes); };
    device.OnWrite = [core](const uint8_t* p, std::size_t n) { core->OnWrite(p, n); };
}

SimReader::~SimReader()
{
    m_core->dev.OnWrite = nullptr;
}

ReaderModel& SimReader::Model()
{
    return m_core->model;
}
SimReader::Options& SimReader::Opts()
{
    return m_core->opt;
}
sim::SimSerialDevice& SimReader::Device()
{
    return m_core->dev;
}
std::size_t SimReader::StreamedBytes() const
{
    return m_core->streamed;
}

} // namespace tkr740::emulator
