// Custom controls and dialog helpers.
#include "host/custctrl.h"

int InitCustomControls(HINSTANCE) { return 1; }

BOOL CenterWindow(HWND window, HWND parent)
{
    RECT box, area;
    if (!GetWindowRect(window, &box))
        return FALSE;
    if (!parent || !GetWindowRect(parent, &area))
        SystemParametersInfoA(SPI_GETWORKAREA, 0, &area, 0);
    const int w = box.right - box.left;
    const int h = box.bottom - box.top;
    const int x = area.left + ((area.right - area.left) - w) / 2;
    const int y = area.top + ((area.bottom - area.top) - h) / 2;
    return SetWindowPos(window, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}
