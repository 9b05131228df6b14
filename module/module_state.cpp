#include "module/module_state.h"

#include <commctrl.h>

#include "host/custctrl.h"

ModuleState gModule = {nullptr, 0};

BOOL ModuleEntry(HINSTANCE instance, DWORD reason)
{
    switch (reason) {
    case DLL_PROCESS_DETACH:
        gModule.instance = nullptr;
        gModule.controlsInitialised = 0;
        return TRUE;
    case DLL_PROCESS_ATTACH:
        if (gModule.instance)
            return FALSE;
        gModule.instance = instance;
        if (!gModule.controlsInitialised) {
            gModule.controlsInitialised = 1;
            InitCustomControls(instance);
            InitCommonControls();
        }
        return TRUE;
    default: return TRUE;
    }
}
