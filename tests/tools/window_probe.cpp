// Where a window of the running Wine session is, for tests that drive the batch
// host's dialogs with real input from outside:
//
//   window_probe TITLE [ITEM [ENTRY]]
//
// prints "left top right bottom", in screen pixels (the X display's root
// coordinates), of the visible top-level window titled exactly TITLE, of its
// dialog item ITEM, or of entry ENTRY (from 0) of that item, a list box; and on a
// second line the text of that window, item or entry. Exit status 1 when there
// is no such window, item or entry (yet), 2 on bad use. It only looks: it sends
// no input and changes nothing.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 4) {
        std::fprintf(stderr, "usage: window_probe TITLE [ITEM [ENTRY]]\n");
        return 2;
    }
    HWND window = FindWindowA(nullptr, argv[1]);
    if (!window || !IsWindowVisible(window))
        return 1;
    if (argc >= 3) {
        window = GetDlgItem(window, std::atoi(argv[2]));
        if (!window || !IsWindowVisible(window))
            return 1;
    }
    // Messages with a timeout, and ones that the platform carries between
    // processes: GetWindowText does not ask a control of another process.
    auto ask = [window](UINT message, WPARAM wParam, void* out) {
        DWORD_PTR answer = 0;
        if (!SendMessageTimeoutW(window, message, wParam, reinterpret_cast<LPARAM>(out), SMTO_ABORTIFHUNG, 2000,
                                 &answer))
            return LRESULT(-1);
        return LRESULT(answer);
    };
    RECT box;
    wchar_t text[512] = {0};
    if (argc == 4) {
        const int entry = std::atoi(argv[3]);
        const LRESULT count = ask(LB_GETCOUNT, 0, nullptr);
        const LRESULT length = ask(LB_GETTEXTLEN, WPARAM(entry), nullptr);
        if (entry < 0 || entry >= count || length < 0 || length >= LRESULT(sizeof text / sizeof text[0]) ||
            ask(LB_GETITEMRECT, WPARAM(entry), &box) == LB_ERR || ask(LB_GETTEXT, WPARAM(entry), text) == LB_ERR)
            return 1;
        MapWindowPoints(window, nullptr, reinterpret_cast<POINT*>(&box), 2);
    } else {
        if (!GetWindowRect(window, &box))
            return 1;
        ask(WM_GETTEXT, sizeof text / sizeof text[0], text);
    }
    char utf8[2048] = {0};
    WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, sizeof utf8, nullptr, nullptr);
    std::printf("%ld %ld %ld %ld\n%s\n", box.left, box.top, box.right, box.bottom, utf8);
    return 0;
}
