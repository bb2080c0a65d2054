// SPDX-License-Identifier: MIT
#include "CliOutput.h"

#include <cerrno>

namespace tkr740::cli {

Output::Output(bool json, std::FILE* out, std::FILE* err)
    : m_json(json)
    , m_out(out)
    , m_err(err)
{
}

void Output::Write(std::FILE* f, const std::string& line)
{
    // Flushed per line: a script reading a pipe must see each event as it happens.
    errno = 0;
    // errno is cleared first so that a failed write or flush that sets no errno is still recorded,
    // as EIO.
    const bool ok = std::fwrite(line.data(), 1, line.size(), f) == line.size() && std::fflush(f) == 0;
    // Only the first failure on standard output is kept, with its errno; failures on standard
    // error never set Failed().
    if (!ok && f == m_out && !m_failed) {
        m_failed = true;
        m_failedErrno = errno ? errno : EIO;
    }
}

void Output::Emit(std::string_view humanLine, std::string_view event, std::initializer_list<Field> fields, bool stamped)
{
    // One time point serves both the JSON "time" and the clock stamp, so the two forms of one
    // event agree.
    const auto now = WallClock::now();
    const bool toSink = stamped && m_sink;
    std::string object;
    // The object is built in JSON mode, and also in plain mode when a sink takes this stamped
    // event: the terminal gets the human line and the sink still gets JSON.
    if (m_json || toSink) {
        object = "{\"time\":\"" + IsoStamp(now) + "\",\"event\":" + JsonString(event, TextKind::System);
        for (const Field& f : fields) {
            object += ",\"";
            object += f.key;
            object += "\":";
            // Number fields are inserted raw, so their value must already be valid JSON.
            object += f.number ? f.value : JsonString(f.value, f.kind);
        }
        object += "}";
    }
    std::string line;
    if (m_json) {
        line = object + "\n";
    } else {
        if (stamped)
            line = ClockStamp(now) + ' ';
        line.append(humanLine);
        line += '\n';
    }
    Write(m_out, line);
    // The sink is called after the write, whether or not the write failed.
    if (toSink)
        m_sink(event, object);
}

void Output::Error(std::string_view text)
{
    // With the journal, "<3>" and "<5>" are the syslog priorities error and notice.
    Write(m_err, (m_journal ? "<3>error: " : "error: ") + PrintableText(text, TextKind::System) + "\n");
}

void Output::Note(std::string_view text)
{
    Write(m_err, (m_journal ? "<5>tkr740: " : "tkr740: ") + PrintableText(text, TextKind::System) + "\n");
}

} // namespace tkr740::cli
