#pragma once
// Temporary directories, pseudo-terminals and a bounded Qt event loop.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace tkr740::testing {

class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/tkr740-platform-test-XXXXXX";
        if (!mkdtemp(tmpl))
            throw std::runtime_error("mkdtemp failed");
        m_path = tmpl;
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return m_path; }
    std::string operator/(const std::string& rel) const { return m_path + "/" + rel; }

private:
    std::string m_path;
};

// A pseudo-terminal pair; the test holds the master, the component opens the slave.
class Pty {
public:
    Pty()
    {
        m_master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0)
            throw std::runtime_error("no pseudo-terminal");
        char name[128];
        if (ptsname_r(m_master, name, sizeof name) != 0)
            throw std::runtime_error("ptsname failed");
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
    void Write(const std::string& s) const
    {
        if (::write(m_master, s.data(), s.size()) != static_cast<ssize_t>(s.size()))
            throw std::runtime_error("pty write failed");
    }
    // Whatever the master has received so far.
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

// Runs the Qt event loop until pred() holds or ms pass; whether it held.
inline bool SpinUntil(const std::function<bool()>& pred, int ms)
{
    QTimer wake; // keeps WaitForMoreEvents from waiting past the bound
    wake.start(10);
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() >= ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

inline void SpinFor(int ms)
{
    SpinUntil([] { return false; }, ms);
}

} // namespace tkr740::testing
