// Drives modal dialogs from inside their own modal loops, on the calling
// thread: a CBT hook notes each dialog window (#32770) as it is activated and
// starts a timer on it; each tick runs at most one step of a script, once the
// step's precondition holds. No run can hang: after the timeout the driver
// ends every dialog it has seen and marks the run failed.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

/// A dialog as the driver saw it when it was first activated (after its
/// WM_INITDIALOG).
struct SeenDialog {
    HWND window;
    std::string caption;
    RECT rect;       ///< window rectangle, screen coordinates
    HWND owner;      ///< GetWindow(GW_OWNER)
    HCURSOR cursor;  ///< GetCursor()
    bool open;       ///< false once the window has been destroyed
};

class DialogDriver {
public:
    /// What a step does to the current dialog. A step that opens a nested modal
    /// dialog must post the message that opens it (PostClick), so that the step
    /// returns and the nested dialog's steps run in the nested loop.
    using Action = std::function<void(HWND dialog)>;
    using Condition = std::function<bool(HWND dialog)>;

    explicit DialogDriver(DWORD timeoutMs = 15000) : timeoutMs_(timeoutMs) {}

    /// Adds a step that runs once the current dialog (the last one seen that is
    /// still visible) has the caption `caption`.
    DialogDriver& Then(const char* caption, Action action);
    /// Adds a step that runs on the current dialog, whatever its caption.
    DialogDriver& ThenOnCurrent(Action action);
    /// Adds a step that runs once `ready` answers true for the current dialog.
    DialogDriver& ThenWhen(std::string description, Condition ready, Action action);

    /// Runs `open`, which shows a modal dialog and returns when it has ended,
    /// with the hook installed; answers what `open` answers. One run at a time.
    INT_PTR Run(const std::function<INT_PTR()>& open);

    /// True when every step has run and the timeout was not reached.
    bool Completed() const { return !timedOut_ && next_ == steps_.size(); }
    bool TimedOut() const { return timedOut_; }
    /// The dialogs seen, in the order of their first activation.
    const std::vector<SeenDialog>& Seen() const { return seen_; }
    /// The first dialog seen; null before one was.
    HWND First() const { return seen_.empty() ? nullptr : seen_.front().window; }
    /// Steps run, the step waited for and the dialogs seen, for failure messages.
    std::string Describe() const;

    DialogDriver(const DialogDriver&) = delete;
    DialogDriver& operator=(const DialogDriver&) = delete;

private:
    struct Step {
        std::string description;
        Condition ready;
        Action action;
    };

    static LRESULT CALLBACK CbtHook(int code, WPARAM wParam, LPARAM lParam);
    static void CALLBACK TimerTick(HWND, UINT, UINT_PTR, DWORD);
    void Note(HWND window);
    void Tick();
    HWND Current() const;

    DWORD timeoutMs_;
    std::vector<Step> steps_;
    size_t next_ = 0;
    bool busy_ = false;
    bool timedOut_ = false;
    DWORD started_ = 0;
    std::vector<SeenDialog> seen_;
    HHOOK hook_ = nullptr;

    static DialogDriver* running_;
};

/// The caption of a window.
std::string WindowText(HWND window);
/// The text of dialog item `id`, read with WM_GETTEXT.
std::string ItemText(HWND dialog, int id);
/// Gives dialog item `id` the text `text` with WM_SETTEXT (sent).
void SetItemText(HWND dialog, int id, const std::string& text);
/// Posts BM_CLICK to dialog item `id`.
void PostClick(HWND dialog, int id);
/// Posts a key press and release of `vk` to `window`.
void PostKey(HWND window, UINT vk);
/// Posts WM_SYSCOMMAND SC_CLOSE, the caption's close box.
void PostClose(HWND dialog);
