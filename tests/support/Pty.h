// SPDX-License-Identifier: MIT
#pragma once
// A pseudo-terminal pair: the test holds the master, the component under test
// opens the slave.
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace tkr740::testsupport {

class Pty {
public:
    enum Mode { NonBlocking, Blocking };

    explicit Pty(Mode mode = NonBlocking)
    {
        m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | (mode == NonBlocking ? O_NONBLOCK : 0));
        if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0) {
            CloseMaster();
            throw std::runtime_error("no pseudo-terminal");
        }
        char name[128];
        if (ptsname_r(m_master, name, sizeof name) != 0) {
            CloseMaster();
            throw std::runtime_error("ptsname failed");
        }
        m_slave = name;
    }
    ~Pty() { CloseMaster(); }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    int Master() const { return m_master; }
    const std::string& SlavePath() const { return m_slave; }
    void CloseMaster()
    {
        if (m_master >= 0)
            ::close(m_master);
        m_master = -1;
    }

    // All of s at once, or an exception.
    void Write(const std::string& s) const
    {
        if (::write(m_master, s.data(), s.size()) != static_cast<ssize_t>(s.size()))
            throw std::runtime_error("pty write failed");
    }
    // All of s, waiting for room as long as it takes; false when the line fails.
    bool WriteAll(const std::string& s) const
    {
        std::size_t done = 0;
        while (done < s.size()) {
            const ssize_t n = ::write(m_master, s.data() + done, s.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN) {
                pollfd p{m_master, POLLOUT, 0};
                ::poll(&p, 1, -1);
                continue;
            }
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Whatever the master has received so far (non-blocking master).
    std::string ReadAvailable() const
    {
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(m_master, buf, sizeof buf)) > 0)
            out.append(buf, static_cast<std::size_t>(n));
        return out;
    }

private:
    int m_master = -1;
    std::string m_slave;
};

} // namespace tkr740::testsupport
