// SPDX-License-Identifier: MIT
#pragma once
// Figures of a process as the kernel keeps them: CPU time, open descriptors,
// /proc/<pid>/status fields, and where the running program lives.
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace tkr740::testsupport {

// User + system CPU seconds of this process (or its waited-for children).
inline double CpuSeconds(int who = RUSAGE_SELF)
{
    rusage ru{};
    getrusage(who, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec)
        + static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// User + system CPU seconds of another process, from /proc/<pid>/stat; -1 when unknown.
inline double ProcessCpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = all.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::vector<std::string> f;
    std::string cur;
    for (char c : all.substr(close + 2)) {
        if (c == ' ') {
            f.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    // Fields from "state" on: utime is the 12th, stime the 13th (0-based 11, 12).
    if (f.size() < 13)
        return -1;
    return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A value in kB (or a count) from /proc/<pid>/status, -1 when absent.
inline long StatusField(const std::string& pid, const std::string& key)
{
    std::ifstream in("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, key.size() + 1, key + ":") == 0)
            return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    return -1;
}

// Open descriptors of a process ("self": this one, without the listing's own).
inline int OpenFds(const std::string& pid = "self")
{
    int n = 0;
    if (DIR* d = opendir(("/proc/" + pid + "/fd").c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                ++n;
        closedir(d);
    }
    return pid == "self" ? n - 1 : n;
}

// The directory of this program, to find its sibling programs in the build.
inline std::string SelfDir()
{
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return ".";
    std::string p(buf, static_cast<std::size_t>(n));
    return p.substr(0, p.rfind('/'));
}

} // namespace tkr740::testsupport
