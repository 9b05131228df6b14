// "ColorSwatch": the host's colour well and its colour chooser.
#include <windows.h>
#include <commdlg.h>

#include <cstring>
#include <new>
#include <utility>

#include "host/custctrl.h"
#include "hostlib/control_windows.h"
#include "platform/gdi_holders.h"

namespace {

using Class = ControlClass<ColorSwatchWindow>;
constexpr COLORREF kPackedRgbBits = 0x00FFFFFF;

/// The chooser's sixteen custom colours, shared by every swatch of the process.
COLORREF gCustomColors[16] = {0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF,
                              0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF};

/// Titles the chooser: CHOOSECOLORA has no title field. lCustData is the
/// zero-terminated title, or an empty string to keep the chooser's own.
UINT_PTR CALLBACK ChooserHook(HWND chooser, UINT message, WPARAM, LPARAM lParam)
{
    if (message == WM_INITDIALOG) {
        const auto* request = reinterpret_cast<const CHOOSECOLORA*>(lParam);
        const auto* title = reinterpret_cast<const char*>(request->lCustData);
        if (title && *title)
            SetWindowTextA(chooser, title);
        return TRUE;
    }
    return FALSE;
}

}  // namespace

bool ColorSwatchWindow::Register(HINSTANCE instance) { return Class::Register(OwnControlClass(instance, kClassName)); }

ColorSwatchWindow* ColorSwatchWindow::Of(HWND window) { return Class::Of(window); }

bool ColorSwatchWindow::Detach()
{
    // An open chooser still runs inside this swatch's Choose(), which frees
    // the state when the chooser returns.
    if (choosing_) {
        orphaned_ = true;
        return false;
    }
    return true;
}

LRESULT ColorSwatchWindow::Handle(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_PAINT: Paint(); return 0;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
    case WM_ENABLE: InvalidateRect(window_, nullptr, FALSE); return 0;
    case WM_LBUTTONDOWN:
        if (GetFocus() != window_)
            SetFocus(window_);
        pressed_ = true;
        SetCapture(window_);
        return 0;
    case WM_LBUTTONUP: {
        const bool wasPressed = pressed_;
        pressed_ = false;
        if (GetCapture() == window_)
            ReleaseCapture();
        RECT client;
        GetClientRect(window_, &client);
        const POINT at = {static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
        if (wasPressed && PtInRect(&client, at))
            Choose();
        return 0;
    }
    case WM_CAPTURECHANGED: pressed_ = false; return 0;
    case WM_KEYDOWN:
        // Bit 30 is set for the auto-repeats of a held key.
        if (wParam == VK_SPACE && !(lParam & (1L << 30))) {
            Choose();
            return 0;
        }
        break;
    default: break;
    }
    return DefWindowProcA(window_, message, wParam, lParam);
}

COLORREF ColorSwatchWindow::SetColor(COLORREF color, bool notify)
{
    const COLORREF old = color_;
    color_ = color & kPackedRgbBits;
    InvalidateRect(window_, nullptr, FALSE);
    if (notify)
        SendMessageA(GetParent(window_), CC_COLOR_CHANGE, MAKEWPARAM(GetDlgCtrlID(window_), 0),
                     reinterpret_cast<LPARAM>(window_));
    return old;
}

bool ColorSwatchWindow::SetTitle(const char* title)
{
    if (!title || !*title) {
        title_.reset();
        return true;
    }
    const size_t size = std::strlen(title) + 1;
    std::unique_ptr<char[]> copy(new (std::nothrow) char[size]);
    if (!copy)
        return false;
    std::memcpy(copy.get(), title, size);
    title_ = std::move(copy);
    return true;
}

void ColorSwatchWindow::Choose()
{
    if (choosing_)
        return;
    char title[256] = {};
    if (title_)
        lstrcpynA(title, title_.get(), int(sizeof title));
    else
        GetWindowTextA(window_, title, int(sizeof title));

    CHOOSECOLORA request = {};
    request.lStructSize = sizeof request;
    request.hwndOwner = GetAncestor(window_, GA_ROOT);
    request.rgbResult = color_;
    request.lpCustColors = gCustomColors;
    request.Flags = CC_RGBINIT | CC_ENABLEHOOK;
    request.lCustData = reinterpret_cast<LPARAM>(title);
    request.lpfnHook = ChooserHook;

    choosing_ = true;
    const BOOL chosen = ChooseColorA(&request);
    choosing_ = false;
    if (orphaned_) {
        delete this;
        return;
    }
    if (chosen && (request.rgbResult & kPackedRgbBits) != color_)
        SetColor(request.rgbResult, true);
}

void ColorSwatchWindow::Paint()
{
    ScopedPaint paint(window_);
    if (!paint.dc())
        return;
    RECT area;
    GetClientRect(window_, &area);
    DrawEdge(paint.dc(), &area, EDGE_SUNKEN, BF_RECT | BF_ADJUST);
    // A ring of the face colour inside the frame carries the focus cue; the
    // colour fills what is inside the ring.
    FillRect(paint.dc(), &area, GetSysColorBrush(COLOR_BTNFACE));
    if (GetFocus() == window_)
        DrawFocusRect(paint.dc(), &area);
    InflateRect(&area, -2, -2);
    const ScopedBrush brush(color_);
    if (brush.get())
        FillRect(paint.dc(), &area, brush.get());
}
