// Where a window of the running Wine session is, for tests that drive the batch
// host's dialogs with real input from outside:
//
//   window_probe TITLE [ITEM]
//
// prints "left top right bottom", in screen pixels (the X display's root
// coordinates), of the visible top-level window titled exactly TITLE, or of its
// dialog item ITEM, and the text of that window or item on a second line. Exit
// status 1 when there is no such window or item (yet), 2 on bad use. It only
// looks: it sends no input and changes nothing.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: window_probe TITLE [ITEM]\n");
        return 2;
    }
    HWND window = FindWindowA(nullptr, argv[1]);
    if (!window || !IsWindowVisible(window))
        return 1;
    if (argc == 3) {
        window = GetDlgItem(window, std::atoi(argv[2]));
        if (!window || !IsWindowVisible(window))
            return 1;
    }
    RECT box;
    if (!GetWindowRect(window, &box))
        return 1;
    // WM_GETTEXT, since GetWindowText does not ask a control of another process.
    char text[512] = {0};
    DWORD_PTR copied = 0;
    SendMessageTimeoutA(window, WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text), SMTO_ABORTIFHUNG, 2000,
                        &copied);
    std::printf("%ld %ld %ld %ld\n%s\n", box.left, box.top, box.right, box.bottom, text);
    return 0;
}
