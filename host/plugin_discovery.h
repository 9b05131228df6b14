// The host's discovery protocol: the four functions a plug-in module exports by
// their undecorated names, as the host finds them with GetProcAddress.
//
//   LibDescription()    the module's description
//   LibNumberClasses()  how many classes it offers
//   LibClassDesc(i)     the descriptor of class i (0 .. count-1), null otherwise
//   LibVersion()        the plug-in interface version it was built for (VERSION_3DSMAX)
#pragma once

#include "host/hostapi.h"

class ClassDesc;

typedef const char* (*LibDescriptionFn)();
typedef int (*LibNumberClassesFn)();
typedef ClassDesc* (*LibClassDescFn)(int);
typedef ULONG (*LibVersionFn)();
