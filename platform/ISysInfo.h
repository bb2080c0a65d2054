// SPDX-License-Identifier: MIT
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include <tkr740/Export.h>

namespace tkr740 {

constexpr int32_t DBT_DEVTYP_PORT = 3;

// Device arrival and removal notifications, delivered on the control's thread.
class TKR740_EXPORT ISysInfo {
public:
    using Handler
        = std::function<void(int32_t lDevType, int32_t lDevId, const std::string& szDevName, int32_t lDevData)>;
    virtual ~ISysInfo() = default;

    Handler DeviceArrival;
    Handler DeviceRemoveComplete;
};

} // namespace tkr740
