#include "batch/frameserver/text.h"

#include <windows.h>

#include <shellapi.h>

#include <clocale>
#include <string>

std::wstring WideFromUtf8(const std::string& text)
{
    if (text.empty())
        return std::wstring();
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    std::wstring out(size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), &out[0], n);
    return out;
}

std::string Utf8FromWide(const std::wstring& text)
{
    if (text.empty())
        return std::string();
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), &out[0], n, nullptr, nullptr);
    return out;
}

namespace {

/// `length` bytes of code-page text as UTF-16; false when some character is
/// not the code page's.
bool WideFromCodePage(const char* text, size_t length, uint32_t codePage, std::wstring& wide)
{
    wide.clear();
    if (length == 0)
        return true;
    const int n = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, text, int(length), nullptr, 0);
    if (n <= 0)
        return false;
    wide.assign(size_t(n), L'\0');
    MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, text, int(length), &wide[0], n);
    return true;
}

}  // namespace

bool CodePageFromUtf8(const std::string& utf8, uint32_t codePage, std::string& out)
{
    if (utf8.empty()) {
        out.clear();
        return true;
    }
    const int wn = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), int(utf8.size()), nullptr, 0);
    if (wn <= 0)
        return false;
    std::wstring wide(size_t(wn), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), int(utf8.size()), &wide[0], wn);
    BOOL lossy = FALSE;
    const int n = WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, wide.data(), wn, nullptr, 0, nullptr, &lossy);
    if (n <= 0 || lossy)
        return false;
    std::string result(size_t(n), '\0');
    WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, wide.data(), wn, &result[0], n, nullptr, &lossy);
    // Exact only when the code-page text reads back as the same characters.
    std::wstring back;
    if (lossy || !WideFromCodePage(result.data(), result.size(), codePage, back) || back != wide)
        return false;
    out = result;
    return true;
}

bool Utf8FromCodePage(const char* text, size_t length, uint32_t codePage, std::string& out)
{
    std::wstring wide;
    if (WideFromCodePage(text, length, codePage, wide)) {
        out = Utf8FromWide(wide);
        return true;
    }
    // Character by character, as the filter walks the text.
    wide.clear();
    for (size_t i = 0; i < length;) {
        const size_t n = IsDBCSLeadByteEx(codePage, BYTE(text[i])) && i + 1 < length ? 2 : 1;
        std::wstring one;
        wide += WideFromCodePage(text + i, n, codePage, one) ? one : std::wstring(1, L'\xFFFD');
        i += n;
    }
    out = Utf8FromWide(wide);
    return false;
}

uint32_t ProcessCodePage() { return GetACP(); }

bool EnterCodePage(uint32_t codePage, std::string& problem)
{
    if (GetACP() != codePage) {
        problem = "this program runs in code page " + std::to_string(GetACP()) + ", not " + std::to_string(codePage);
        return false;
    }
    const std::string locale = "." + std::to_string(codePage);
    if (!std::setlocale(LC_CTYPE, locale.c_str())) {
        problem = "the C runtime has no locale for code page " + std::to_string(codePage);
        return false;
    }
    return true;
}

uint8_t CharsetOfCodePage(uint32_t codePage)
{
    CHARSETINFO info{};
    if (!TranslateCharsetInfo(reinterpret_cast<DWORD*>(uintptr_t(codePage)), &info, TCI_SRCCODEPAGE))
        return DEFAULT_CHARSET;
    return uint8_t(info.ciCharset);
}

std::vector<std::string> CommandLineArguments()
{
    std::vector<std::string> args;
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv)
        return args;
    for (int i = 1; i < argc; ++i)
        args.push_back(Utf8FromWide(argv[i]));
    LocalFree(argv);
    return args;
}
