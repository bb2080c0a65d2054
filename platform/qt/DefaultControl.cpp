// SPDX-License-Identifier: MIT
#include <tkr740/DefaultPlatform.h>
#include <tkr740/ucTKR740.h>

// Here, not with the control, so that programs on other platforms need no Qt.
tkr740::ucTKR740::ucTKR740()
    : ucTKR740(DefaultPlatform())
{
}
