#include "module/plugin_exports.h"

#include <cstddef>  // the C++ runtime's configuration, __GLIBCXX__ among it

#include "module/class_registry.h"
#include "module/module_state.h"

#if defined(__GLIBCXX__)
namespace __gnu_cxx {
// The C++ runtime's own hook that frees its reserve for exceptions thrown
// when the heap is exhausted (the hook memory checkers call at exit).
void __freeres();
}  // namespace __gnu_cxx
#endif

extern "C" {

const char* LibDescription() { return kLibraryRecord.libDescription; }
int LibNumberClasses() { return kLibraryRecord.classCount; }
ClassDesc* LibClassDesc(int i) { return ClassDescriptorAt(i); }
ULONG LibVersion() { return kLibraryRecord.libVersion; }

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    const BOOL answer = ModuleEntry(instance, reason);
#if defined(__GLIBCXX__)
    // The runtime linked into the module allocates that reserve (some 19 KiB)
    // at every load and never frees it: each unload by the host would leave
    // it behind.
    if (reason == DLL_PROCESS_DETACH)
        __gnu_cxx::__freeres();
#endif
    return answer;
}
}
