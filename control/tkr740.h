// SPDX-License-Identifier: MIT
#pragma once
// Everything a program needs to embed the reader control: the control, the
// platform interfaces it runs on, the serial port's error type, and the
// default platform (Linux and Qt's event loop).
#include <tkr740/CommError.h>
#include <tkr740/DefaultPlatform.h>
#include <tkr740/IPlatform.h>
#include <tkr740/ucTKR740.h>
