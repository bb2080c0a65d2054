// SPDX-License-Identifier: MIT
#pragma once
// The device-notification objects a platform has handed out, and the
// delivery of one port change to each of them. Shared by the platforms that
// hear of changes from the system.
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ISysInfo.h"

namespace tkr740 {

class SysInfoHub {
public:
    // A new object, told of every change until it is destroyed. The hub must
    // outlive it.
    std::unique_ptr<ISysInfo> Create() { return std::make_unique<Member>(*this); }

    bool Empty() const { return m_members.empty(); }

    // Runs each live object's handler through guard. A handler may create or
    // destroy objects: those alive now get the change if they are still alive
    // when their turn comes.
    void Deliver(
        bool bArrival, const std::string& szName, const std::function<void(const std::function<void()>&)>& guard)
    {
        const std::vector<ISysInfo*> targets = m_members;
        for (ISysInfo* info : targets) {
            if (std::find(m_members.begin(), m_members.end(), info) == m_members.end())
                continue;
            ISysInfo::Handler handler = bArrival ? info->DeviceArrival : info->DeviceRemoveComplete;
            if (handler)
                guard([&] { handler(DBT_DEVTYP_PORT, 0, szName, 0); });
        }
    }

private:
    class Member final : public ISysInfo {
    public:
        explicit Member(SysInfoHub& hub)
            : m_hub(hub)
        {
            m_hub.m_members.push_back(this);
        }
        ~Member() override
        {
            auto& v = m_hub.m_members;
            v.erase(std::remove(v.begin(), v.end(), this), v.end());
        }
        Member(const Member&) = delete;
        Member& operator=(const Member&) = delete;

    private:
        SysInfoHub& m_hub;
    };

    std::vector<ISysInfo*> m_members;
};

} // namespace tkr740
