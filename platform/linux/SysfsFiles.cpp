// SPDX-License-Identifier: MIT
#include "SysfsFiles.h"
#include "SysCalls.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tkr740::linux_platform {

std::string ReadAttr(const std::string& path)
{
    // O_NONBLOCK keeps a FIFO from blocking the open, and O_NOCTTY stops a tty from becoming the
    // controlling terminal.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return {};
    struct stat st { };
    std::string s;
    // Only a regular file is read, with a single read of at most 256 bytes, so longer content is
    // cut there.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        char buf[256];
        const ssize_t n = RetryOnEintr([&] { return ::read(fd, buf, sizeof buf); });
        if (n > 0)
            s.assign(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // On any failure s is still empty, so the result is empty.
    return OneLine(s);
}

std::string OneLine(std::string_view s)
{
    auto nl = s.find('\n');
    if (nl != std::string_view::npos)
        s = s.substr(0, nl);
    std::string out;
    // Bytes below 0x20 and DEL are dropped, while bytes of 0x80 and above (such as UTF-8) are
    // kept.
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f)
            out += c;
    // Only spaces are trimmed, because tabs and other controls are already gone. Example: " ab\tc
    // \nx" gives "abc".
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    while (!out.empty() && out.front() == ' ')
        out.erase(out.begin());
    return out;
}

std::vector<std::string> ListDir(const std::string& dir)
{
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return names;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..")
            names.push_back(std::move(n));
    }
    ::closedir(d);
    // Sorted so that callers see the same order whatever order readdir returns.
    std::sort(names.begin(), names.end());
    return names;
}

std::string RealPath(const std::string& path)
{
    // With a null buffer realpath allocates the result, which is copied and then freed.
    char* r = ::realpath(path.c_str(), nullptr);
    if (!r)
        return {};
    std::string s(r);
    std::free(r);
    return s;
}

bool Exists(const std::string& path)
{
    struct stat st { };
    // lstat does not follow a final link, so a dangling link still counts as present.
    return ::lstat(path.c_str(), &st) == 0;
}

} // namespace tkr740::linux_platform
