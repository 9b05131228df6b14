// Linked into test programs that activate windows (dialogs, choosers, message
// boxes): before main() the program's first thread moves onto a desktop of its
// own. ctest runs test programs side by side on one Wine desktop, where any of
// them can take the activation, and with it the keyboard focus, from another;
// on a private desktop focus and activation are the program's alone.
#include <windows.h>

#include <cstdio>

namespace {

struct PrivateDesktop {
    PrivateDesktop()
    {
        char name[64];
        wsprintfA(name, "vellumark-test-%lu", GetCurrentProcessId());
        desktop = CreateDesktopA(name, nullptr, nullptr, 0, GENERIC_ALL, nullptr);
        if (!desktop || !SetThreadDesktop(desktop))
            std::fprintf(stderr, "warning: no private desktop (error %lu); focus may be shared\n", GetLastError());
    }
    HDESK desktop = nullptr;
};

// Kept for the life of the program: the thread's windows live on it.
const PrivateDesktop gPrivateDesktop;

}  // namespace
