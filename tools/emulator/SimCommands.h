// SPDX-License-Identifier: MIT
#pragma once
// What drives the emulated reader besides the line: the commands typed on
// standard input, and the demo that plays them by itself.
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "tools/emulator/ReaderModel.h"

namespace tkr740::emulator {

// The program the commands act on.
class ISimTarget {
public:
    virtual ~ISimTarget() = default;
    virtual ReaderModel& Reader() = 0;
    virtual bool Plugged() const = 0;
    virtual void Plug() = 0; // reports its own failure and stays unplugged
    virtual void Unplug() = 0;
    virtual void Quit() = 0;
};

// Standard input, one command a line: present CARD, remove, key, unplug,
// plug, quit. Mistakes are told on standard error and change nothing.
class CommandReader {
public:
    explicit CommandReader(ISimTarget& target)
        : m_target(target)
    {
    }

    // Bytes as read; a line longer than 1 KiB is refused whole.
    void Feed(std::string_view bytes);
    // The input ended: a last line without its newline still counts.
    void End();

    void Run(std::string_view line);

private:
    ISimTarget& m_target;
    std::string m_line;
    bool m_overlong = false;
};

// Presents a card every few seconds, removes it, and presses the key every
// third round, telling each step on standard error.
class Demo {
public:
    Demo(ISimTarget& target, uint64_t seed, int64_t firstAtUs)
        : m_target(target)
        , m_rng(seed)
        , m_dueUs(firstAtUs)
    {
    }

    int64_t DueUs() const { return m_dueUs; }
    // Takes the step that is due, if one is.
    void Step(int64_t nowUs);

private:
    ISimTarget& m_target;
    std::mt19937_64 m_rng;
    int64_t m_dueUs;
    int m_step = 0;
    int m_round = 0;
};

} // namespace tkr740::emulator
