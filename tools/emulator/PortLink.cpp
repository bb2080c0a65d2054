// SPDX-License-Identifier: MIT
#include "PortLink.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <set>
#include <unistd.h>

#include "platform/PortName.h"
#include "platform/linux/PortsDir.h"

namespace tkr740::emulator {

namespace {

// An entry for which ComNumber gives 0 is skipped; a directory that cannot be opened gives an
// empty set.
std::set<int> TakenNumbers(const std::string& dir)
{
    std::set<int> taken;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (int n = ComNumber(e->d_name))
                taken.insert(n);
        closedir(d);
    }
    return taken;
}

} // namespace

bool PortLink::Create(const std::string& dir, int nFixed, int nFirst, const std::string& target, std::string& szError)
{
    // Any earlier link is dropped first, so one object holds at most one link.
    Remove();
    if (!linux_platform::EnsurePortsDir(dir)) {
        szError = dir + ": " + std::strerror(errno);
        return false;
    }
    std::set<int> taken = TakenNumbers(dir);
    // A nonzero nFixed makes a range of one number. Otherwise the search goes from nFirst up: with
    // nFirst 10 and 10 and 11 taken, it tries 12.
    int from = nFixed != 0 ? nFixed : nFirst;
    int to = nFixed != 0 ? nFixed : 255;
    for (int n = from; n <= to; ++n) {
        if (taken.count(n) != 0)
            continue;
        std::string path = dir + "/" + ComName(n);
        if (symlink(target.c_str(), path.c_str()) == 0) {
            m_path = path;
            m_target = target;
            m_number = n;
            return true;
        }
        // EEXIST means the name appeared after the listing, so the search moves on to the next
        // number.
        if (errno != EEXIST) {
            szError = path + ": " + std::strerror(errno);
            return false;
        }
    }
    szError = nFixed != 0 ? ComName(nFixed) + " already exists in " + dir
                          : "no free COM number from " + std::to_string(nFirst) + " in " + dir;
    return false;
}

void PortLink::Remove()
{
    if (m_path.empty())
        return;
    char buf[4096];
    ssize_t n = readlink(m_path.c_str(), buf, sizeof buf);
    // The link is unlinked only when its text equals the target exactly, so a link someone has
    // replaced stays.
    if (n >= 0 && static_cast<std::size_t>(n) == m_target.size()
        && m_target.compare(0, m_target.size(), buf, static_cast<std::size_t>(n)) == 0)
        unlink(m_path.c_str());
    // The fields are cleared even when the link was left in place, so Linked() turns false.
    m_path.clear();
    m_target.clear();
    m_number = 0;
}

} // namespace tkr740::emulator
