// "CustEdit": the host's one-line edit box, a superclass of the platform's EDIT.
#include <new>

#include "hostlib/control_windows.h"

namespace {

ControlClass<CustEditWindow> gClass;
WNDPROC gEditProcedure = nullptr;

}  // namespace

bool CustEditWindow::Register(HINSTANCE instance)
{
    if (gClass.Registered())
        return true;
    WNDCLASSEXA wc = {};
    wc.cbSize = sizeof wc;
    if (!GetClassInfoExA(nullptr, "EDIT", &wc))
        return false;
    gEditProcedure = wc.lpfnWndProc;
    wc.style |= CS_GLOBALCLASS;
    wc.lpfnWndProc = Procedure;
    wc.hInstance = instance;
    wc.lpszClassName = kClassName;
    return gClass.Register(wc);
}

CustEditWindow* CustEditWindow::Of(HWND window) { return gClass.Of(window); }

LRESULT CALLBACK CustEditWindow::Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_NCCREATE) {
        auto* state = new (std::nothrow) CustEditWindow(window);
        if (!state)
            return FALSE;
        gClass.Store(window, state);
        // The host's boxes are framed whatever their template says: the sunken
        // edge of a platform edit box, unless the template gave a border.
        if (!(GetWindowLongA(window, GWL_STYLE) & WS_BORDER))
            SetWindowLongA(window, GWL_EXSTYLE, GetWindowLongA(window, GWL_EXSTYLE) | WS_EX_CLIENTEDGE);
        const LRESULT created = CallWindowProcA(gEditProcedure, window, message, wParam, lParam);
        if (!created) {
            gClass.Store(window, nullptr);
            delete state;
        }
        return created;
    }
    auto* state = gClass.Stored(window);
    if (message == WM_NCDESTROY) {
        gClass.Store(window, nullptr);
        delete state;
        return CallWindowProcA(gEditProcedure, window, message, wParam, lParam);
    }
    if (!state)
        return CallWindowProcA(gEditProcedure, window, message, wParam, lParam);
    return state->Handle(message, wParam, lParam);
}

LRESULT CustEditWindow::Handle(UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_KEYDOWN && (wParam == VK_UP || wParam == VK_DOWN)) {
        SpinnerWindow* spinner = SpinnerWindow::Of(spinner_);
        if (spinner && spinner->LinkedEdit() == window_) {
            spinner->Step(wParam == VK_UP ? 1 : -1);
            return 0;
        }
    }
    return CallWindowProcA(gEditProcedure, window_, message, wParam, lParam);
}
