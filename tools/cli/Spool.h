// SPDX-License-Identifier: MIT
#pragma once
// The events waiting for the broker's acknowledgement, oldest first, bounded;
// with a directory they are also kept on disk, one file each, so that a
// restart of the tool loses none.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace tkr740::cli {

class Spool {
public:
    // dir empty: memory only.
    Spool(std::size_t limit, std::string dir);
    ~Spool();
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;

    // Creates and locks the directory and takes up what an earlier run left
    // there. Returns an error text, empty when fine.
    std::string Open();

    // The number the next event gets: one above every number given out so far
    // (across runs, with a directory).
    uint64_t NextSeq() const { return m_nextSeq; }

    // Appends the event numbered NextSeq(), dropping the oldest ones when full;
    // returns how many were dropped. overLimit lets one event in above the limit.
    // A failed write to disk is reported in writeError (the event stays in memory).
    std::size_t Push(std::string payload, std::string& writeError, bool overLimit = false);

    // The broker took this event.
    void Ack(uint64_t seq);

    const std::map<uint64_t, std::string>& Events() const { return m_events; }
    std::size_t Size() const { return m_events.size(); }

private:
    std::string FilePath(uint64_t seq) const;
    void Remove(uint64_t seq);
    void SaveNextSeq();

    std::size_t m_limit;
    std::string m_dir;
    int m_lockFd = -1;
    uint64_t m_nextSeq = 1;
    std::map<uint64_t, std::string> m_events;
};

} // namespace tkr740::cli
