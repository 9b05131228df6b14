#include "batch/frameserver/files.h"

#include <atomic>
#include <mutex>
#include <set>

#include "batch/common/exit_status.h"
#include "batch/frameserver/text.h"

namespace {

typedef WCHAR*(CDECL* DosFileNameFn)(const char*);

DosFileNameFn WineDosFileName()
{
    static DosFileNameFn fn = reinterpret_cast<DosFileNameFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_dos_file_name")));
    return fn;
}

// Temporary files being written, removed by the Ctrl-C handler.
std::mutex gTempMutex;
std::set<std::wstring> gTempFiles;

BOOL WINAPI RemoveTempFilesOnInterrupt(DWORD)
{
    // Taken for good: no temporary file is registered, and left behind, while
    // the process ends.
    gTempMutex.lock();
    for (const std::wstring& f : gTempFiles)
        DeleteFileW(f.c_str());
    TerminateProcess(GetCurrentProcess(), UINT(kExitInterrupted));
    return TRUE;
}

void InstallInterruptHandlerOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { SetConsoleCtrlHandler(RemoveTempFilesOnInterrupt, TRUE); });
}

std::string ProblemOf(DWORD code)
{
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return "missing";
    default: return "unreadable (" + SystemErrorText(code) + ")";
    }
}

bool ReadFrom(const std::string& path, size_t limit, std::vector<uint8_t>& data, std::string& problem)
{
    const std::wstring native = NativePath(path);
    const DWORD attributes = GetFileAttributesW(native.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        problem = ProblemOf(GetLastError());
        return false;
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        problem = "is a directory";
        return false;
    }
    HANDLE h = CreateFileW(native.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        problem = ProblemOf(GetLastError());
        return false;
    }
    LARGE_INTEGER size;
    if (!GetFileSizeEx(h, &size)) {
        problem = ProblemOf(GetLastError());
        CloseHandle(h);
        return false;
    }
    if (size.QuadPart > 0x7FFFFFFF) {
        problem = "unreadable (larger than 2 GiB)";
        CloseHandle(h);
        return false;
    }
    size_t want = size_t(size.QuadPart);
    if (want > limit)
        want = limit;
    data.resize(want);
    size_t got = 0;
    while (got < want) {
        DWORD n = 0;
        if (!ReadFile(h, data.data() + got, DWORD(want - got), &n, nullptr)) {
            problem = ProblemOf(GetLastError());
            CloseHandle(h);
            return false;
        }
        if (n == 0)
            break;
        got += n;
    }
    CloseHandle(h);
    data.resize(got);
    return true;
}

}  // namespace

std::wstring NativePath(const std::string& path)
{
    if (!path.empty() && path[0] == '/' && (path.size() < 2 || path[1] != '/')) {
        if (DosFileNameFn fn = WineDosFileName()) {
            if (WCHAR* dos = fn(path.c_str())) {
                std::wstring result(dos);
                HeapFree(GetProcessHeap(), 0, dos);
                return result;
            }
        }
    }
    return WideFromUtf8(path);
}

PathKind ProbePath(const std::string& path)
{
    const DWORD attributes = GetFileAttributesW(NativePath(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return PathKind::Missing;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? PathKind::Directory : PathKind::File;
}

std::string ParentDirectory(const std::string& path)
{
    const size_t slash = path.find_last_of("/\\");
    if (slash == std::string::npos)
        return std::string();
    if (slash == 0)
        return path.substr(0, 1);
    return path.substr(0, slash);
}

std::string JoinPath(const std::string& dir, const std::string& name)
{
    if (dir.empty())
        return name;
    const char last = dir.back();
    return (last == '/' || last == '\\') ? dir + name : dir + "/" + name;
}

std::string SystemErrorText(DWORD code)
{
    wchar_t* buffer = nullptr;
    const DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (n && buffer) {
        text = Utf8FromWide(std::wstring(buffer, n));
        LocalFree(buffer);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    if (text.empty())
        text = "error " + std::to_string(code);
    return text;
}

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& data, std::string& problem)
{
    return ReadFrom(path, size_t(-1), data, problem);
}

bool ReadFileHead(const std::string& path, size_t count, std::vector<uint8_t>& data, std::string& problem)
{
    return ReadFrom(path, count, data, problem);
}

bool WriteFileAtomically(const std::string& path, const void* data, size_t size, std::string& problem)
{
    InstallInterruptHandlerOnce();
    static std::atomic<unsigned> sequence{0};
    const std::wstring target = NativePath(path);
    if (GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES &&
        (GetFileAttributesW(target.c_str()) & FILE_ATTRIBUTE_DIRECTORY)) {
        problem = "cannot write: is a directory";
        return false;
    }
    const std::wstring temp = target + L"." + std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(sequence.fetch_add(1)) + L".tmp";
    {
        std::lock_guard<std::mutex> lock(gTempMutex);
        gTempFiles.insert(temp);
    }
    auto forget = [&temp] {
        std::lock_guard<std::mutex> lock(gTempMutex);
        gTempFiles.erase(temp);
    };
    // Shared for deletion, so that the Ctrl-C handler can remove it while it is open.
    HANDLE h = CreateFileW(temp.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        forget();
        problem = code == ERROR_PATH_NOT_FOUND ? "cannot write: its directory does not exist"
                                               : "cannot write (" + SystemErrorText(code) + ")";
        return false;
    }
    const auto* p = static_cast<const uint8_t*>(data);
    size_t left = size;
    bool ok = true;
    DWORD code = 0;
    while (left > 0) {
        DWORD n = 0;
        const DWORD chunk = left > (1u << 30) ? (1u << 30) : DWORD(left);
        if (!WriteFile(h, p, chunk, &n, nullptr) || n == 0) {
            ok = false;
            code = GetLastError();
            break;
        }
        p += n;
        left -= n;
    }
    if (!CloseHandle(h) && ok) {
        ok = false;
        code = GetLastError();
    }
    if (ok && !MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        ok = false;
        code = GetLastError();
    }
    if (!ok) {
        DeleteFileW(temp.c_str());
        problem = "cannot write (" + SystemErrorText(code) + ")";
    }
    forget();
    return ok;
}

bool CanReplaceFile(const std::string& path, std::string& problem)
{
    if (ProbePath(path) == PathKind::Directory) {
        problem = "cannot write: is a directory";
        return false;
    }
    const std::string dir = ParentDirectory(path);
    if (!dir.empty() && ProbePath(dir) != PathKind::Directory) {
        problem = ProbePath(dir) == PathKind::Missing ? "cannot write: its directory does not exist"
                                                      : "cannot write: its directory is a file";
        return false;
    }
    const std::wstring probe = NativePath(path) + L"." + std::to_wstring(GetCurrentProcessId()) + L"-probe.tmp";
    HANDLE h = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        problem = "cannot write in its directory (" + SystemErrorText(GetLastError()) + ")";
        return false;
    }
    CloseHandle(h);
    return true;
}

bool MakeDirectories(const std::string& path, std::string& problem)
{
    if (path.empty())
        return true;
    switch (ProbePath(path)) {
    case PathKind::Directory: return true;
    case PathKind::File: problem = "exists and is not a directory"; return false;
    case PathKind::Missing: break;
    }
    const std::string parent = ParentDirectory(path);
    if (!parent.empty() && parent != path && !MakeDirectories(parent, problem))
        return false;
    if (!CreateDirectoryW(NativePath(path).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        problem = "cannot create directory (" + SystemErrorText(GetLastError()) + ")";
        return false;
    }
    return true;
}

bool IdentityOf(const std::string& path, FileIdentity& id)
{
    HANDLE h = CreateFileW(NativePath(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info;
    const bool ok = GetFileInformationByHandle(h, &info) != 0;
    CloseHandle(h);
    if (!ok)
        return false;
    id.volume = info.dwVolumeSerialNumber;
    id.indexHigh = info.nFileIndexHigh;
    id.indexLow = info.nFileIndexLow;
    return true;
}

std::wstring PathKey(const std::string& path)
{
    const std::wstring native = NativePath(path);
    DWORD n = GetFullPathNameW(native.c_str(), 0, nullptr, nullptr);
    std::wstring full = native;
    if (n > 0) {
        full.assign(n, L'\0');
        n = GetFullPathNameW(native.c_str(), n, &full[0], nullptr);
        full.resize(n);
    }
    for (wchar_t& c : full) {
        if (c == L'/')
            c = L'\\';
    }
    CharLowerBuffW(&full[0], DWORD(full.size()));
    return full;
}
