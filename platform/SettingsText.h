// SPDX-License-Identifier: MIT
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tkr740 {

// A serial settings text "rate,parity,data,stop", e.g. "9600,N,8,1".
struct LineSettings {
    uint32_t lBaud = 9600;
    char cParity = 'N'; // N, E, O, M or S
    int nDataBits = 8; // 5..8
    int nStopHalves = 2; // stop bits times two: 2, 3 (1.5) or 4
};

// Parses a settings text; nullopt when it is not one the port can use.
std::optional<LineSettings> ParseSettings(std::string_view szSettings);

} // namespace tkr740
