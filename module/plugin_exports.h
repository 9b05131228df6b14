// The four functions by which the host discovers the module; exported by their
// undecorated names.
#pragma once

#include <windows.h>

#include "host/plugin_discovery.h"

class ClassDesc;

extern "C" {
/// The module's description, "Vellumark, " and the copyright notice.
const char* LibDescription();
/// The number of classes the module offers: 1.
int LibNumberClasses();
/// The descriptor of class i, the same object on every call; null for i outside 0..count-1.
ClassDesc* LibClassDesc(int i);
/// The host plug-in interface version the module is built for, 0x07D00500.
ULONG LibVersion();
}
