// SPDX-License-Identifier: MIT
#include "tools/emulator/SimCommands.h"

#include <iostream>

#include "tools/emulator/SimLog.h"

namespace tkr740::emulator {
namespace {

// Cap on a buffered command line. The byte that would make it 1025 long marks the line overlong,
// and the whole line is dropped at its newline instead of being run cut short.
constexpr std::size_t kMaxLine = 1024;

// Strips spaces, tabs and CR from both ends. Feed splits only on LF, so dropping CR here lets
// lines ending in CR LF run like plain ones.
std::string_view Trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

} // namespace

void CommandReader::Feed(std::string_view bytes)
{
    // Bytes build up across calls, so a command split over several reads still runs once, when its
    // LF arrives.
    for (char c : bytes) {
        if (c == '\n') {
            // Both outcomes clear the buffer and the flag, so the line after an overlong one
            // starts fresh.
            if (m_overlong)
                std::cerr << "tkr740-sim: command line too long, ignored\n";
            else
                Run(m_line);
            m_line.clear();
            m_overlong = false;
        } else if (m_line.size() < kMaxLine) {
            m_line += c;
        } else {
            m_overlong = true;
        }
    }
}

// Clears the state afterwards, so a second End runs nothing.
void CommandReader::End()
{
    if (!m_line.empty() && !m_overlong)
        Run(m_line);
    m_line.clear();
    m_overlong = false;
}

void CommandReader::Run(std::string_view line)
{
    line = Trim(line);
    if (line.empty() || line.front() == '#')
        return;
    // The verb runs up to the first space or tab. With neither, find gives npos and substr takes
    // the whole line, so "quit" gives verb "quit" and an empty argument.
    std::string_view verb = line.substr(0, line.find_first_of(" \t"));
    std::string_view arg = Trim(line.substr(verb.size()));
    // Warns and returns false when an argument is present, so "remove now" does nothing at all.
    auto noArg = [&]() {
        if (!arg.empty())
            std::cerr << "tkr740-sim: " << verb << " takes no argument\n";
        return arg.empty();
    };
    if (verb == "present") {
        if (!m_target.Reader().Present(arg))
            std::cerr << "tkr740-sim: present: the card number must be 8, 10 or 14 hex digits\n";
    } else if (verb == "remove") {
        if (noArg())
            m_target.Reader().RemoveCard();
    } else if (verb == "key") {
        if (noArg())
            m_target.Reader().Key();
    } else if (verb == "unplug") {
        // The current state is checked first, so a repeated plug or unplug is reported and not
        // done twice.
        if (!noArg())
            return;
        if (!m_target.Plugged())
            std::cerr << "tkr740-sim: already unplugged\n";
        else
            m_target.Unplug();
    } else if (verb == "plug") {
        if (!noArg())
            return;
        if (m_target.Plugged())
            std::cerr << "tkr740-sim: already plugged\n";
        else
            m_target.Plug();
    } else if (verb == "quit" || verb == "exit") {
        if (noArg())
            m_target.Quit();
    } else {
        // An unknown verb is echoed cut to 40 characters, with control bytes shown as '?', so
        // typed garbage cannot disturb the terminal.
        std::string shown(verb.substr(0, 40));
        for (char& c : shown)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                c = '?';
        std::cerr << "tkr740-sim: unknown command \"" << shown
                  << "\" (present CARD, remove, key, unplug, plug, quit)\n";
    }
}

// A three-step cycle: step 0 presents a card and waits 1.5 s, step 1 removes it and waits 1 s,
// step 2 waits 1.5 s. A call made early returns at once. With the first step at T, the next card
// comes at T+4 s.
void Demo::Step(int64_t nowUs)
{
    if (nowUs < m_dueUs)
        return;
    ReaderModel& reader = m_target.Reader();
    switch (m_step) {
    case 0: {
        static constexpr std::size_t kLens[] = {8, 8, 10, 14};
        // 8 appears twice among the four lengths, so half the cards drawn are 8 digits long and a
        // quarter each are 10 or 14.
        std::size_t len = kLens[m_rng() % 4];
        std::string card;
        for (std::size_t i = 0; i < len; ++i)
            card += "0123456789ABCDEF"[m_rng() % 16];
        Say("demo: presenting card " + card);
        reader.Present(card);
        m_dueUs = nowUs + 1'500'000;
        break;
    }
    case 1:
        Say("demo: removing the card");
        reader.RemoveCard();
        m_dueUs = nowUs + 1'000'000;
        break;
    default:
        // m_round counts the passes through step 2. The key goes out on the 3rd, 6th, and so on,
        // always while no card is on the reader.
        if (++m_round % 3 == 0) {
            Say("demo: pressing the key");
            reader.Key();
        }
        m_dueUs = nowUs + 1'500'000;
        break;
    }
    m_step = (m_step + 1) % 3;
}

} // namespace tkr740::emulator
