// SPDX-License-Identifier: MIT
#pragma once
// A private directory under /tmp, removed with all it holds at the end.
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace tkr740::testsupport {

class TempDir {
public:
    // prefix names the directory, so that one left behind tells whose it was.
    explicit TempDir(const std::string& prefix = "tkr740-test")
    {
        std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
        if (!mkdtemp(tmpl.data()))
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

} // namespace tkr740::testsupport
