#include "batch/frameserver/plugin_host.h"

#include <algorithm>
#include <cstring>

#include "host/plugin_discovery.h"
#include "batch/common/batch_error.h"
#include "batch/frameserver/files.h"
#include "batch/frameserver/settings_block.h"
#include "batch/frameserver/text.h"

namespace {

constexpr const char* kImageFilterCategory = "Image Filter";

template <class F>
F Export(HMODULE module, const char* name)
{
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

std::string Hex(ULONG v)
{
    char text[16];
    wsprintfA(text, "0x%08lX", v);
    return text;
}

thread_local MessageBoxGuard* tGuard = nullptr;

const wchar_t* const kHostWindowTitle = L"Vellumark batch host";
const wchar_t* const kHostWindowClass = L"VellumarkBatchHost";
constexpr int kVisibleWidth = 640;
constexpr int kVisibleHeight = 480;

/// The visible host window stays until its owner destroys it: the close box does
/// nothing, since the window lives exactly as long as the dialog over it.
LRESULT CALLBACK VisibleHostWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_CLOSE)
        return 0;
    return DefWindowProcW(window, message, wParam, lParam);
}

std::string WindowText(HWND window)
{
    const int n = GetWindowTextLengthW(window);
    if (n <= 0)
        return std::string();
    std::wstring text(size_t(n) + 1, L'\0');
    const int got = GetWindowTextW(window, &text[0], n + 1);
    text.resize(size_t(got > 0 ? got : 0));
    return Utf8FromWide(text);
}

}  // namespace

std::string DefaultPluginPath()
{
    wchar_t path[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameW(nullptr, path, DWORD(sizeof path / sizeof path[0]));
    std::string self = Utf8FromWide(std::wstring(path, n));
    return JoinPath(ParentDirectory(self), "VELMARK.FLT");
}

PluginModule::PluginModule(const std::string& path)
    : path_(path.empty() ? DefaultPluginPath() : path), module_(nullptr), descriptor_(nullptr)
{
    switch (ProbePath(path_)) {
    case PathKind::Missing:
        throw BatchError(path_ + ": missing (the filter module; build it, or name it with --plugin)");
    case PathKind::Directory: throw BatchError(path_ + ": is a directory, not a filter module");
    case PathKind::File: break;
    }
    const UINT oldMode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    module_ = LoadLibraryW(NativePath(path_).c_str());
    const DWORD loadError = GetLastError();
    SetErrorMode(oldMode);
    if (!module_)
        throw BatchError(path_ + ": cannot load the filter module (" + SystemErrorText(loadError) + ")");

    try {
        auto version = Export<LibVersionFn>(module_, "LibVersion");
        auto count = Export<LibNumberClassesFn>(module_, "LibNumberClasses");
        auto classDesc = Export<LibClassDescFn>(module_, "LibClassDesc");
        if (!version || !count || !classDesc || !Export<LibDescriptionFn>(module_, "LibDescription"))
            throw BatchError(path_ + ": not a host plug-in (it lacks LibDescription, LibNumberClasses, "
                                     "LibClassDesc or LibVersion)");
        const ULONG v = version();
        if (v != VERSION_3DSMAX)
            throw BatchError(path_ + ": plug-in interface version " + Hex(v) + "; this host takes " +
                             Hex(VERSION_3DSMAX));
        const int n = count();
        for (int i = 0; i < n && !descriptor_; ++i) {
            ClassDesc* d = classDesc(i);
            const char* category = d ? d->Category() : nullptr;
            // The category is display text; the super class says what the class makes.
            if (category && std::strcmp(category, kImageFilterCategory) == 0 && d->SuperClassID() == FLT_CLASS_ID)
                descriptor_ = d;
        }
        if (!descriptor_)
            throw BatchError(path_ + ": the module has no image-filter class (category \"Image Filter\", "
                                     "super class 0xE00)");
        FilterPtr probe = CreateFilter();
        const DWORD blockSize = probe->EvaluateConfigure();
        if (blockSize != kSettingsBlockSize)
            throw BatchError(path_ + ": the filter keeps a block of " + std::to_string(blockSize) +
                             " bytes; this host knows blocks of " + std::to_string(kSettingsBlockSize));
    } catch (...) {
        FreeLibrary(module_);
        throw;
    }
}

PluginModule::~PluginModule() { FreeLibrary(module_); }

FilterPtr PluginModule::CreateFilter()
{
    FilterPtr filter(static_cast<ImageFilter*>(descriptor_->Create(FALSE)));
    if (!filter)
        throw BatchError(path_ + ": the filter class could not make a filter (out of memory)");
    return filter;
}

OverlaySettings PluginModule::DefaultSettings()
{
    FilterPtr filter = CreateFilter();
    return SaveBlock(*filter);
}

void LoadBlock(ImageFilter& filter, const OverlaySettings& block, const std::string& source)
{
    OverlaySettings copy = block;
    if (!filter.LoadConfigure(&copy)) {
        std::string why = "the filter refused the block";
        if (block.magic != kSettingsMagic)
            why += " (its magic is " + MagicText(block.magic) + ", a Vellumark block's is " +
                   MagicText(kSettingsMagic) + ")";
        throw BatchError(source + ": " + why);
    }
}

OverlaySettings SaveBlock(ImageFilter& filter)
{
    // Room beyond the block, in case a filter writes more than it says.
    std::vector<uint8_t> buffer(kSettingsBlockSize * 2, 0);
    filter.SaveConfigure(buffer.data());
    OverlaySettings s;
    std::memcpy(&s, buffer.data(), kSettingsBlockSize);
    return s;
}

HostWindow::HostWindow(Shown shown) : window_(nullptr)
{
    if (shown == Shown::Hidden) {
        window_ = CreateWindowExW(0, L"STATIC", kHostWindowTitle, WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
        if (!window_)
            throw BatchError("cannot create the host window (" + SystemErrorText(GetLastError()) + ")");
        return;
    }
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = VisibleHostWindowProc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorA(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_APPWORKSPACE + 1);
    wc.lpszClassName = kHostWindowClass;
    // A second visible window of the process finds the class registered already.
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        throw BatchError("cannot create the host window (" + SystemErrorText(GetLastError()) + ")");
    RECT area;
    if (!SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0))
        area = RECT{0, 0, kVisibleWidth, kVisibleHeight};
    const int width = std::min<int>(kVisibleWidth, area.right - area.left);
    const int height = std::min<int>(kVisibleHeight, area.bottom - area.top);
    window_ = CreateWindowExW(0, kHostWindowClass, kHostWindowTitle, WS_OVERLAPPEDWINDOW,
                              area.left + (area.right - area.left - width) / 2,
                              area.top + (area.bottom - area.top - height) / 2, width, height, nullptr, nullptr,
                              instance, nullptr);
    if (!window_) {
        const DWORD code = GetLastError();
        wchar_t display[256];
        const DWORD n = GetEnvironmentVariableW(L"DISPLAY", display, 256);
        if (n == 0 || n >= 256)
            throw BatchError("cannot open a window: no display (DISPLAY is not set); run on a desktop, "
                             "or log in with X forwarding (ssh -X)");
        throw BatchError("cannot open a window on the display " + Quoted(Utf8FromWide(display)) + " (" +
                         (code ? SystemErrorText(code) : std::string("Wine cannot use it")) + ")");
    }
    ShowWindow(window_, SW_SHOWNORMAL);
    UpdateWindow(window_);
}

HostWindow::~HostWindow() { DestroyWindow(window_); }

DialogHost::DialogHost(const std::string& pluginPath, const OverlaySettings* block, const std::string& source,
                       Interface* scene)
    : module_(pluginPath), filter_(LoadedFilter(module_, block, source)), hostInterface_(scene),
      window_(HostWindow::Shown::Visible)
{
}

FilterPtr DialogHost::LoadedFilter(PluginModule& module, const OverlaySettings* block, const std::string& source)
{
    // The block is given before the window is made, so that a refused block is
    // named as such, display or not.
    FilterPtr filter = module.CreateFilter();
    if (block)
        LoadBlock(*filter, *block, source);
    return filter;
}

MessageBoxGuard::MessageBoxGuard() : hook_(nullptr)
{
    if (tGuard)
        throw BatchError("internal: a message-box guard is already active on this thread");
    hook_ = SetWindowsHookExW(WH_CBT, &MessageBoxGuard::Hook, nullptr, GetCurrentThreadId());
    if (!hook_)
        throw BatchError("cannot watch for message boxes (" + SystemErrorText(GetLastError()) + ")");
    tGuard = this;
}

MessageBoxGuard::~MessageBoxGuard()
{
    UnhookWindowsHookEx(hook_);
    tGuard = nullptr;
}

std::vector<MessageBoxGuard::Box> MessageBoxGuard::TakeBoxes()
{
    std::vector<Box> taken;
    taken.swap(boxes_);
    for (; unrecorded_ > 0; --unrecorded_)
        taken.push_back(Box{std::string(), "(its caption and text could not be kept)"});
    answered_.clear();
    return taken;
}

LRESULT CALLBACK MessageBoxGuard::Hook(int code, WPARAM wParam, LPARAM lParam)
{
    if (code == HCBT_ACTIVATE && tGuard)
        tGuard->Answer(reinterpret_cast<HWND>(wParam));
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

void MessageBoxGuard::Answer(HWND box) noexcept
{
    wchar_t className[16] = {0};
    GetClassNameW(box, className, 16);
    if (!IsWindow(box) || std::wcscmp(className, L"#32770") != 0 ||
        std::find(answered_.begin(), answered_.end(), box) != answered_.end())
        return;
    try {
        answered_.push_back(box);
        Box record;
        record.caption = WindowText(box);
        // A message box shows its text in the static control numbered 0xFFFF.
        if (HWND text = GetDlgItem(box, 0xFFFF))
            record.text = WindowText(text);
        boxes_.push_back(record);
    } catch (...) {
        // Answered all the same, and still counted against its frame.
        ++unrecorded_;
    }
    const int answer = GetDlgItem(box, IDOK) || !GetDlgItem(box, IDCANCEL) ? IDOK : IDCANCEL;
    PostMessageW(box, WM_COMMAND, MAKEWPARAM(answer, BN_CLICKED), 0);
}
