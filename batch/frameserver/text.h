// Text conversions between the program's UTF-8, the platform's UTF-16 and the
// host's narrow code page.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "batch/common/message_text.h"

/// UTF-16 from UTF-8; invalid sequences become U+FFFD.
std::wstring WideFromUtf8(const std::string& text);
/// UTF-8 from UTF-16.
std::string Utf8FromWide(const std::wstring& text);
/// `utf8` in the host's code page (the process's ANSI code page). False, `out`
/// unchanged, when the text is not valid UTF-8 or some character has no exact
/// counterpart in that code page.
bool HostTextFromUtf8(const std::string& utf8, std::string& out);
/// UTF-8 of `length` bytes of host code-page text.
std::string Utf8FromHostText(const char* text, size_t length);
/// The process's arguments as UTF-8, the program name left out.
std::vector<std::string> CommandLineArguments();
