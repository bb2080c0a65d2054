// SPDX-License-Identifier: MIT
#include "Journal.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace tkr740::cli {

bool StderrIsJournal()
{
    const char* env = std::getenv("JOURNAL_STREAM");
    if (!env)
        return false;
    // The value must be exactly two decimal numbers split at its first colon, such as "8:12345"; a
    // missing part, trailing text or a number too big for the type gives false.
    const char* end = env + std::strlen(env);
    const char* colon = std::strchr(env, ':');
    if (!colon)
        return false;
    unsigned long long dev = 0, ino = 0;
    auto a = std::from_chars(env, colon, dev);
    auto b = std::from_chars(colon + 1, end, ino);
    if (a.ec != std::errc() || a.ptr != colon || b.ec != std::errc() || b.ptr != end)
        return false;
    struct stat st { };
    // Descriptor 2 must be that very file, so an inherited variable does not count once standard
    // error goes elsewhere.
    if (fstat(2, &st) != 0)
        return false;
    return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

} // namespace tkr740::cli
