#include "tests/support/dialog_driver.h"

#include <cstring>
#include <utility>

namespace {

constexpr UINT_PTR kTimerId = 0x5644;  // one timer per dialog, on the dialog's window
constexpr UINT kTickMs = 10;

bool IsDialogWindow(HWND window)
{
    char name[16] = {};
    return GetClassNameA(window, name, sizeof name) > 0 && std::strcmp(name, "#32770") == 0;
}

}  // namespace

DialogDriver* DialogDriver::running_ = nullptr;

DialogDriver& DialogDriver::Then(const char* caption, Action action)
{
    const std::string wanted = caption;
    return ThenWhen(
        "the dialog \"" + wanted + "\"", [wanted](HWND dialog) { return WindowText(dialog) == wanted; },
        std::move(action));
}

DialogDriver& DialogDriver::ThenOnCurrent(Action action)
{
    return ThenWhen(
        "any dialog", [](HWND) { return true; }, std::move(action));
}

DialogDriver& DialogDriver::ThenWhen(std::string description, Condition ready, Action action)
{
    steps_.push_back(Step{std::move(description), std::move(ready), std::move(action)});
    return *this;
}

INT_PTR DialogDriver::Run(const std::function<INT_PTR()>& open)
{
    if (running_)
        return -2;
    running_ = this;
    started_ = GetTickCount();
    hook_ = SetWindowsHookExA(WH_CBT, CbtHook, nullptr, GetCurrentThreadId());
    const INT_PTR result = open();
    if (hook_)
        UnhookWindowsHookEx(hook_);
    hook_ = nullptr;
    for (const SeenDialog& d : seen_)
        if (d.open && IsWindow(d.window))
            KillTimer(d.window, kTimerId);
    running_ = nullptr;
    return result;
}

LRESULT CALLBACK DialogDriver::CbtHook(int code, WPARAM wParam, LPARAM lParam)
{
    DialogDriver* self = running_;
    if (self) {
        const auto window = reinterpret_cast<HWND>(wParam);
        if (code == HCBT_ACTIVATE && IsDialogWindow(window))
            self->Note(window);
        if (code == HCBT_DESTROYWND)
            for (SeenDialog& d : self->seen_)
                if (d.window == window)
                    d.open = false;
    }
    return CallNextHookEx(self ? self->hook_ : nullptr, code, wParam, lParam);
}

void DialogDriver::Note(HWND window)
{
    for (const SeenDialog& d : seen_)
        if (d.open && d.window == window)
            return;  // activated again, after a nested dialog closed
    SeenDialog d{window, WindowText(window), {}, GetWindow(window, GW_OWNER), GetCursor(), true};
    GetWindowRect(window, &d.rect);
    seen_.push_back(d);
    SetTimer(window, kTimerId, kTickMs, TimerTick);
}

void CALLBACK DialogDriver::TimerTick(HWND, UINT, UINT_PTR, DWORD)
{
    if (running_)
        running_->Tick();
}

HWND DialogDriver::Current() const
{
    for (auto it = seen_.rbegin(); it != seen_.rend(); ++it)
        if (it->open && IsWindowVisible(it->window))
            return it->window;
    return nullptr;
}

void DialogDriver::Tick()
{
    // Checked first, even inside a step: a step that ran a nested modal loop
    // by mistake must not hang the run.
    if (!timedOut_ && GetTickCount() - started_ > timeoutMs_)
        timedOut_ = true;
    if (timedOut_) {
        for (auto it = seen_.rbegin(); it != seen_.rend(); ++it)
            if (it->open && IsWindow(it->window))
                EndDialog(it->window, 0);
        return;
    }
    if (busy_ || next_ >= steps_.size())
        return;
    const HWND dialog = Current();
    if (!dialog || !steps_[next_].ready(dialog))
        return;
    busy_ = true;
    const Action action = steps_[next_++].action;
    action(dialog);
    busy_ = false;
}

std::string DialogDriver::Describe() const
{
    std::string s = "ran " + std::to_string(next_) + " of " + std::to_string(steps_.size()) + " steps";
    if (next_ < steps_.size())
        s += "; waited for " + steps_[next_].description;
    if (timedOut_)
        s += "; timed out after " + std::to_string(timeoutMs_) + " ms";
    s += "; dialogs seen:";
    for (const SeenDialog& d : seen_)
        s += " \"" + d.caption + "\"";
    return s;
}

std::string WindowText(HWND window)
{
    const int n = GetWindowTextLengthA(window);
    std::string text(size_t(n) + 1, '\0');
    text.resize(size_t(GetWindowTextA(window, &text[0], n + 1)));
    return text;
}

std::string ItemText(HWND dialog, int id)
{
    const HWND item = GetDlgItem(dialog, id);
    const auto n = SendMessageA(item, WM_GETTEXTLENGTH, 0, 0);
    std::string text(size_t(n) + 1, '\0');
    text.resize(size_t(SendMessageA(item, WM_GETTEXT, WPARAM(n + 1), reinterpret_cast<LPARAM>(&text[0]))));
    return text;
}

void SetItemText(HWND dialog, int id, const std::string& text)
{
    SendMessageA(GetDlgItem(dialog, id), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
}

void PostClick(HWND dialog, int id) { PostMessageA(GetDlgItem(dialog, id), BM_CLICK, 0, 0); }

void PostKey(HWND window, UINT vk)
{
    const UINT scan = MapVirtualKeyA(vk, 0);
    PostMessageA(window, WM_KEYDOWN, vk, LPARAM(1 | (scan << 16)));
    PostMessageA(window, WM_KEYUP, vk, LPARAM(1 | (scan << 16) | (3u << 30)));
}

void PostClose(HWND dialog) { PostMessageA(dialog, WM_SYSCOMMAND, SC_CLOSE, 0); }
