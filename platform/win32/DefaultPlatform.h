// SPDX-License-Identifier: MIT
#pragma once
#include <tkr740/Export.h>
#include <tkr740/IPlatform.h>

namespace tkr740 {

// The Win32 platform of the thread that first asks for it, created on first
// use; everything it delivers arrives through that thread's message loop.
TKR740_EXPORT IPlatform& DefaultPlatform();

} // namespace tkr740
