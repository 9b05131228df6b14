// The code page the plug-in's narrow text is in: the Windows ANSI code page
// that the host runs in, which both batch programs take as --codepage.
// Standard C++ only.
//
// A settings block holds its text in the code page of the host that saved it,
// a lead byte of a double-byte code page taking the next byte with it. The
// filter reads it in the code page its process runs in, so the frame server and
// the control dialog run in the code page asked for (wine-run starts a Windows
// program in the code page that VELLUMARK_CODEPAGE names), and the settings
// commands convert between the shell's UTF-8 and that code page.
//
// The code pages there are: code_pages.def, their one definition.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class CommandArgs;

/// The host's usual code page, Western European: every byte one character.
constexpr uint32_t kDefaultCodePage = 1252;

/// The environment variable that tells wine-run the code page to start its
/// program in (cmake/wine-run.in): a number such as "932".
constexpr const char* kCodePageVariable = "VELLUMARK_CODEPAGE";

/// One ANSI code page of Windows, as code_pages.def gives it.
struct AnsiCodePage {
    uint32_t number;     ///< 932
    const char* script;  ///< "Japanese"
    const char* locale;  ///< "ja_JP": a locale whose language Wine gives this code page
};

/// Every ANSI code page of Windows, ascending.
const std::vector<AnsiCodePage>& AnsiCodePages();

/// True for the ANSI code pages of Windows (AnsiCodePages()).
bool IsAnsiCodePage(uint32_t codePage);

/// "874, 932, 936, 949, 950 or 1250 to 1258", for messages and help.
std::string AnsiCodePageList();

/// "874 Thai, 932 Japanese, ..., 1252 Western European (the default), ...", for the docs.
std::string AnsiCodePageNames();

/// "874 932 936 ...", for the shell's completion.
std::string AnsiCodePageWords();

/// `text`, the value of `--codepage`, as a code page; a number that is not an
/// ANSI code page is options.Usage naming the ones there are.
uint32_t CodePageOption(const CommandArgs& options, const std::string& text);
