// The host's custom controls and dialog helpers.
#pragma once

#include "host/hostapi.h"

/// Registers the window classes of the host's custom controls ("CustEdit",
/// "SpinnerControl", "ColorSwatch") for a module's dialogs; called once when the
/// module loads. Nonzero on success.
HOSTAPI int InitCustomControls(HINSTANCE instance);

/// How a spinner reads and writes the edit box linked to it.
constexpr int EDITTYPE_INT = 3;  ///< the box holds a decimal integer

/// Sent by a spinner to its parent when its value changes by the user's hand, or
/// by SetValue with notification: wParam is MAKEWPARAM(control id, 0), lParam the
/// spinner's window.
constexpr UINT CC_SPINNER_CHANGE = WM_USER + 0x600;
/// Sent by a colour swatch to its parent when the user has chosen a new colour:
/// wParam is MAKEWPARAM(control id, 0), lParam the swatch's window.
constexpr UINT CC_COLOR_CHANGE = WM_USER + 0x601;

/// A one-line edit box ("CustEdit"). Bound by GetICustEdit, given back by
/// ReleaseICustEdit; the interface is the host's and is never deleted by callers.
class ICustEdit {
public:
    /// Shows `value` in decimal.
    virtual void SetText(int value) = 0;
    /// Shows `text` (zero-terminated; null shows nothing).
    virtual void SetText(const char* text) = 0;
    /// Copies the box's text into `buffer` of `size` bytes: at most size - 1
    /// characters and the terminating zero. Nothing is written when size <= 0.
    virtual void GetText(char* buffer, int size) = 0;
    /// The box's window.
    virtual HWND Window() = 0;

protected:
    ~ICustEdit() = default;
};

/// Two arrows that step an integer ("SpinnerControl").
class ISpinnerControl {
public:
    /// Sets the limits; when `limitCurrent` is nonzero the current value is
    /// clamped to them, else it is kept as it is.
    virtual void SetLimits(int minimum, int maximum, BOOL limitCurrent) = 0;
    /// Sets the value (not clamped); with `notify` nonzero the parent gets
    /// CC_SPINNER_CHANGE.
    virtual void SetValue(int value, BOOL notify) = 0;
    virtual int GetValue() = 0;
    /// Links the spinner to an edit box: each step starts from the number in the
    /// box and writes the new value into it. `editType` is EDITTYPE_INT.
    virtual void LinkToEdit(HWND edit, int editType) = 0;
    virtual HWND Window() = 0;

protected:
    ~ISpinnerControl() = default;
};

/// A colour well ("ColorSwatch"); a click or the space bar lets the user choose
/// its colour in the platform's colour chooser.
class IColorSwatch {
public:
    /// The colour as packed RGB (red in bits 0-7, green 8-15, blue 16-23).
    virtual COLORREF GetColor() = 0;
    /// Sets the colour; with `notify` nonzero the parent gets CC_COLOR_CHANGE.
    /// Answers the colour it had.
    virtual COLORREF SetColor(COLORREF color, BOOL notify) = 0;
    virtual HWND Window() = 0;

protected:
    ~IColorSwatch() = default;
};

/// The interface of a dialog item of the control's class, or null when `window`
/// is not such a control. Every interface given must be released with the
/// matching Release function; after release it must not be used.
HOSTAPI ICustEdit* GetICustEdit(HWND window);
HOSTAPI void ReleaseICustEdit(ICustEdit* edit);
HOSTAPI ISpinnerControl* GetISpinner(HWND window);
HOSTAPI void ReleaseISpinner(ISpinnerControl* spinner);
/// Binds a swatch and sets its colour (packed RGB) and the title of the colour
/// chooser it opens.
HOSTAPI IColorSwatch* GetIColorSwatch(HWND window, COLORREF color, const char* title);
HOSTAPI void ReleaseIColorSwatch(IColorSwatch* swatch);

/// Turns the host's keyboard shortcuts off while a plug-in's edit box has the
/// focus, and on again. Not counted: the last call wins.
HOSTAPI void DisableAccelerators();
HOSTAPI void EnableAccelerators();

/// Centres `window` over `parent` (over the screen when parent is null).
/// Nonzero when the window was moved.
HOSTAPI BOOL CenterWindow(HWND window, HWND parent);
