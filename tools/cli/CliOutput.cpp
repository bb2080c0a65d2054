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
    const bool ok = std::fwrite(line.data(), 1, line.size(), f) == line.size() && std::fflush(f) == 0;
    if (!ok && f == m_out && !m_failed) {
        m_failed = true;
        m_failedErrno = errno ? errno : EIO;
    }
}

void Output::Emit(std::string_view humanLine, std::string_view event, std::initializer_list<Field> fields, bool stamped)
{
    const auto now = WallClock::now();
    std::string line;
    if (m_json) {
        line = "{\"time\":\"" + IsoStamp(now) + "\",\"event\":" + JsonString(event, TextKind::System);
        for (const Field& f : fields) {
            line += ",\"";
            line += f.key;
            line += "\":";
            line += f.number ? f.value : JsonString(f.value, f.kind);
        }
        line += "}\n";
    } else {
        if (stamped)
            line = ClockStamp(now) + ' ';
        line.append(humanLine);
        line += '\n';
    }
    Write(m_out, line);
}

void Output::Error(std::string_view text)
{
    Write(m_err, "error: " + PrintableText(text, TextKind::System) + "\n");
}

void Output::Note(std::string_view text)
{
    Write(m_err, "tkr740: " + PrintableText(text, TextKind::System) + "\n");
}

} // namespace tkr740::cli
