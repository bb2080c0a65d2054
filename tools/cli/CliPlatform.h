// SPDX-License-Identifier: MIT
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "CliArgs.h"
#include "platform/IPlatform.h"

namespace tkr740::cli {

struct CliPlatform {
    std::unique_ptr<IPlatform> platform;
    // Why a port went away while it was open, as the system said it.
    std::function<std::optional<std::string>(int16_t nPort)> lossReason;
};

// The Linux platform on Qt's event loop, with the port list the options ask
// for; notes for people (an ignored port directory) go to onNotice. Needs a
// QCoreApplication.
CliPlatform MakePlatform(const Invocation& inv, std::function<void(const std::string&)> onNotice);

} // namespace tkr740::cli
