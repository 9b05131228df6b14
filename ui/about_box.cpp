// The About box: template 101, modal over the host's window.
#include "filter/text_overlay_filter.h"
#include "host/custctrl.h"
#include "module/module_state.h"
#include "ui/resource_ids.h"

namespace {

INT_PTR CALLBACK AboutDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM)
{
    switch (message) {
    case WM_INITDIALOG:
        CenterWindow(dialog, GetParent(dialog));
        SetCursor(LoadCursorA(nullptr, IDC_ARROW));
        return TRUE;
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case IDOK: EndDialog(dialog, 1); break;
        case IDCANCEL: EndDialog(dialog, 0); break;
        default: break;
        }
        return TRUE;
    default: return FALSE;
    }
}

}  // namespace

int TextOverlayFilter::ShowAboutBox(HWND parent)
{
    return int(DialogBoxParamA(gModule.instance, MAKEINTRESOURCEA(IDD_VM_ABOUT), parent, AboutDlgProc,
                               reinterpret_cast<LPARAM>(this)));
}
