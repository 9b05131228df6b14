// Linkage of the host's plug-in libraries.
//
// Everything declared under host/ is implemented by the host application's
// libraries; a plug-in imports it. The stand-in host library defines
// VM_BUILDING_HOST_LIBRARY while it builds itself, so that the same
// declarations export there.
#pragma once

#include <windows.h>

#ifdef VM_BUILDING_HOST_LIBRARY
#define HOSTAPI __declspec(dllexport)
#else
#define HOSTAPI __declspec(dllimport)
#endif
