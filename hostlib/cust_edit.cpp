// "CustEdit": the host's one-line edit box, a superclass of the platform's EDIT.
#include "hostlib/control_windows.h"

namespace {

using Class = ControlClass<CustEditWindow>;
WNDPROC gEditProcedure = nullptr;

}  // namespace

bool CustEditWindow::Register(HINSTANCE instance)
{
    if (Class::Registered())
        return true;
    WNDCLASSEXA wc = {};
    wc.cbSize = sizeof wc;
    if (!GetClassInfoExA(nullptr, "EDIT", &wc))
        return false;
    gEditProcedure = wc.lpfnWndProc;
    wc.style |= CS_GLOBALCLASS;
    wc.hInstance = instance;
    wc.lpszClassName = kClassName;
    return Class::Register(wc);
}

CustEditWindow* CustEditWindow::Of(HWND window) { return Class::Of(window); }

LRESULT CustEditWindow::Default(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    return CallWindowProcA(gEditProcedure, window, message, wParam, lParam);
}

LRESULT CustEditWindow::Handle(UINT message, WPARAM wParam, LPARAM lParam)
{
    // The host's boxes are framed whatever their template says: the sunken
    // edge of a platform edit box, unless the template gave a border.
    if (message == WM_NCCREATE && !(GetWindowLongA(window_, GWL_STYLE) & WS_BORDER))
        SetWindowLongA(window_, GWL_EXSTYLE, GetWindowLongA(window_, GWL_EXSTYLE) | WS_EX_CLIENTEDGE);
    if (message == WM_KEYDOWN && (wParam == VK_UP || wParam == VK_DOWN)) {
        SpinnerWindow* spinner = SpinnerWindow::Of(spinner_);
        if (spinner && spinner->LinkedEdit() == window_) {
            spinner->Step(wParam == VK_UP ? 1 : -1);
            return 0;
        }
    }
    return Default(window_, message, wParam, lParam);
}
