#include "tests/support/dialog_script.h"

#include <algorithm>
#include <cstring>
#include <string>

DialogScript* DialogScript::current_ = nullptr;

namespace {

constexpr UINT_PTR kTickTimer = 0x5C1;
constexpr UINT kTickMs = 15;

bool IsDialogWindow(HWND window)
{
    char name[16] = {};
    GetClassNameA(window, name, int(sizeof name));
    return std::strcmp(name, "#32770") == 0;
}

}  // namespace

DialogScript& DialogScript::Then(Step step)
{
    steps_.push_back(std::move(step));
    return *this;
}

INT_PTR DialogScript::Run(const std::function<INT_PTR()>& open)
{
    current_ = this;
    started_ = GetTickCount();
    hook_ = SetWindowsHookExA(WH_CBT, CbtHook, nullptr, GetCurrentThreadId());
    const INT_PTR answer = hook_ ? open() : -2;
    if (hook_)
        UnhookWindowsHookEx(hook_);
    hook_ = nullptr;
    current_ = nullptr;
    return answer;
}

HWND DialogScript::Top() const
{
    for (auto at = dialogs_.rbegin(); at != dialogs_.rend(); ++at)
        if (IsWindow(*at))
            return *at;
    return nullptr;
}

LRESULT CALLBACK DialogScript::CbtHook(int code, WPARAM wParam, LPARAM lParam)
{
    if (code == HCBT_ACTIVATE && current_)
        current_->Noticed(reinterpret_cast<HWND>(wParam));
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

void DialogScript::Noticed(HWND window)
{
    if (!IsDialogWindow(window) || std::find(dialogs_.begin(), dialogs_.end(), window) != dialogs_.end())
        return;
    dialogs_.push_back(window);
    if (dialogs_.size() == 1) {
        firstOwner_ = GetWindow(window, GW_OWNER);
        SetTimer(window, kTickTimer, kTickMs, Tick);
    }
}

void CALLBACK DialogScript::Tick(HWND, UINT, UINT_PTR, DWORD)
{
    if (current_)
        current_->OnTick();
}

void DialogScript::OnTick()
{
    if (GetTickCount() - started_ > timeLimitMs_) {
        if (!timedOut_) {
            timedOut_ = true;
            for (auto at = dialogs_.rbegin(); at != dialogs_.rend(); ++at)
                if (IsWindow(*at))
                    EndDialog(*at, kTimedOut);
        }
        return;
    }
    if (next_ >= steps_.size())
        return;
    // Advanced before the step runs: a step that opens a nested dialog is still
    // running while the next ticks run the following steps.
    const size_t step = next_++;
    steps_[step]();
}

std::string WindowTextOf(HWND window)
{
    const int length = GetWindowTextLengthA(window);
    std::string text(size_t(std::max(length, 0)) + 1, '\0');
    const int got = GetWindowTextA(window, &text[0], int(text.size()));
    text.resize(size_t(std::max(got, 0)));
    return text;
}

std::string ItemText(HWND dialog, int id) { return WindowTextOf(GetDlgItem(dialog, id)); }
