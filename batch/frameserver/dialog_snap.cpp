#include "batch/frameserver/dialog_snap.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>
#include <vector>

#include "batch/common/batch_error.h"
#include "batch/frameserver/files.h"
#include "batch/frameserver/plugin_host.h"
#include "batch/frameserver/scene_file.h"
#include "batch/frameserver/settings_block.h"
#include "batch/frameserver/text.h"
#include "ui/resource_ids.h"

namespace {

constexpr UINT kTickMs = 50;
/// Ticks from a dialog's activation to its picture: time for it and the
/// controls in it to be painted and for the display to show them.
constexpr int kSettleTicks = 12;

/// Drives the thread's dialogs from a CBT hook (which dialogs were activated)
/// and a thread timer, which the dialogs' modal loops keep dispatching, nested
/// ones too. One driver per thread at a time. Both run inside the plug-in's
/// dialogs, in the platform's code: nothing leaves them as an exception.
class SnapDriver {
public:
    SnapDriver(const SnapRequest& request, int buttonId);
    ~SnapDriver();

    /// "" when every step happened; else what went wrong.
    std::string Problem() const { return broken_ ? std::string("the dialog driver failed (out of memory)") : problem_; }
    bool Pictured() const { return pictured_; }

    SnapDriver(const SnapDriver&) = delete;
    SnapDriver& operator=(const SnapDriver&) = delete;

private:
    enum class Stage { WaitDialog, PressButton, WaitInner, Settle, WaitGo, Close, Done };

    static LRESULT CALLBACK Hook(int code, WPARAM wParam, LPARAM lParam);
    static void CALLBACK Tick(HWND, UINT, UINT_PTR, DWORD);
    void Step();
    void Fail(const std::string& problem);
    bool WriteReady();

    const SnapRequest& request_;
    const int buttonId_;  ///< the control dialog's button that opens the pictured dialog; 0 for none
    HHOOK hook_;
    UINT_PTR timer_;
    DWORD deadline_;
    Stage stage_ = Stage::WaitDialog;
    int ticks_ = 0;
    std::vector<HWND> dialogs_;  ///< every dialog activated, in order
    HWND cancelled_ = nullptr;   ///< the dialog last sent Cancel
    bool pictured_ = false;
    bool broken_ = false;  ///< a step threw: the dialogs are closed, the picture is off
    std::string problem_;
};

thread_local SnapDriver* tDriver = nullptr;

bool IsDialogWindow(HWND window)
{
    wchar_t name[16] = {0};
    return IsWindow(window) && GetClassNameW(window, name, 16) && std::wcscmp(name, L"#32770") == 0;
}

SnapDriver::SnapDriver(const SnapRequest& request, int buttonId)
    : request_(request), buttonId_(buttonId), hook_(nullptr), timer_(0),
      deadline_(GetTickCount() + DWORD(request.timeoutSeconds) * 1000)
{
    if (tDriver)
        throw BatchError("internal: a dialog driver is already active on this thread");
    hook_ = SetWindowsHookExW(WH_CBT, &SnapDriver::Hook, nullptr, GetCurrentThreadId());
    if (!hook_)
        throw BatchError("cannot watch for dialogs (" + SystemErrorText(GetLastError()) + ")");
    timer_ = SetTimer(nullptr, 0, kTickMs, &SnapDriver::Tick);
    if (!timer_) {
        UnhookWindowsHookEx(hook_);
        throw BatchError("cannot start a timer (" + SystemErrorText(GetLastError()) + ")");
    }
    tDriver = this;
}

SnapDriver::~SnapDriver()
{
    KillTimer(nullptr, timer_);
    UnhookWindowsHookEx(hook_);
    tDriver = nullptr;
}

LRESULT CALLBACK SnapDriver::Hook(int code, WPARAM wParam, LPARAM lParam)
{
    SnapDriver* driver = tDriver;
    HWND window = reinterpret_cast<HWND>(wParam);
    if (code == HCBT_ACTIVATE && driver && IsDialogWindow(window) &&
        std::find(driver->dialogs_.begin(), driver->dialogs_.end(), window) == driver->dialogs_.end()) {
        try {
            driver->dialogs_.push_back(window);
        } catch (...) {
            driver->broken_ = true;
            driver->stage_ = Stage::Close;
        }
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

void CALLBACK SnapDriver::Tick(HWND, UINT, UINT_PTR, DWORD)
{
    SnapDriver* driver = tDriver;
    if (!driver)
        return;
    try {
        driver->Step();
    } catch (...) {
        driver->broken_ = true;
        driver->stage_ = Stage::Close;
    }
}

void SnapDriver::Fail(const std::string& problem)
{
    if (problem_.empty())
        problem_ = problem;
    stage_ = Stage::Close;
    ticks_ = 0;
}

bool SnapDriver::WriteReady()
{
    RECT all = {0, 0, 0, 0};
    for (HWND dialog : dialogs_) {
        RECT box;
        if (IsWindow(dialog) && GetWindowRect(dialog, &box))
            UnionRect(&all, &all, &box);
    }
    char line[96];
    std::snprintf(line, sizeof line, "%ldx%ld+%ld+%ld\n", all.right - all.left, all.bottom - all.top, all.left,
                  all.top);
    std::string problem;
    if (!WriteFileAtomically(request_.readyFile, line, std::strlen(line), problem)) {
        Fail(request_.readyFile + ": " + problem);
        return false;
    }
    return true;
}

void SnapDriver::Step()
{
    const bool late = int(GetTickCount() - deadline_) > 0;
    switch (stage_) {
    case Stage::WaitDialog:
        if (!dialogs_.empty()) {
            stage_ = buttonId_ ? Stage::PressButton : Stage::Settle;
            ticks_ = 0;
        } else if (late) {
            Fail("the dialog did not open within " + std::to_string(request_.timeoutSeconds) + " s");
        }
        break;
    case Stage::PressButton:
        // A click as the dialog gets it; the nested dialog's modal loop then runs
        // inside the control dialog's, and keeps this timer going.
        if (++ticks_ >= kSettleTicks) {
            HWND outer = dialogs_.front();
            PostMessageW(outer, WM_COMMAND, MAKEWPARAM(buttonId_, BN_CLICKED),
                         reinterpret_cast<LPARAM>(GetDlgItem(outer, buttonId_)));
            stage_ = Stage::WaitInner;
        }
        break;
    case Stage::WaitInner:
        if (dialogs_.size() > 1) {
            stage_ = Stage::Settle;
            ticks_ = 0;
        } else if (late) {
            Fail("the button did not open a dialog within " + std::to_string(request_.timeoutSeconds) + " s");
        }
        break;
    case Stage::Settle:
        ++ticks_;
        if (ticks_ == kSettleTicks) {
            for (HWND dialog : dialogs_)
                RedrawWindow(dialog, nullptr, nullptr,
                             RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN | RDW_UPDATENOW);
            GdiFlush();
        } else if (ticks_ > kSettleTicks + 2 && WriteReady()) {
            pictured_ = true;
            stage_ = Stage::WaitGo;
            deadline_ = GetTickCount() + DWORD(request_.timeoutSeconds) * 1000;
        }
        break;
    case Stage::WaitGo:
        if (ProbePath(request_.goFile) == PathKind::File) {
            stage_ = Stage::Close;
            ticks_ = 0;
        } else if (late) {
            Fail("no go-ahead (" + request_.goFile + ") within " + std::to_string(request_.timeoutSeconds) + " s");
        }
        break;
    case Stage::Close:
        // Innermost first, each gone before the next is cancelled.
        for (auto it = dialogs_.rbegin(); it != dialogs_.rend(); ++it) {
            if (!IsWindow(*it))
                continue;
            if (*it != cancelled_) {
                cancelled_ = *it;
                PostMessageW(*it, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
            }
            return;
        }
        stage_ = Stage::Done;
        break;
    case Stage::Done: break;
    }
}

int ButtonOf(SnapDialog dialog)
{
    switch (dialog) {
    case SnapDialog::ObjectPicker: return IDC_VM_BROWSE;
    case SnapDialog::FontChooser: return IDC_VM_CHOOSE_FONT;
    case SnapDialog::Control:
    case SnapDialog::About: break;
    }
    return 0;
}

}  // namespace

int RunSnap(const SnapRequest& request, Console&)
{
    OverlaySettings block{};
    const bool fromFile = !request.settingsFile.empty();
    if (fromFile)
        block = ReadSettingsFile(request.settingsFile);
    std::unique_ptr<SceneFile> scene;
    if (!request.sceneFile.empty())
        scene = std::make_unique<SceneFile>(LoadScene(request.sceneFile, ProcessCodePage()));
    if (ProbePath(request.goFile) != PathKind::Missing)
        throw BatchError(request.goFile + ": exists already; the go-ahead must come after the picture");

    DialogHost host(request.pluginPath, fromFile ? &block : nullptr, request.settingsFile,
                    scene ? scene->scene.get() : nullptr);

    SnapDriver driver(request, ButtonOf(request.dialog));
    const int answer = request.dialog == SnapDialog::About ? host.Filter().ShowAboutBox(host.Window())
                                                           : host.Filter().ShowControl(host.Window());
    if (!driver.Problem().empty())
        throw BatchError(driver.Problem());
    if (!driver.Pictured())
        throw BatchError("the dialog ended before its picture (it answered " + std::to_string(answer) + ")");
    if (answer != 0)
        throw BatchError("the dialog answered " + std::to_string(answer) + " to Cancel");
    return kExitOk;
}
