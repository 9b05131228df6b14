// "SpinnerControl": the host's integer spinner, two arrows stepping by one.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <new>

#include "host/custctrl.h"
#include "hostlib/control_windows.h"
#include "platform/gdi_holders.h"

namespace {

using Class = ControlClass<SpinnerWindow>;

/// Auto-repeat while an arrow is held: the first repeat after kRepeatDelay ms,
/// then one every kRepeatInterval ms.
constexpr UINT_PTR kRepeatTimer = 1;
constexpr UINT kRepeatDelay = 400;
constexpr UINT kRepeatInterval = 60;

/// The decimal number at the start of `text`, as the platform's atoi reads it
/// (leading white space, an optional sign, then digits; none gives 0), except
/// that a number beyond the 32-bit range gives INT_MIN or INT_MAX.
int ReadLeadingInteger(const char* text)
{
    while (std::isspace(static_cast<unsigned char>(*text)))
        ++text;
    const bool negative = *text == '-';
    if (*text == '-' || *text == '+')
        ++text;
    long long magnitude = 0;
    for (; *text >= '0' && *text <= '9'; ++text)
        magnitude = std::min<long long>(magnitude * 10 + (*text - '0'), 1LL << 32);
    const long long value = negative ? -magnitude : magnitude;
    return int(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

/// The whole text of `window`; null when it could not be read (out of memory).
std::unique_ptr<char[]> WindowText(HWND window)
{
    const int length = std::max(GetWindowTextLengthA(window), 0);
    std::unique_ptr<char[]> text(new (std::nothrow) char[size_t(length) + 1]);
    if (text) {
        text[0] = '\0';
        GetWindowTextA(window, text.get(), length + 1);
    }
    return text;
}

}  // namespace

bool SpinnerWindow::Register(HINSTANCE instance) { return Class::Register(OwnControlClass(instance, kClassName)); }

SpinnerWindow* SpinnerWindow::Of(HWND window) { return Class::Of(window); }

bool SpinnerWindow::Detach()
{
    LinkToEdit(nullptr);
    return true;
}

LRESULT SpinnerWindow::Handle(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_PAINT: Paint(); return 0;
    case WM_LBUTTONDOWN: Press(HalfAt(lParam)); return 0;
    case WM_LBUTTONUP:
    case WM_CAPTURECHANGED:
    case WM_CANCELMODE: EndPress(); return 0;
    case WM_TIMER:
        if (wParam == kRepeatTimer) {
            Repeat();
            return 0;
        }
        break;
    case WM_KEYDOWN:
        if (wParam == VK_UP || wParam == VK_DOWN) {
            Step(wParam == VK_UP ? 1 : -1);
            return 0;
        }
        break;
    case WM_GETDLGCODE: return DLGC_WANTARROWS;
    case WM_ENABLE: InvalidateRect(window_, nullptr, TRUE); return 0;
    default: break;
    }
    return DefWindowProcA(window_, message, wParam, lParam);
}

void SpinnerWindow::SetLimits(int minimum, int maximum, bool clampValue)
{
    minimum_ = std::min(minimum, maximum);
    maximum_ = std::max(minimum, maximum);
    if (clampValue && (value_ < minimum_ || value_ > maximum_)) {
        value_ = std::clamp(value_, minimum_, maximum_);
        ShowValueInEdit();
    }
}

void SpinnerWindow::SetValue(int value, bool notify)
{
    value_ = value;
    ShowValueInEdit();
    if (notify)
        NotifyParent();
}

void SpinnerWindow::LinkToEdit(HWND edit)
{
    if (CustEditWindow* old = CustEditWindow::Of(edit_))
        if (old->LinkedSpinner() == window_)
            old->LinkSpinner(nullptr);
    edit_ = edit;
    if (CustEditWindow* box = CustEditWindow::Of(edit_))
        box->LinkSpinner(window_);
}

void SpinnerWindow::Step(int direction)
{
    int start = value_;
    if (edit_ && IsWindow(edit_))
        if (const std::unique_ptr<char[]> text = WindowText(edit_))
            start = ReadLeadingInteger(text.get());
    const long long inside = std::clamp(start, minimum_, maximum_);
    const int next = int(std::clamp<long long>(inside + direction, minimum_, maximum_));
    const bool changed = next != value_;
    value_ = next;
    ShowValueInEdit();
    if (changed)
        NotifyParent();
}

void SpinnerWindow::ShowValueInEdit()
{
    if (!edit_ || !IsWindow(edit_))
        return;
    // Rewritten only when it shows something else, so that the box sends
    // EN_CHANGE only for a change.
    const DecimalText wanted(value_);
    char shown[sizeof wanted.text + 1] = {};
    const bool same = GetWindowTextLengthA(edit_) < int(sizeof shown) &&
                      GetWindowTextA(edit_, shown, int(sizeof shown)) >= 0 && std::strcmp(shown, wanted.text) == 0;
    if (!same)
        SetWindowTextA(edit_, wanted.text);
}

void SpinnerWindow::NotifyParent()
{
    SendMessageA(GetParent(window_), CC_SPINNER_CHANGE, MAKEWPARAM(GetDlgCtrlID(window_), 0),
                 reinterpret_cast<LPARAM>(window_));
}

int SpinnerWindow::HalfAt(LPARAM point) const
{
    RECT client;
    GetClientRect(window_, &client);
    return static_cast<short>(HIWORD(point)) < client.bottom / 2 ? 1 : -1;
}

void SpinnerWindow::Press(int direction)
{
    pressed_ = direction;
    SetCapture(window_);
    InvalidateRect(window_, nullptr, FALSE);
    Step(direction);
    SetTimer(window_, kRepeatTimer, kRepeatDelay, nullptr);
}

void SpinnerWindow::Repeat()
{
    if (!pressed_) {
        KillTimer(window_, kRepeatTimer);
        return;
    }
    POINT cursor;
    GetCursorPos(&cursor);
    ScreenToClient(window_, &cursor);
    if (HalfAt(MAKELPARAM(cursor.x, cursor.y)) == pressed_)
        Step(pressed_);
    SetTimer(window_, kRepeatTimer, kRepeatInterval, nullptr);
}

void SpinnerWindow::EndPress()
{
    if (!pressed_)
        return;
    pressed_ = 0;
    KillTimer(window_, kRepeatTimer);
    if (GetCapture() == window_)
        ReleaseCapture();
    InvalidateRect(window_, nullptr, FALSE);
}

void SpinnerWindow::Paint()
{
    ScopedPaint paint(window_);
    if (!paint.dc())
        return;
    RECT client;
    GetClientRect(window_, &client);
    const UINT inactive = IsWindowEnabled(window_) ? 0 : DFCS_INACTIVE;
    RECT up = client;
    up.bottom = client.bottom / 2;
    RECT down = client;
    down.top = up.bottom;
    DrawFrameControl(paint.dc(), &up, DFC_SCROLL, DFCS_SCROLLUP | inactive | (pressed_ > 0 ? DFCS_PUSHED : 0));
    DrawFrameControl(paint.dc(), &down, DFC_SCROLL, DFCS_SCROLLDOWN | inactive | (pressed_ < 0 ? DFCS_PUSHED : 0));
}
