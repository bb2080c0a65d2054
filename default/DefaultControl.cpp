// SPDX-License-Identifier: MIT
#include <tkr740/DefaultPlatform.h>
#include <tkr740/ucTKR740.h>

// The one place that joins the control to the platform it runs on by
// default; the control itself stays free of every platform, and no platform
// knows the control.
tkr740::ucTKR740::ucTKR740()
    : ucTKR740(DefaultPlatform())
{
}
