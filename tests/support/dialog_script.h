// Drives modal dialogs from inside their modal loop, on the test's own thread.
//
// A WH_CBT hook notes every dialog window (class "#32770") as it activates; the
// first one gets a timer, and each tick runs the next step of the script. A
// step that opens a nested dialog (a chooser) runs that dialog's modal loop
// inside it; the ticks go on there and run the following steps, which then see
// the nested dialog as Top(). When the time limit passes, every dialog still
// open is ended with kTimedOut, innermost first, so a script can never hang.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

class DialogScript {
public:
    using Step = std::function<void()>;
    /// What a dialog ended by the time limit answers.
    static constexpr INT_PTR kTimedOut = 0x7154;

    explicit DialogScript(DWORD timeLimitMs = 10000) : timeLimitMs_(timeLimitMs) {}

    /// Appends a step; steps run one a tick, in order.
    DialogScript& Then(Step step);

    /// Calls `open` (which runs a modal dialog) with the hook installed and
    /// answers what it answers.
    INT_PTR Run(const std::function<INT_PTR()>& open);

    /// True when the time limit ended the dialogs.
    bool TimedOut() const { return timedOut_; }
    /// True when every step ran.
    bool Finished() const { return next_ == steps_.size(); }
    /// The first dialog of the run; null before it opened.
    HWND First() const { return dialogs_.empty() ? nullptr : dialogs_.front(); }
    /// The dialog opened last that is still open; null when none is.
    HWND Top() const;
    /// The owner of the window the hook saw as the first dialog when it activated.
    HWND FirstOwner() const { return firstOwner_; }

    DialogScript(const DialogScript&) = delete;
    DialogScript& operator=(const DialogScript&) = delete;

private:
    static LRESULT CALLBACK CbtHook(int code, WPARAM wParam, LPARAM lParam);
    static void CALLBACK Tick(HWND window, UINT, UINT_PTR, DWORD);
    void Noticed(HWND window);
    void OnTick();

    DWORD timeLimitMs_;
    DWORD started_ = 0;
    std::vector<Step> steps_;
    size_t next_ = 0;
    std::vector<HWND> dialogs_;
    HWND firstOwner_ = nullptr;
    bool timedOut_ = false;
    HHOOK hook_ = nullptr;

    static DialogScript* current_;
};

/// Text of a window (or of a dialog's item when `id` is given).
std::string WindowTextOf(HWND window);
std::string ItemText(HWND dialog, int id);
