// SPDX-License-Identifier: MIT
#include "Spool.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/linux/SysCalls.h"

namespace tkr740::cli {
namespace {

constexpr const char* kSuffix = ".json";
constexpr const char* kSeqFile = "next-seq";

// errno is read at call time, so this must come straight after the failing call.
std::string Errno(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

bool WriteAll(int fd, const std::string& data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        // Short writes go round again from where they stopped; a return of 0 counts as failure so
        // the loop cannot spin.
        const ssize_t n = linux_platform::RetryOnEintr([&] { return ::write(fd, data.data() + done, data.size() - done); });
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Written under a temporary name and renamed, so that a crash leaves either
// the whole file or none.
bool WriteFileAtomically(const std::string& path, const std::string& data)
{
    // The temporary name ends in .tmp, which Open deletes as the trace of an interrupted write.
    const std::string tmp = path + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool ok = WriteAll(fd, data);
    // errno is saved before close can change it.
    const int saved = errno;
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        // When the write failed, its errno is put back so that Errno reports the write and not
        // what close or unlink left.
        errno = ok ? errno : saved;
        return false;
    }
    return true;
}

bool ReadFile(const std::string& path, std::string& out)
{
    // O_NOFOLLOW refuses a file that is a symbolic link.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    out.clear();
    char buf[4096];
    for (;;) {
        const ssize_t n = linux_platform::RetryOnEintr([&] { return ::read(fd, buf, sizeof buf); });
        if (n <= 0) {
            ::close(fd);
            // A return of 0 is end of file and means success; a read error gives false.
            return n == 0;
        }
        out.append(buf, static_cast<std::size_t>(n));
        // The cap is 1 << 20 = 1048576 bytes.
        if (out.size() > 1 << 20) { // not one of ours
            ::close(fd);
            return false;
        }
    }
}

bool ParseSeq(std::string_view text, uint64_t& seq)
{
    // The whole text must be digits and the value nonzero, since numbers start at 1. Leading zeros
    // parse, so the stem "00000000000000000012" gives 12.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seq);
    return ec == std::errc() && end == text.data() + text.size() && seq > 0;
}

} // namespace

// A limit of 0 becomes 1, so Push always keeps at least the new event.
Spool::Spool(std::size_t limit, std::string dir)
    : m_limit(limit == 0 ? 1 : limit)
    , m_dir(std::move(dir))
{
}

Spool::~Spool()
{
    if (m_lockFd >= 0) {
        // next-seq is written only when nothing is left; otherwise Open takes the next number from
        // the highest file still on disk.
        if (m_events.empty())
            SaveNextSeq();
        ::close(m_lockFd);
    }
}

std::string Spool::FilePath(uint64_t seq) const
{
    char name[32];
    // Zero-padded to 20 digits, the width of the largest uint64_t, so the names sort in number
    // order: 42 gives 00000000000000000042.json.
    std::snprintf(name, sizeof name, "%020llu", static_cast<unsigned long long>(seq));
    return m_dir + "/" + name + kSuffix;
}

std::string Spool::Open()
{
    // With no directory m_lockFd stays -1, which turns off every disk step below.
    if (m_dir.empty())
        return {};
    std::error_code ec;
    std::filesystem::create_directories(m_dir, ec);
    if (ec)
        return "--spool " + m_dir + ": " + ec.message();
    struct stat st { };
    if (::stat(m_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return "--spool " + m_dir + ": not a directory";
    m_lockFd = ::open((m_dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_lockFd < 0)
        return Errno("--spool " + m_dir);
    // LOCK_NB makes a second process fail at once instead of waiting; the lock lasts until the
    // destructor closes the descriptor.
    if (::flock(m_lockFd, LOCK_EX | LOCK_NB) != 0) {
        ::close(m_lockFd);
        m_lockFd = -1;
        return "--spool " + m_dir + ": in use by another tkr740";
    }

    std::string text;
    uint64_t saved = 0;
    if (ReadFile(m_dir + "/" + kSeqFile, text)) {
        // The trailing newline that SaveNextSeq writes is stripped before parsing.
        while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
            text.pop_back();
        if (!ParseSeq(text, saved))
            saved = 0;
    }
    // A missing or bad next-seq file starts the count at 1, which the files found below may then
    // raise.
    m_nextSeq = saved > 0 ? saved : 1;

    std::vector<uint64_t> found;
    for (const auto& entry : std::filesystem::directory_iterator(m_dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with(".tmp")) {
            std::filesystem::remove(entry.path(), ec); // an interrupted write
            continue;
        }
        uint64_t seq = 0;
        // 5 is the length of ".json". Names whose stem is not a valid number, such as lock or
        // next-seq, are skipped.
        if (name.ends_with(kSuffix) && ParseSeq(std::string_view(name).substr(0, name.size() - 5), seq))
            found.push_back(seq);
    }
    if (ec)
        return "--spool " + m_dir + ": " + ec.message();
    for (uint64_t seq : found) {
        // An empty or unreadable event file is deleted, but its number still raises m_nextSeq so
        // it is never given out again.
        if (ReadFile(FilePath(seq), text) && !text.empty())
            m_events.emplace(seq, text);
        else
            ::unlink(FilePath(seq).c_str());
        m_nextSeq = std::max(m_nextSeq, seq + 1);
    }
    // The map is ordered by number, so begin() is the oldest; this trims down to a limit smaller
    // than the earlier run's.
    while (m_events.size() > m_limit)
        Remove(m_events.begin()->first);
    return {};
}

std::size_t Spool::Push(std::string payload, std::string& writeError, bool overLimit)
{
    std::size_t dropped = 0;
    // With limit 3 and 3 events, a plain push drops one and ends with 3, while overLimit drops
    // none and ends with 4. A later overLimit push at 4 drops one, then adds, so the count stays
    // at 4.
    while (!m_events.empty() && m_events.size() >= m_limit + (overLimit ? 1 : 0)) {
        Remove(m_events.begin()->first);
        ++dropped;
    }
    // The number is used up even if the disk write fails, so in-memory numbering keeps rising.
    const uint64_t seq = m_nextSeq++;
    // writeError is only assigned on failure; otherwise it keeps what the caller passed in.
    if (m_lockFd >= 0 && !WriteFileAtomically(FilePath(seq), payload))
        writeError = Errno("--spool " + m_dir);
    m_events.emplace(seq, std::move(payload));
    return dropped;
}

void Spool::Ack(uint64_t seq)
{
    // An unknown or already acknowledged number is ignored, so duplicate acknowledgements do no
    // harm.
    if (m_events.count(seq) == 0)
        return;
    Remove(seq);
    // The numbers go on rising after a restart even when nothing is left.
    if (m_events.empty())
        SaveNextSeq();
}

void Spool::Remove(uint64_t seq)
{
    m_events.erase(seq);
    if (m_lockFd >= 0)
        ::unlink(FilePath(seq).c_str());
}

void Spool::SaveNextSeq()
{
    // A failed write is ignored here.
    if (m_lockFd >= 0)
        WriteFileAtomically(m_dir + "/" + kSeqFile, std::to_string(m_nextSeq) + "\n");
}

} // namespace tkr740::cli
