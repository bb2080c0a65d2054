// SPDX-License-Identifier: MIT
#include "frmMain.h"

#include <tkr740/DefaultPlatform.h>

namespace tkr740 {

// Kept apart so that hosts on another platform never pull in the Linux one.
frmMain::frmMain(QWidget* parent)
    : frmMain(DefaultPlatform(), parent)
{
}

} // namespace tkr740
