// SPDX-License-Identifier: MIT
#pragma once
#include <tkr740/Export.h>
#include <tkr740/IPlatform.h>

namespace tkr740 {

// The Linux platform on the running Qt event loop, created on first use.
// The program creates its QCoreApplication first, on the thread that runs the
// control.
TKR740_EXPORT IPlatform& DefaultPlatform();

} // namespace tkr740
