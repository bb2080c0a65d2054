// SPDX-License-Identifier: MIT
#pragma once
// Where the tool's lines go: results and events on standard output (plain or
// JSON Lines), diagnostics on standard error.
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "CliText.h"

namespace tkr740::cli {

struct Field {
    const char* key;
    std::string value;
    TextKind kind = TextKind::Reader;
    bool number = false; // written bare in JSON
};

class Output {
public:
    Output(bool json, std::FILE* out = stdout, std::FILE* err = stderr);

    // One result or event. humanLine is already printable text (see PrintableText);
    // stamped puts the clock time before it.
    void Emit(
        std::string_view humanLine, std::string_view event, std::initializer_list<Field> fields, bool stamped = false);
    // "error: TEXT" on standard error.
    void Error(std::string_view text);
    // A note for people on standard error ("tkr740: ...").
    void Note(std::string_view text);

    // Takes every stamped event (the watch's) as its JSON object, whatever the output mode.
    using EventSink = std::function<void(std::string_view event, const std::string& json)>;
    void SetEventSink(EventSink sink) { m_sink = std::move(sink); }
    // Standard error is the journal: lines carry its priority prefix.
    void SetJournalPrefixes(bool on) { m_journal = on; }

    bool Json() const { return m_json; }
    // A write to standard output failed (closed pipe, full disk).
    bool Failed() const { return m_failed; }
    // Why it failed (errno).
    int FailureErrno() const { return m_failedErrno; }

private:
    void Write(std::FILE* f, const std::string& line);

    bool m_json;
    bool m_journal = false;
    EventSink m_sink;
    std::FILE* m_out;
    std::FILE* m_err;
    bool m_failed = false;
    int m_failedErrno = 0;
};

} // namespace tkr740::cli
