#include "module/plugin_exports.h"

#include "module/class_registry.h"
#include "module/module_state.h"

extern "C" {

const char* LibDescription() { return kLibraryRecord.libDescription; }
int LibNumberClasses() { return kLibraryRecord.classCount; }
ClassDesc* LibClassDesc(int i) { return ClassDescriptorAt(i); }
ULONG LibVersion() { return kLibraryRecord.libVersion; }

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    return ModuleEntry(instance, reason);
}
}
