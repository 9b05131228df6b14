// vmdesktop.exe: keeps the Wine prefix's desktop up between the runs of this
// build's programs.
//
//   vmdesktop.exe LINGER    LINGER: seconds, 0 to 86400
//
// Under Wine every program that loads the window manager joins the prefix's
// desktop, which a process of its own holds (explorer.exe /desktop). Wine ends
// that process a second after the last program on the desktop has ended, and
// the next program to start waits while a new one starts: half of a Wine
// program's start, some 0.15 s of every run. This program stays on the desktop
// while programs of this build come and go, and ends LINGER seconds after the
// last of them ended (a program of this build: one whose file name is that of
// a file beside this program), counting from its own start. wine-run starts
// one, and never a second while one runs. The Wine server, of which this
// program is a client, stays its own linger after this program has ended.
//
// Exit status 0; 2 for a LINGER that is not a number of seconds in range.
#include <windows.h>
#include <tlhelp32.h>

#include <stdlib.h>
#include <wchar.h>

enum { kMaxLingerSeconds = 86400, kPollMilliseconds = 1000 };

// Whether a process other than `self` runs from a file in `dir` (a folder's
// path, no trailing backslash). False when the processes cannot be listed:
// then the desktop is left to end as it would without this program.
static BOOL ProgramOfThisBuildRuns(const wchar_t* dir, DWORD self)
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return FALSE;
    PROCESSENTRY32W entry;
    entry.dwSize = sizeof entry;
    BOOL found = FALSE;
    for (BOOL more = Process32FirstW(snapshot, &entry); more && !found; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == self || wcschr(entry.szExeFile, L'\\'))
            continue;
        wchar_t path[MAX_PATH * 2];
        if (_snwprintf(path, MAX_PATH * 2, L"%ls\\%ls", dir, entry.szExeFile) < 0)
            continue;
        path[MAX_PATH * 2 - 1] = L'\0';
        const DWORD attributes = GetFileAttributesW(path);
        found = attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
    }
    CloseHandle(snapshot);
    return found;
}

int main(int argc, char** argv)
{
    char* end = NULL;
    const unsigned long linger = argc == 2 ? strtoul(argv[1], &end, 10) : 0;
    if (argc != 2 || end == argv[1] || *end || argv[1][0] == '-' || linger > kMaxLingerSeconds)
        return 2;

    // Joins the desktop, starting its process when none runs.
    GetDesktopWindow();

    wchar_t dir[MAX_PATH * 2];
    const DWORD n = GetModuleFileNameW(NULL, dir, MAX_PATH * 2);
    wchar_t* slash = n > 0 && n < MAX_PATH * 2 ? wcsrchr(dir, L'\\') : NULL;
    if (!slash)
        return 0;
    *slash = L'\0';

    const DWORD self = GetCurrentProcessId();
    ULONGLONG idleSince = GetTickCount64();
    for (;;) {
        Sleep(kPollMilliseconds);
        const ULONGLONG now = GetTickCount64();
        if (ProgramOfThisBuildRuns(dir, self))
            idleSince = now;
        else if (now - idleSince >= linger * 1000ULL)
            return 0;
    }
}
