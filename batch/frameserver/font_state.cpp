#include "batch/frameserver/font_state.h"

#include <string>

namespace {

struct FontKey {
    HKEY root;
    const wchar_t* path;
    bool subtree;  ///< its subkeys too; else its values alone
};

/// The keys the platform's font code reads at a process's start.
const FontKey kFontKeys[] = {
    {HKEY_CURRENT_USER, L"Software\\Wine\\Fonts", true},
    {HKEY_CURRENT_USER, L"Control Panel\\Desktop", false},
    {HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Windows NT\\CurrentVersion\\Fonts", true},
    {HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Windows NT\\CurrentVersion\\FontSubstitutes", true},
    {HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Windows NT\\CurrentVersion\\FontLink", true},
    {HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Windows\\CurrentVersion\\Fonts", true},
    {HKEY_LOCAL_MACHINE, L"System\\CurrentControlSet\\Hardware Profiles\\Current\\Software\\Fonts", true},
    {HKEY_LOCAL_MACHINE, L"System\\CurrentControlSet\\Control\\FontAssoc", true},
};

constexpr DWORD kValueChanges = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET;

}  // namespace

FontWatch::FontWatch()
{
    const HANDLE registry = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!registry) {
        blind_ = true;
        return;
    }
    events_.push_back(registry);
    for (const FontKey& k : kFontKeys) {
        // A key not there yet is watched for its making: its parent's subkeys
        // (or the nearest ancestor's that is there).
        std::wstring path = k.path;
        bool subtree = k.subtree;
        DWORD changes = kValueChanges;
        HKEY key = nullptr;
        while (RegOpenKeyExW(k.root, path.c_str(), 0, KEY_NOTIFY | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) {
            key = nullptr;
            const size_t slash = path.rfind(L'\\');
            if (slash == std::wstring::npos)
                break;
            path.resize(slash);
            subtree = false;
            changes = REG_NOTIFY_CHANGE_NAME;
        }
        if (!key) {
            blind_ = true;
            continue;
        }
        keys_.push_back(key);
        if (RegNotifyChangeKeyValue(key, subtree, changes, registry, TRUE) != ERROR_SUCCESS)
            blind_ = true;
    }
    wchar_t windows[MAX_PATH];
    const UINT n = GetWindowsDirectoryW(windows, MAX_PATH);
    const HANDLE folder =
        n == 0 || n >= MAX_PATH
            ? INVALID_HANDLE_VALUE
            : FindFirstChangeNotificationW((std::wstring(windows, n) + L"\\Fonts").c_str(), FALSE,
                                           FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                               FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
                                               FILE_NOTIFY_CHANGE_LAST_WRITE);
    if (folder == INVALID_HANDLE_VALUE)
        blind_ = true;
    else
        events_.push_back(folder);
}

FontWatch::~FontWatch()
{
    for (HKEY key : keys_)
        RegCloseKey(key);
    if (!events_.empty())
        CloseHandle(events_[0]);
    for (size_t i = 1; i < events_.size(); ++i)
        FindCloseChangeNotification(events_[i]);
}

bool FontWatch::Changed() const
{
    if (blind_)
        return true;
    const DWORD r = WaitForMultipleObjects(DWORD(events_.size()), events_.data(), FALSE, 0);
    return r != WAIT_TIMEOUT;
}
