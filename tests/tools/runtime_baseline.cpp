// A module with nothing in it but what this toolchain's C++ runtime brings,
// and the same entry as VELMARK.FLT's: the reliability campaign loads and
// unloads it beside the plug-in, so that what the runtime keeps back at every
// load (its thread library's record of the loading thread, made when the
// runtime registers the module's unwind tables) is told apart from what the
// plug-in itself does.
#include <windows.h>

#include <cstddef>
#include <stdexcept>

#if defined(__GLIBCXX__)
namespace __gnu_cxx {
void __freeres();
}  // namespace __gnu_cxx
#endif

/// Throws for a negative value: the module links the runtime's exceptions, as
/// the plug-in does.
extern "C" __declspec(dllexport) int BaselineCheck(int value)
{
    if (value < 0)
        throw std::invalid_argument("negative");
    return value;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID)
{
#if defined(__GLIBCXX__)
    // As the plug-in does: the runtime's reserve for exceptions goes back.
    if (reason == DLL_PROCESS_DETACH)
        __gnu_cxx::__freeres();
#endif
    return TRUE;
}
