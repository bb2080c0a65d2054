// SPDX-License-Identifier: MIT
#pragma once
// The program's loop: the reader model on a pseudo-terminal, its output paced
// at the line's rate, standard input's commands, the demo, and the stop
// signals, all in one ppoll.
#include <csignal>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "tools/emulator/PortLink.h"
#include "tools/emulator/PtyLine.h"
#include "tools/emulator/ReaderModel.h"
#include "tools/emulator/SimCommands.h"
#include "tools/emulator/SimOptions.h"

namespace tkr740::emulator {

class Emulator final : public ISimTarget {
public:
    explicit Emulator(SimOptions opt);

    // Serves until quit, the end of input (with --exit-on-eof) or SIGINT,
    // SIGTERM or SIGHUP. The exit status: 1 when the first line or link
    // cannot be set up, else 0.
    int Run();

    ReaderModel& Reader() override { return m_model; }
    bool Plugged() const override { return m_line.IsOpen(); }
    void Plug() override { Open(); }
    void Unplug() override;
    void Quit() override { m_quit = true; }

private:
    bool Open();
    void Enqueue(std::string_view bytes);
    int64_t ByteUs() const;
    void Pump();
    void Drained(int64_t nowUs);
    void ReadStdin();
    void ReadLine();
    void Turn();

    SimOptions m_opt;
    ReaderModel m_model;
    CommandReader m_commands{*this};
    std::optional<Demo> m_demo;
    PtyLine m_line;
    PortLink m_link;
    int m_lastNumber = 0;
    sigset_t m_pollMask{}; // the stop signals are delivered only inside ppoll

    std::deque<char> m_out;
    int64_t m_nextAt = 0;
    bool m_writeBlocked = false;
    int64_t m_hupUntil = 0;
    bool m_stdinOpen = true;
    bool m_quit = false;

    // For -v: the run of bytes going out now.
    int64_t m_burstStartUs = -1;
    std::size_t m_burstBytes = 0;
    bool m_streamTold = false;
};

} // namespace tkr740::emulator
