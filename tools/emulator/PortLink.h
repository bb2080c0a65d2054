// SPDX-License-Identifier: MIT
#pragma once
// A COM<n> link in the port directory, which adds the emulator's line to the
// list of serial ports.
#include <string>

namespace tkr740::emulator {

class PortLink {
public:
    PortLink() = default;
    ~PortLink() { Remove(); }
    PortLink(const PortLink&) = delete;
    PortLink& operator=(const PortLink&) = delete;

    // Links dir/COM<n> to target, creating dir (0700) when missing. With
    // nFixed 0 the number is the first from nFirst up (to 255) that no entry
    // of the directory uses; otherwise exactly nFixed, which must be free.
    bool Create(const std::string& dir, int nFixed, int nFirst, const std::string& target, std::string& szError);
    // Removes the link if it still points at our target.
    void Remove();

    bool Linked() const { return !m_path.empty(); }
    const std::string& Path() const { return m_path; }
    int Number() const { return m_number; }

private:
    std::string m_path;
    std::string m_target;
    int m_number = 0;
};

} // namespace tkr740::emulator
