// The window classes behind the host's custom controls, private to VMHOST.DLL.
//
// Each control window owns one state object, made at WM_NCCREATE and freed at
// WM_NCDESTROY by the one window procedure of ControlClass, and finds it
// through its window extra bytes. The interfaces of host/custctrl.h are only
// handles on a window: every call looks the state up again with Of(), which
// answers null for a window of another class (or one being destroyed), so a
// handle that outlives its window does nothing.
#pragma once

#include <windows.h>

#include <charconv>
#include <climits>
#include <memory>
#include <new>

/// The instance of VMHOST.DLL itself: the control classes and the stand-in's
/// dialog templates belong to it.
HINSTANCE HostModuleInstance();

/// One control window class as registered, and the one window procedure of
/// every control class. Each window owns one State, a State* in its extra bytes
/// after the bytes of the class it may be a superclass of: made at WM_NCCREATE,
/// before the class itself sees that message, and taken away at WM_NCDESTROY.
/// What the procedure asks of State (the class declares ControlClass<State> a
/// friend):
///   explicit State(HWND window)           the state of a window being created;
///   LRESULT Handle(UINT, WPARAM, LPARAM)  every message from WM_NCCREATE on,
///                                         WM_NCDESTROY aside; 0 for WM_NCCREATE
///                                         refuses the window;
///   bool Detach()                         at WM_NCDESTROY, once the window has
///                                         let go of the state: lets go of other
///                                         windows; true when the state may be
///                                         deleted now, false when it deletes
///                                         itself later;
///   static LRESULT Default(HWND, UINT, WPARAM, LPARAM)
///                                         the class's own handling, for
///                                         WM_NCDESTROY and every message of a
///                                         window without a state.
/// All static and constant-initialised: one for each class.
template <class State>
class ControlClass {
public:
    /// Registers `wc` with this procedure and room for the state after its own
    /// extra bytes; true once registered. A call after a success registers nothing.
    static bool Register(WNDCLASSEXA wc)
    {
        if (atom_)
            return true;
        offset_ = wc.cbWndExtra;
        wc.cbWndExtra += int(sizeof(State*));
        wc.lpfnWndProc = Procedure;
        atom_ = RegisterClassExA(&wc);
        return atom_ != 0;
    }
    static bool Registered() { return atom_ != 0; }
    /// The state of a window of this class; null for any other window, and for
    /// one of this class that has none (being created or destroyed).
    static State* Of(HWND window)
    {
        if (!window || !atom_ || GetClassWord(window, GCW_ATOM) != atom_)
            return nullptr;
        return Stored(window);
    }

private:
    static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
    {
        if (message == WM_NCCREATE) {
            auto* state = new (std::nothrow) State(window);
            if (!state)
                return FALSE;
            Store(window, state);
            const LRESULT created = state->Handle(message, wParam, lParam);
            if (!created) {
                Store(window, nullptr);
                delete state;
            }
            return created;
        }
        State* state = Stored(window);
        if (message == WM_NCDESTROY) {
            Store(window, nullptr);
            if (state && state->Detach())
                delete state;
            return State::Default(window, message, wParam, lParam);
        }
        if (!state)
            return State::Default(window, message, wParam, lParam);
        return state->Handle(message, wParam, lParam);
    }
    /// The state of `window`, which is of this class; null for none.
    static State* Stored(HWND window) { return reinterpret_cast<State*>(GetWindowLongPtrA(window, offset_)); }
    /// Gives `window`, of this class, the state `state`; null takes it away.
    /// Ownership stays with the caller.
    static void Store(HWND window, State* state)
    {
        SetWindowLongPtrA(window, offset_, reinterpret_cast<LONG_PTR>(state));
    }

    static inline ATOM atom_ = 0;
    static inline int offset_ = 0;  ///< of the state in the window extra bytes
};

/// The base of a control drawn by its own procedure (not a superclass): its
/// class's own handling is the platform's default.
struct OwnDrawnControl {
    static LRESULT Default(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
    {
        return DefWindowProcA(window, message, wParam, lParam);
    }
};

/// The record of a control class drawn by its own procedure: global, with the
/// arrow cursor, repainted whole when resized. ControlClass::Register gives it
/// its procedure.
inline WNDCLASSEXA OwnControlClass(HINSTANCE instance, const char* name)
{
    WNDCLASSEXA wc = {};
    wc.cbSize = sizeof wc;
    wc.style = CS_GLOBALCLASS | CS_HREDRAW | CS_VREDRAW;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorA(nullptr, IDC_ARROW);
    wc.lpszClassName = name;
    return wc;
}

/// The decimal text of an integer, as the controls show numbers.
struct DecimalText {
    explicit DecimalText(int value) { *std::to_chars(text, text + sizeof text - 1, value).ptr = '\0'; }
    char text[16];  ///< zero-terminated; "-2147483648" is the longest
};

/// "CustEdit": a superclass of the platform's EDIT. Text, typing, focus and the
/// EN_ notifications are the platform edit box's own; it always has a frame. The up and down keys in a
/// box that a spinner is linked to step that spinner instead of moving the caret.
class CustEditWindow {
public:
    static constexpr const char* kClassName = "CustEdit";
    /// Registers the class in `instance` with CS_GLOBALCLASS; true once registered.
    static bool Register(HINSTANCE instance);
    /// The state of a "CustEdit" window; null for any other window.
    static CustEditWindow* Of(HWND window);

    /// The spinner that up and down in this box step; null for none.
    void LinkSpinner(HWND spinner) { spinner_ = spinner; }
    HWND LinkedSpinner() const { return spinner_; }

private:
    friend class ControlClass<CustEditWindow>;
    explicit CustEditWindow(HWND window) : window_(window) {}
    LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);
    bool Detach() { return true; }
    /// The platform edit box's own procedure.
    static LRESULT Default(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    HWND window_;
    HWND spinner_ = nullptr;
};

/// "SpinnerControl": an up arrow over a down arrow stepping an integer by one
/// within its limits. It never takes the focus from a click, so the keys keep
/// going to its linked box.
class SpinnerWindow : private OwnDrawnControl {
public:
    static constexpr const char* kClassName = "SpinnerControl";
    static bool Register(HINSTANCE instance);
    static SpinnerWindow* Of(HWND window);

    /// Limits given the wrong way round are taken in order.
    void SetLimits(int minimum, int maximum, bool clampValue);
    /// Not clamped. The linked box shows the new value.
    void SetValue(int value, bool notify);
    int Value() const { return value_; }
    /// Links the box that steps start from and are written to; null unlinks.
    /// A "CustEdit" box also passes its up and down keys to this spinner.
    void LinkToEdit(HWND edit);
    HWND LinkedEdit() const { return edit_; }
    /// One step as by the user's hand, `direction` +1 (up) or -1 (down): from the
    /// number in the linked box (else the value), brought inside the limits, one
    /// step, kept inside the limits; the box shows the result and the parent gets
    /// CC_SPINNER_CHANGE when the value changed.
    void Step(int direction);

private:
    friend class ControlClass<SpinnerWindow>;
    explicit SpinnerWindow(HWND window) : window_(window) {}
    LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);
    /// Unlinks the box.
    bool Detach();
    void Paint();
    /// The mouse went down on an arrow: one step now, more while it is held.
    void Press(int direction);
    void Repeat();
    void EndPress();
    /// +1 for a point in the upper half of the window, -1 for the lower.
    int HalfAt(LPARAM point) const;
    void ShowValueInEdit();
    void NotifyParent();

    HWND window_;
    int minimum_ = INT_MIN;  ///< no limits until SetLimits
    int maximum_ = INT_MAX;
    int value_ = 0;
    HWND edit_ = nullptr;
    int pressed_ = 0;  ///< direction of the arrow held down with the mouse; 0 for none
};

/// "ColorSwatch": a framed well of one colour. A click or the space bar opens the
/// platform's colour chooser, owned by the swatch's top-level window and titled
/// with the swatch's title (its window text until a title is set); OK takes the
/// chosen colour and tells the parent with CC_COLOR_CHANGE.
class ColorSwatchWindow : private OwnDrawnControl {
public:
    static constexpr const char* kClassName = "ColorSwatch";
    static bool Register(HINSTANCE instance);
    static ColorSwatchWindow* Of(HWND window);

    COLORREF Color() const { return color_; }
    /// Keeps the packed RGB bits (the top byte is dropped); answers the old colour.
    COLORREF SetColor(COLORREF color, bool notify);
    /// False when the title could not be stored (out of memory); null clears it.
    bool SetTitle(const char* title);

private:
    friend class ControlClass<ColorSwatchWindow>;
    explicit ColorSwatchWindow(HWND window) : window_(window) {}
    LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);
    /// False while the colour chooser is open: Choose() deletes the state when
    /// the chooser returns.
    bool Detach();
    void Paint();
    void Choose();

    HWND window_;
    COLORREF color_ = 0;
    std::unique_ptr<char[]> title_;  ///< null for none
    bool pressed_ = false;
    bool choosing_ = false;  ///< the colour chooser is open
    bool orphaned_ = false;  ///< the window went while the chooser was open
};
