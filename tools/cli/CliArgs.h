// SPDX-License-Identifier: MIT
#pragma once
// The command line of the tkr740 tool, parsed from a table of options and commands.
#include <cstdint>
#include <string>
#include <vector>

#include "MqttUrl.h"

namespace tkr740::cli {

enum class Command { None, Ports, Scan, Info, Read, Alarm, Beep, Send, Watch };

struct Invocation {
    Command command = Command::None;
    std::vector<std::string> args; // the command's operands

    // Global options.
    std::string portsDir; // empty: the platform's default
    bool noSystemPorts = false;
    int port = 0; // 0: find the reader by scanning
    bool json = false;
    bool help = false;
    bool version = false;

    // Options of "send".
    int32_t timeoutMs = 1000;
    bool txChecksum = false;
    bool rxChecksum = false;

    // Option of "read": wait up to this many seconds for a card; -1: ask once.
    int32_t waitSeconds = -1;

    // Options of "watch": publishing to an MQTT broker.
    MqttOptions mqtt;
};

struct ParseResult {
    Invocation inv;
    std::string error; // not empty: bad usage, one line
};

ParseResult ParseCommandLine(const std::vector<std::string>& argv); // without the program name

// Help texts: the tool's with Command::None, else the command's.
std::string HelpText(Command command);
std::string VersionText();
// Name as typed on the command line ("ports", "send", ...).
const char* CommandName(Command command);
// Whether the command talks to a reader (and so finds one first).
bool NeedsReader(Command command);

} // namespace tkr740::cli
