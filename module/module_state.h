// State of the loaded module, one of each per load.
#pragma once

#include <windows.h>

struct ModuleState {
    HINSTANCE instance;       ///< the module's handle; null before attach and after detach
    int controlsInitialised;  ///< 1 once the custom and common controls are initialised
};

/// Written only by ModuleEntry; read by the dialog openers.
extern ModuleState gModule;

/// The platform's entry protocol for this module; DllMain forwards here.
/// A process attach while a handle is recorded answers FALSE and changes
/// nothing; a detach clears the handle and the flag; thread notifications
/// change nothing. Every other call answers TRUE.
BOOL ModuleEntry(HINSTANCE instance, DWORD reason);
