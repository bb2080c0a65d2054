// SPDX-License-Identifier: MIT
// Sixteen readers on sixteen pseudo-terminals, one control each, all in one
// process, all sending cards at once: each card must reach its own control,
// once, in the order its reader sent it.
#include <gtest/gtest.h>

#include <QTimer>
#include <random>

#include "RobustSupport.h"
#include "control/link/ucTKR740.h"
#include "tools/emulator/ReaderModel.h"

namespace tkr740::test {
namespace {

constexpr int kReaders = 16;
constexpr int kCardsEach = 60;

struct Reader {
    std::unique_ptr<Pty> pty;
    std::unique_ptr<ucTKR740> ctl;
    std::vector<std::string> lines; // what goes on the wire, one card each
    std::vector<std::string> expected; // what OnCard must say
    std::vector<std::string> got;
    std::size_t next = 0;
};

// The same card in the reader's two forms: scrambled hex data, or plain text.
void MakeCards(Reader& r, int index, std::mt19937_64& rng)
{
    for (int k = 0; k < kCardsEach; ++k) {
        std::string line;
        if (k % 2 == 0) {
            char digits[16];
            std::snprintf(digits, sizeof digits, "%02X%06X", index, k);
            line = emulator::EncodeCardID(digits, static_cast<uint8_t>(rng()), rng);
            r.expected.push_back(std::string("*") + digits);
        } else {
            line = "R" + std::to_string(index) + "-" + std::to_string(k);
            r.expected.push_back(line);
        }
        // Every third line opens with an STX; every fifth is followed by a key press.
        std::string wire = (k % 3 == 0 ? "\x02" : "") + line + "\r\n";
        if (k % 5 == 0)
            wire += "\x07";
        r.lines.push_back(wire);
    }
}

TEST(ManyReaders, SixteenControlsEachGetTheirOwnCardsOnceAndInOrder)
{
    PtyPorts ports;
    std::mt19937_64 rng(740);
    std::vector<Reader> readers(kReaders);
    for (int i = 0; i < kReaders; ++i) {
        Reader& r = readers[i];
        r.pty = std::make_unique<Pty>();
        ASSERT_TRUE(ports.Link(i + 1, *r.pty));
        MakeCards(r, i, rng);
    }
    int keys = 0;
    for (int i = 0; i < kReaders; ++i) {
        Reader& r = readers[i];
        r.ctl = std::make_unique<ucTKR740>(ports.Platform());
        r.ctl->UserControl_ReadProperties(true);
        r.ctl->OnCard = [&r](const std::string& s) { r.got.push_back(s); };
        r.ctl->OnKeyPress = [&keys] { ++keys; };
        r.ctl->BaudRate(115200);
        r.ctl->CommPort(static_cast<int16_t>(i + 1));
        r.ctl->PortOpen(true);
        ASSERT_TRUE(r.ctl->PortOpen());
    }

    // Every reader sends a card every 3 ms, some in two pieces, all at once.
    const double cpu0 = CpuSeconds();
    QTimer writer;
    writer.setInterval(3);
    QObject::connect(&writer, &QTimer::timeout, [&] {
        for (Reader& r : readers) {
            if (r.next >= r.lines.size())
                continue;
            const std::string& wire = r.lines[r.next++];
            if (r.next % 4 == 0) {
                const std::size_t cut = wire.size() / 2;
                r.pty->Write(wire.substr(0, cut));
                r.pty->Write(wire.substr(cut));
            } else {
                r.pty->Write(wire);
            }
        }
    });
    writer.start();
    const bool all = SpinUntil(
        [&] {
            for (const Reader& r : readers)
                if (r.got.size() < r.expected.size())
                    return false;
            return true;
        },
        20000);
    writer.stop();
    SpinFor(150); // anything extra would show now

    EXPECT_TRUE(all);
    for (int i = 0; i < kReaders; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(readers[i].got, readers[i].expected);
    }
    EXPECT_EQ(keys, kReaders * ((kCardsEach + 4) / 5));
    RecordProperty("cpu_s", std::to_string(CpuSeconds() - cpu0));
}

} // namespace
} // namespace tkr740::test
