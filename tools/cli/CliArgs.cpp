// SPDX-License-Identifier: MIT
#include "CliArgs.h"

#include <array>
#include <charconv>
#include <string_view>

#include "CliText.h"

#ifndef TKR740_VERSION
#error "TKR740_VERSION must be defined by the build"
#endif

namespace tkr740::cli {
namespace {

#ifdef TKR740_WITH_MQTT
// Without TKR740_WITH_MQTT, watch has a bare usage and an empty MQTT help, so HelpText appends
// nothing for it.
constexpr const char* kWatchUsage = "watch [--mqtt URL [MQTT OPTIONS]]";
constexpr const char* kWatchMqttHelp
    = "\n"
      "Publishing to an MQTT broker (P: the topic prefix):\n"
      "  --mqtt URL               mqtt://[user@]host[:port] (port 1883), or mqtts://\n"
      "                           for TLS (port 8883)\n"
      "  --mqtt-prefix P          topic prefix (default tkr740/HOSTNAME/COMn, or\n"
      "                           .../scan without --port)\n"
      "  --mqtt-id ID             client id (default: the prefix)\n"
      "  --mqtt-cafile FILE       CA certificates for the broker's (default: system's)\n"
      "  --mqtt-cert FILE         client certificate, with --mqtt-key FILE\n"
      "  --mqtt-key FILE          the client certificate's key\n"
      "  --mqtt-password-file FILE  the password for the URL's user (first line)\n"
      "  --spool DIR              keep the unsent events in DIR, so that a restart\n"
      "                           loses none\n"
      "  --mqtt-queue N           events kept while the broker is away (default\n"
      "                           10000); when full the oldest go, and an error\n"
      "                           event says how many\n"
      "  P/event    every event at QoS 1, the JSON object above with \"seq\" added\n"
      "             (rising by one per event: drop duplicates by it)\n"
      "  P/status   retained: {\"state\":\"online\",\"port\",\"module\",\"version\"},\n"
      "             {\"state\":\"searching\"}, or {\"state\":\"offline\"} (also the last will)\n"
      "  P/command  \"beep\", \"alarm\", \"read\" or \"send TEXT\": run on the reader;\n"
      "  P/reply    its result: {\"command\",\"ok\",\"reply\"} or {\"command\",\"ok\",\"error\"}\n";
#else
constexpr const char* kWatchUsage = "watch";
constexpr const char* kWatchMqttHelp = "";
#endif

// One row per command, matched by name when parsing and by enum for names and help; minArgs and
// maxArgs bound the operands that follow the command name.
struct CommandSpec {
    Command command;
    const char* name;
    int minArgs, maxArgs;
    bool needsReader;
    const char* usage; // after "tkr740 [OPTIONS] "
    const char* summary; // for the tool's help
    const char* help;
};

// The order of the rows is the order in which the general help lists the commands.
constexpr std::array kCommands{
    CommandSpec{Command::Ports, "ports", 0, 0, false, "ports", "the port list: index, name, device path, description",
        "Lists the serial ports, one a line: index, name, device path, description\n"
        "(USB vendor:product ids, maker, product, serial number, where known).\n"
        "JSON: {\"event\":\"port-entry\",\"index\",\"name\",\"device\",\"vendor_id\",\"product_id\",\n"
        "       \"manufacturer\",\"product\",\"serial\"}\n"},
    CommandSpec{Command::Scan, "scan", 0, 1, false, "scan [DEFAULT]",
        "find the reader (DEFAULT, e.g. COM3, first); prints \"COMn MODULE\"",
        "Tries the ports one after the other (DEFAULT, e.g. COM3, first; --port COMn\n"
        "serves as DEFAULT too) and prints the port and module name of the first reader\n"
        "that answers: \"COMn MODULE\". Exit status 1 when none answers.\n"
        "JSON: {\"event\":\"scan\",\"port\",\"module\"}\n"},
    CommandSpec{Command::Info, "info", 0, 0, true, "info", "the reader's module name and version",
        "Prints the reader's module name and version, on two lines:\n"
        "  module: NAME\n"
        "  version: VERSION\n"
        "JSON: {\"event\":\"info\",\"port\",\"module\",\"version\"}\n"},
    CommandSpec{Command::Read, "read", 0, 0, true, "read [--wait SECONDS]", "one card request; prints the card number",
        "Asks the reader for the card on it and prints the card number alone.\n"
        "  --wait SECONDS   with no card on the reader, wait up to SECONDS for one to\n"
        "                   be presented\n"
        "Exit status 1 when there is no card or no reply (or the time is up).\n"
        "JSON: {\"event\":\"card\",\"port\",\"card\"}\n"},
    CommandSpec{Command::Alarm, "alarm", 0, 0, true, "alarm", "sound the reader's alarm",
        "Sounds the reader's alarm. Prints nothing.\n"
        "JSON: {\"event\":\"alarm\",\"port\"}\n"},
    CommandSpec{Command::Beep, "beep", 0, 0, true, "beep", "make the reader beep",
        "Makes the reader beep. Prints nothing.\n"
        "JSON: {\"event\":\"beep\",\"port\"}\n"},
    CommandSpec{Command::Send, "send", 1, 1, true, "send [--timeout MS] [--tx-checksum] [--rx-checksum] TEXT",
        "a framed command; prints the reply",
        "Sends TEXT (its bytes as given) to the reader in a frame, up to three times,\n"
        "and prints the reply line.\n"
        "  --timeout MS     wait up to MS ms of silence for the reply (default 1000);\n"
        "                   0 sends once and waits for nothing\n"
        "  --tx-checksum    add a checksum to the frame\n"
        "  --rx-checksum    the reply ends in a checksum: test and strip it\n"
        "Exit status 1 when no valid reply came.\n"
        "JSON: {\"event\":\"send\",\"port\",\"command\",\"reply\"}\n"},
    CommandSpec{Command::Watch, "watch", 0, 0, false, kWatchUsage, "print every event until interrupted",
        "Prints every event of the reader until interrupted (Ctrl-C, SIGTERM), one a\n"
        "line after a time stamp (HH:MM:SS.mmm):\n"
        "  open COMn MODULE     the reader taken at start\n"
        "  card NUMBER          a card was presented\n"
        "  card-removed         the card was taken away\n"
        "  key                  the reader's key was pressed\n"
        "  port COMn STATUS     a port arrived or left (Insert, Remove, ...)\n"
        "  error TEXT           also written to standard error\n"
        "Without --port and with no reader found it keeps running and takes up a\n"
        "reader that is plugged in.\n"
        "JSON: {\"event\":\"open\",\"port\",\"module\"} {\"event\":\"card\",\"card\"}\n"
        "      {\"event\":\"card-removed\"} {\"event\":\"key\"} {\"event\":\"port\",\"port\",\"status\"}\n"
        "      {\"event\":\"error\",\"text\"}\n"},
};

// Exact and case-sensitive: "Scan" is an unknown command; the result is nullptr when no row
// matches.
const CommandSpec* FindCommand(std::string_view name)
{
    for (const auto& c : kCommands)
        if (name == c.name)
            return &c;
    return nullptr;
}

// No row holds Command::None, so it gives nullptr, which CommandName, NeedsReader and HelpText
// each handle.
const CommandSpec* FindCommand(Command command)
{
    for (const auto& c : kCommands)
        if (c.command == command)
            return &c;
    return nullptr;
}

// Options: global ones are taken anywhere, the others only after their command.
struct OptionSpec {
    const char* name;
    bool takesValue;
    Command only; // Command::None: global
    // Applies the option; returns an error text, empty when fine.
    std::string (*apply)(Invocation& inv, std::string_view value);
};

std::string ApplyPort(Invocation& inv, std::string_view value)
{
    // An empty result from ParsePortArg means the value was refused, and the error text says why.
    inv.port = ParsePortArg(value);
    return inv.port ? std::string() : "--port wants COMn with n from 1 to 255, not '" + std::string(value) + "'";
}

std::string ApplyTimeout(Invocation& inv, std::string_view value)
{
    int32_t ms = -1;
    // from_chars with int32_t accepts a leading '-' but not '+' or spaces; the end check rejects
    // trailing text such as "500ms", and a value beyond the type's range sets ec: "2147483648"
    // fails, and "-1" parses but ms < 0 refuses it.
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
    if (ec != std::errc() || end != value.data() + value.size() || ms < 0)
        return "--timeout wants milliseconds from 0 to 2147483647, not '" + std::string(value) + "'";
    inv.timeoutMs = ms;
    return {};
}

std::string ApplyWait(Invocation& inv, std::string_view value)
{
    int32_t s = -1;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), s);
    // The same parse as --timeout, capped at 2000000 seconds.
    if (ec != std::errc() || end != value.data() + value.size() || s < 0 || s > 2000000)
        return "--wait wants seconds from 0 to 2000000, not '" + std::string(value) + "'";
    inv.waitSeconds = s;
    return {};
}

#ifdef TKR740_WITH_MQTT
// A value that must not be empty, for the option named.
std::string SetText(std::string& field, std::string_view value, const char* name)
{
    // The field is set even when empty; the error returned then ends parsing anyway.
    field = std::string(value);
    return field.empty() ? std::string(name) + " wants a value" : std::string();
}

std::string ApplyPrefix(Invocation& inv, std::string_view value)
{
    // '+' and '#' are MQTT topic wildcards, and a trailing '/' would double the slash when
    // "/event" or "/status" is appended to the prefix.
    if (value.empty() || value.find_first_of("+#") != std::string_view::npos || value.back() == '/')
        return "--mqtt-prefix wants a topic without '+', '#' or a trailing '/', not '" + std::string(value) + "'";
    inv.mqtt.prefix = std::string(value);
    return {};
}

std::string ApplyQueue(Invocation& inv, std::string_view value)
{
    uint32_t n = 0;
    // Unsigned from_chars rejects a leading '-', so only the 1 to 10000000 range check is left to
    // do.
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || end != value.data() + value.size() || n < 1 || n > 10000000)
        return "--mqtt-queue wants a number of events from 1 to 10000000, not '" + std::string(value) + "'";
    inv.mqtt.queueLimit = n;
    return {};
}
#endif

// ParseCommandLine scans the whole table and keeps the last match, so each name appears only once.
constexpr std::array kOptions{
    OptionSpec{"--ports-dir", true, Command::None,
        [](Invocation& inv, std::string_view v) {
            inv.portsDir = std::string(v);
            return inv.portsDir.empty() ? std::string("--ports-dir wants a directory") : std::string();
        }},
    OptionSpec{"--no-system-ports", false, Command::None,
        [](Invocation& inv, std::string_view) {
            inv.noSystemPorts = true;
            return std::string();
        }},
    OptionSpec{"--port", true, Command::None, ApplyPort},
    OptionSpec{"--json", false, Command::None,
        [](Invocation& inv, std::string_view) {
            inv.json = true;
            return std::string();
        }},
    OptionSpec{"--help", false, Command::None,
        [](Invocation& inv, std::string_view) {
            inv.help = true;
            return std::string();
        }},
    OptionSpec{"-h", false, Command::None,
        [](Invocation& inv, std::string_view) {
            inv.help = true;
            return std::string();
        }},
    OptionSpec{"--version", false, Command::None,
        [](Invocation& inv, std::string_view) {
            inv.version = true;
            return std::string();
        }},
    OptionSpec{"--timeout", true, Command::Send, ApplyTimeout},
    OptionSpec{"--tx-checksum", false, Command::Send,
        [](Invocation& inv, std::string_view) {
            inv.txChecksum = true;
            return std::string();
        }},
    OptionSpec{"--rx-checksum", false, Command::Send,
        [](Invocation& inv, std::string_view) {
            inv.rxChecksum = true;
            return std::string();
        }},
    OptionSpec{"--wait", true, Command::Read, ApplyWait},
#ifdef TKR740_WITH_MQTT
    OptionSpec{"--mqtt", true, Command::Watch,
        [](Invocation& inv, std::string_view v) {
            inv.mqtt.url = std::string(v);
            // The raw URL is kept, and ParseMqttUrl fills in the broker and returns the error
            // text, empty when it parsed.
            return ParseMqttUrl(v, inv.mqtt.broker);
        }},
    OptionSpec{"--mqtt-prefix", true, Command::Watch, ApplyPrefix},
    OptionSpec{"--mqtt-id", true, Command::Watch,
        [](Invocation& inv, std::string_view v) { return SetText(inv.mqtt.clientId, v, "--mqtt-id"); }},
    OptionSpec{"--mqtt-cafile", true, Command::Watch,
        [](Invocation& inv, std::string_view v) { return SetText(inv.mqtt.caFile, v, "--mqtt-cafile"); }},
    OptionSpec{"--mqtt-cert", true, Command::Watch,
        [](Invocation& inv, std::string_view v) { return SetText(inv.mqtt.certFile, v, "--mqtt-cert"); }},
    OptionSpec{"--mqtt-key", true, Command::Watch,
        [](Invocation& inv, std::string_view v) { return SetText(inv.mqtt.keyFile, v, "--mqtt-key"); }},
    OptionSpec{"--mqtt-password-file", true, Command::Watch,
        [](Invocation& inv, std::string_view v) { return SetText(inv.mqtt.passwordFile, v, "--mqtt-password-file"); }},
    OptionSpec{"--spool", true, Command::Watch,
        [](Invocation& inv, std::string_view v) { return SetText(inv.mqtt.spoolDir, v, "--spool"); }},
    OptionSpec{"--mqtt-queue", true, Command::Watch, ApplyQueue},
#endif
};

} // namespace

// Non-options are taken in turn: the first must name a command, and the rest become its operands.
// Options are checked against the command seen so far, so "tkr740 --timeout 5 send X" fails, while
// global options may come anywhere.
ParseResult ParseCommandLine(const std::vector<std::string>& argv)
{
    ParseResult r;
    Invocation& inv = r.inv;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        const std::string_view arg = argv[i];
        // A lone "-" is too short to be an option, so it is treated as a command or an operand;
        // after "--" everything is.
        const bool isOption = !optionsEnded && arg.size() > 1 && arg[0] == '-';
        if (!isOption) {
            if (inv.command == Command::None) {
                const CommandSpec* spec = FindCommand(arg);
                if (!spec) {
                    r.error = "unknown command '" + std::string(arg) + "'";
                    return r;
                }
                inv.command = spec->command;
            } else {
                inv.args.emplace_back(arg);
            }
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        // "--timeout=500" splits at the first '=', so "--mqtt-prefix=a=b" gives the value "a=b";
        // without '=', eq is npos and the name is the whole argument.
        const std::size_t eq = arg.find('=');
        const std::string_view name = arg.substr(0, eq);
        const OptionSpec* opt = nullptr;
        for (const auto& o : kOptions)
            if (name == o.name)
                opt = &o;
        if (!opt || (opt->only != Command::None && opt->only != inv.command)) {
            r.error = "unknown option '" + std::string(name) + "'"
                + (inv.command == Command::None ? std::string() : std::string(" for ") + CommandName(inv.command));
            return r;
        }
        std::string_view value;
        if (opt->takesValue) {
            if (eq != std::string_view::npos) {
                value = arg.substr(eq + 1);
            } else if (i + 1 < argv.size()) {
                // The next argument is taken even when it starts with '-': "--port --json" gives
                // ApplyPort the value "--json", which it refuses.
                value = argv[++i];
            } else {
                r.error = std::string(name) + " wants a value";
                return r;
            }
        } else if (eq != std::string_view::npos) {
            r.error = std::string(name) + " takes no value";
            return r;
        }
        if (std::string e = opt->apply(inv, value); !e.empty()) {
            r.error = std::move(e);
            return r;
        }
    }
    // Help and version skip the command and operand checks, so "tkr740 --help" alone is valid; an
    // unknown command was already reported in the loop.
    if (inv.help || inv.version)
        return r;
    if (inv.command == Command::None) {
        r.error = "no command given";
        return r;
    }
    // spec is never null here, because inv.command was set from a row of kCommands.
    const CommandSpec* spec = FindCommand(inv.command);
    const auto n = static_cast<int>(inv.args.size());
    if (n < spec->minArgs) {
        r.error = std::string(spec->name) + ": missing operand";
    } else if (n > spec->maxArgs) {
        // Names the first surplus operand: with maxArgs 1, "scan COM3 COM4" reports 'COM4', found
        // at index 1.
        r.error = std::string(spec->name) + ": unexpected operand '" + inv.args[static_cast<std::size_t>(spec->maxArgs)]
            + "'";
    } else if (inv.command == Command::Send && inv.args[0].empty()) {
        r.error = "send: the command text is empty";
    } else {
#ifdef TKR740_WITH_MQTT
        // The MQTT options are checked only when the operands are fine; an empty result means no
        // error, which RunCli tests.
        r.error = CheckMqttOptions(inv.mqtt);
#else
        if (!inv.mqtt.url.empty())
            r.error = "watch: this build of tkr740 has no MQTT support";
#endif
    }
    return r;
}

const char* CommandName(Command command)
{
    const CommandSpec* spec = FindCommand(command);
    // Gives "" for Command::None, so the error text in the loop can call this before any command
    // is seen.
    return spec ? spec->name : "";
}

bool NeedsReader(Command command)
{
    const CommandSpec* spec = FindCommand(command);
    // False for Command::None as well as for commands whose row says they need no reader.
    return spec && spec->needsReader;
}

std::string VersionText()
{
    // TKR740_VERSION has to be a string literal from the build; the #error above stops the build
    // without it.
    return std::string("tkr740 ") + TKR740_VERSION + "\n";
}

std::string HelpText(Command command)
{
    // With a command, only that command's usage and help are returned (watch adds its MQTT part);
    // Command::None falls through to the general help.
    if (const CommandSpec* spec = FindCommand(command))
        return std::string("Usage: tkr740 [OPTIONS] ") + spec->usage + "\n\n" + spec->help
            + (command == Command::Watch ? kWatchMqttHelp : "") + "\nOptions of every command: see tkr740 --help\n";

    std::string text = "Usage: tkr740 [OPTIONS] COMMAND [ARGS]\n"
                       "Talks to a TKR740 contactless card reader on a serial line.\n"
                       "\n"
                       "Commands:\n";
    for (const auto& c : kCommands) {
        std::string line = std::string("  ") + c.usage;
        // Pads "  " plus the usage to 19 columns so the summaries line up: "  ports" is 7
        // characters and gets 12 spaces, while a usage that reaches column 19 puts its summary on
        // the next line, indented 19 spaces.
        if (line.size() < 19)
            line.append(19 - line.size(), ' ');
        else
            line += "\n                   ";
        text += line + c.summary + "\n";
    }
    // Only the global options are listed here; each command's own options are in its help, shown
    // by tkr740 COMMAND --help.
    text += "\n"
            "Options:\n"
            "  --port COMn         use the reader on port n (1-255) instead of scanning for one\n"
            "  --ports-dir DIR     directory of COM<n> links that add ports\n"
            "                      (default: $XDG_RUNTIME_DIR/tkr740/ports, else /tmp/tkr740-UID/ports)\n"
            "  --no-system-ports   list only the ports linked in the ports directory\n"
            "  --json              one JSON object a line on standard output, with \"time\" and \"event\"\n"
            "  -h, --help          this help; tkr740 COMMAND --help for a command's\n"
            "  --version           the version\n"
            "\n"
            "Without --port, commands that talk to the reader scan the ports for it first.\n"
            "Results and events go to standard output; diagnostics to standard error after\n"
            "\"error: \" (with --json too; watch also lists them as \"error\" events). Text\n"
            "from the reader is shown as Latin-1, control bytes as \\xNN (in JSON: \\u00XX).\n"
            "\n"
            "Exit status:\n"
            "  0  done\n"
            "  1  no reader found, no reply, or no card\n"
            "  2  bad usage\n"
            "  3  system failure (a port that cannot be opened, a device that went away)\n";
    return text;
}

} // namespace tkr740::cli
