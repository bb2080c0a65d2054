// SPDX-License-Identifier: MIT
#include "PortsDir.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace tkr740::linux_platform {

std::string DefaultPortsDir()
{
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    // An empty XDG_RUNTIME_DIR counts as unset, so the directory falls back to the per-user path
    // under /tmp.
    if (xdg && *xdg)
        return std::string(xdg) + "/tkr740/ports";
    return "/tmp/tkr740-" + std::to_string(getuid()) + "/ports";
}

bool EnsurePortsDir(const std::string& dir)
{
    if (dir.empty()) {
        errno = ENOENT;
        return false;
    }
    // Each prefix that ends before a slash is created in turn, and then the whole path; pos starts
    // at 1 so a leading slash never yields an empty prefix. For "/a/b" the prefixes are "/a", then
    // "/a/b".
    for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos != dir.size() && dir[pos] != '/')
            continue;
        std::string part = dir.substr(0, pos);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    // An existing part of any kind is accepted by the loop; only this final stat checks that dir
    // really is a directory.
    struct stat st { };
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace tkr740::linux_platform
