// SPDX-License-Identifier: MIT
#pragma once
// The reader's end of a pseudo-terminal: the program holds the master and
// also keeps one descriptor of the slave, so the line (and its settings)
// survive the control closing and reopening it, and the master never sees a
// hang-up while the emulator runs.
#include <cstdint>
#include <string>

namespace tkr740::emulator {

class PtyLine {
public:
    PtyLine() = default;
    ~PtyLine() { Close(); }
    PtyLine(const PtyLine&) = delete;
    PtyLine& operator=(const PtyLine&) = delete;

    // A fresh pty, slave raw at 9600. False with a reason on failure.
    bool Open(std::string& szError);
    // Closing the master hangs up every opener of the slave.
    void Close();
    bool IsOpen() const { return m_master >= 0; }

    int Master() const { return m_master; }
    const std::string& Path() const { return m_path; }
    // The rate set on the line by whoever opened it last; 9600 when unknown.
    uint32_t Rate() const;

private:
    int m_master = -1;
    int m_slave = -1;
    std::string m_path;
};

} // namespace tkr740::emulator
