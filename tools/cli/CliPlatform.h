#pragma once
#include <memory>

#include "CliArgs.h"
#include "platform/IPlatform.h"

namespace tkr740::cli {

// The Linux platform on Qt's event loop, with the port list the options ask for.
// Needs a QCoreApplication.
std::unique_ptr<IPlatform> MakePlatform(const Invocation& inv);

} // namespace tkr740::cli
