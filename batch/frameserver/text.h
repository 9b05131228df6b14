// Text conversions between the program's UTF-8, the platform's UTF-16 and the
// narrow text of a Windows code page, the plug-in's (batch/common/code_page.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "batch/common/code_page.h"
#include "batch/common/message_text.h"

/// UTF-16 from UTF-8; invalid sequences become U+FFFD.
std::wstring WideFromUtf8(const std::string& text);
/// UTF-8 from UTF-16.
std::string Utf8FromWide(const std::wstring& text);

/// The two directions between UTF-8 and the narrow text of `codePage`, an
/// ANSI code page (a double-byte one's lead byte takes the next byte with it):
///
/// `utf8` as code-page text in `out`. False, `out` unchanged, when `utf8` is
/// not valid UTF-8 or holds a character that the code page has no exact
/// counterpart for (no best fit: "é" is not taken for "e").
bool CodePageFromUtf8(const std::string& utf8, uint32_t codePage, std::string& out);
/// `length` bytes of code-page text as UTF-8 in `out`. False when some
/// character of it (a byte, or a lead byte with the byte after it) is none of
/// the code page's, such as a lead byte at the end: it becomes U+FFFD, and
/// the rest is converted.
bool Utf8FromCodePage(const char* text, size_t length, uint32_t codePage, std::string& out);

/// The ANSI code page this process runs in (GetACP).
uint32_t ProcessCodePage();
/// Makes this process the host of text in `codePage`: it must run in that
/// code page (Wine takes it from the locale the process starts in), and the C
/// runtime's character types are set to it, so that the filter's lead-byte
/// test is the code page's. False with the reason in `problem` ("this program
/// runs in code page 1252, not 932") when it cannot be.
bool EnterCodePage(uint32_t codePage, std::string& problem);

/// The platform's character set of fonts for the text of `codePage`
/// (SHIFTJIS_CHARSET for 932, ANSI_CHARSET for 1252).
uint8_t CharsetOfCodePage(uint32_t codePage);

/// The process's arguments as UTF-8, the program name left out.
std::vector<std::string> CommandLineArguments();
