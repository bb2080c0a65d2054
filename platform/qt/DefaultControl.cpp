#include "control/link/ucTKR740.h"
#include "platform/IPlatform.h"

// Here, not with the control, so that programs on other platforms need no Qt.
tkr740::ucTKR740::ucTKR740()
    : ucTKR740(DefaultPlatform())
{
}
