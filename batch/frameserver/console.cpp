// The frame server's console writes: Win32 handles, a console as UTF-16 characters.
#include "batch/common/std_console.h"

#include <windows.h>

#include <cstdio>

#include "batch/frameserver/text.h"

namespace {

bool IsConsoleHandle(HANDLE h)
{
    DWORD mode = 0;
    return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

void WriteHandle(HANDLE h, bool terminal, const std::string& text)
{
    if (text.empty() || h == nullptr || h == INVALID_HANDLE_VALUE)
        return;
    if (terminal) {
        const std::wstring wide = WideFromUtf8(text);
        DWORD written = 0;
        WriteConsoleW(h, wide.data(), DWORD(wide.size()), &written, nullptr);
        return;
    }
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        DWORD written = 0;
        if (!WriteFile(h, p, DWORD(left), &written, nullptr) || written == 0)
            return;
        p += written;
        left -= written;
    }
}

}  // namespace

StdConsole::StdConsole()
    : errIsTerminal_(IsConsoleHandle(GetStdHandle(STD_ERROR_HANDLE))),
      outIsTerminal_(IsConsoleHandle(GetStdHandle(STD_OUTPUT_HANDLE)))
{
}

void StdConsole::WriteErr(const std::string& text)
{
    WriteHandle(GetStdHandle(STD_ERROR_HANDLE), errIsTerminal_, text);
}

void StdConsole::WriteOut(const std::string& text)
{
    WriteHandle(GetStdHandle(STD_OUTPUT_HANDLE), outIsTerminal_, text);
}
