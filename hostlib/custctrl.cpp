// Custom controls and dialog helpers: the interfaces of host/custctrl.h as
// handles on the control windows of control_windows.h.
#include "host/custctrl.h"

#include <new>

#include "hostlib/control_windows.h"
#include "hostlib/hostlib.h"

extern "C" IMAGE_DOS_HEADER __ImageBase;

HINSTANCE HostModuleInstance() { return reinterpret_cast<HINSTANCE>(&__ImageBase); }

namespace {

BOOL gAcceleratorsEnabled = TRUE;

enum class HandleKind { kCustEdit, kSpinner, kColorSwatch };

/// Every handle given out and not yet released is on one list, so that a
/// release of anything else (a second time, or through the wrong function) does
/// nothing. The list is intrusive: giving a handle out allocates only the handle.
struct HandleLink {
    HandleLink* previous = nullptr;
    HandleLink* next = nullptr;
    HandleKind kind;
    const void* given;  ///< the interface pointer handed out
};

HandleLink gLiveHandles = {&gLiveHandles, &gLiveHandles, HandleKind::kCustEdit, nullptr};
int gLiveHandleCount = 0;

void Link(HandleLink* link)
{
    link->previous = gLiveHandles.previous;
    link->next = &gLiveHandles;
    gLiveHandles.previous->next = link;
    gLiveHandles.previous = link;
    ++gLiveHandleCount;
}

/// Takes the live handle that was given out as `given` with `kind` off the list;
/// null when there is none.
HandleLink* Unlink(const void* given, HandleKind kind)
{
    for (HandleLink* link = gLiveHandles.next; link != &gLiveHandles; link = link->next) {
        if (link->given != given || link->kind != kind)
            continue;
        link->previous->next = link->next;
        link->next->previous = link->previous;
        --gLiveHandleCount;
        return link;
    }
    return nullptr;
}

/// A handle on one control window, handed out as interface I.
template <class I>
class HandleOn : public I, public HandleLink {
public:
    using Given = I;
    HWND Window() override { return window_; }

protected:
    explicit HandleOn(HWND window) : window_(window) {}
    const HWND window_;
};

class CustEditHandle final : public HandleOn<ICustEdit> {
public:
    static constexpr HandleKind kKind = HandleKind::kCustEdit;
    explicit CustEditHandle(HWND window) : HandleOn(window) {}

    void SetText(int value) override { SetText(DecimalText(value).text); }
    void SetText(const char* text) override
    {
        if (CustEditWindow::Of(window_))
            SetWindowTextA(window_, text ? text : "");
    }
    void GetText(char* buffer, int size) override
    {
        if (!buffer || size <= 0)
            return;
        buffer[0] = '\0';
        if (CustEditWindow::Of(window_))
            SendMessageA(window_, WM_GETTEXT, WPARAM(size), reinterpret_cast<LPARAM>(buffer));
    }
};

class SpinnerHandle final : public HandleOn<ISpinnerControl> {
public:
    static constexpr HandleKind kKind = HandleKind::kSpinner;
    explicit SpinnerHandle(HWND window) : HandleOn(window) {}

    void SetLimits(int minimum, int maximum, BOOL limitCurrent) override
    {
        if (SpinnerWindow* spinner = SpinnerWindow::Of(window_))
            spinner->SetLimits(minimum, maximum, limitCurrent != FALSE);
    }
    void SetValue(int value, BOOL notify) override
    {
        if (SpinnerWindow* spinner = SpinnerWindow::Of(window_))
            spinner->SetValue(value, notify != FALSE);
    }
    int GetValue() override
    {
        SpinnerWindow* spinner = SpinnerWindow::Of(window_);
        return spinner ? spinner->Value() : 0;
    }
    /// Every edit type is stepped as an integer.
    void LinkToEdit(HWND edit, int) override
    {
        if (SpinnerWindow* spinner = SpinnerWindow::Of(window_))
            spinner->LinkToEdit(edit);
    }
};

class ColorSwatchHandle final : public HandleOn<IColorSwatch> {
public:
    static constexpr HandleKind kKind = HandleKind::kColorSwatch;
    explicit ColorSwatchHandle(HWND window) : HandleOn(window) {}

    COLORREF GetColor() override
    {
        ColorSwatchWindow* swatch = ColorSwatchWindow::Of(window_);
        return swatch ? swatch->Color() : 0;
    }
    COLORREF SetColor(COLORREF color, BOOL notify) override
    {
        ColorSwatchWindow* swatch = ColorSwatchWindow::Of(window_);
        return swatch ? swatch->SetColor(color, notify != FALSE) : 0;
    }
};

/// A new live handle of type H on `window`, as the interface it implements;
/// null when out of memory.
template <class H>
typename H::Given* GiveHandle(HWND window)
{
    H* handle = new (std::nothrow) H(window);
    if (!handle)
        return nullptr;
    typename H::Given* given = handle;
    handle->kind = H::kKind;
    handle->given = given;
    Link(handle);
    return given;
}

/// Deletes `given` when it is a live handle of H's kind, which makes it an H;
/// anything else is left alone.
template <class H>
void TakeHandle(const typename H::Given* given)
{
    delete static_cast<H*>(Unlink(given, H::kKind));
}

}  // namespace

int InitCustomControls(HINSTANCE)
{
    const HINSTANCE host = HostModuleInstance();
    const bool registered =
        CustEditWindow::Register(host) && SpinnerWindow::Register(host) && ColorSwatchWindow::Register(host);
    return registered ? 1 : 0;
}

ICustEdit* GetICustEdit(HWND window)
{
    return CustEditWindow::Of(window) ? GiveHandle<CustEditHandle>(window) : nullptr;
}

void ReleaseICustEdit(ICustEdit* edit) { TakeHandle<CustEditHandle>(edit); }

ISpinnerControl* GetISpinner(HWND window)
{
    return SpinnerWindow::Of(window) ? GiveHandle<SpinnerHandle>(window) : nullptr;
}

void ReleaseISpinner(ISpinnerControl* spinner) { TakeHandle<SpinnerHandle>(spinner); }

IColorSwatch* GetIColorSwatch(HWND window, COLORREF color, const char* title)
{
    ColorSwatchWindow* swatch = ColorSwatchWindow::Of(window);
    if (!swatch || !swatch->SetTitle(title))
        return nullptr;
    IColorSwatch* handle = GiveHandle<ColorSwatchHandle>(window);
    if (handle)
        swatch->SetColor(color, false);
    return handle;
}

void ReleaseIColorSwatch(IColorSwatch* swatch) { TakeHandle<ColorSwatchHandle>(swatch); }

int CustomControlInterfacesHeld() { return gLiveHandleCount; }

void DisableAccelerators() { gAcceleratorsEnabled = FALSE; }
void EnableAccelerators() { gAcceleratorsEnabled = TRUE; }
BOOL AcceleratorsEnabled() { return gAcceleratorsEnabled; }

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
