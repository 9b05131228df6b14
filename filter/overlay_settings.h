// The persisted settings block of a Vellumark filter.
//
// This is the one definition of the block's layout: the plug-in, the batch
// host and the tests all read and write the block through it. The block is
// stored by the host byte for byte, so the layout below is fixed.
#pragma once

#include <cstddef>
#include <cstdint>

#include <windows.h>

#include "host/geom.h"

/// Identifies a Vellumark block; also the filter's version answer and the first
/// word of its class identifier.
constexpr DWORD kSettingsMagic = 0x6FE90E10;
/// Size in bytes of the block that SaveConfigure writes and LoadConfigure reads.
constexpr DWORD kSettingsBlockSize = 1628;

constexpr int kNodeNameBytes = 260;  ///< nodeName width, terminator included
constexpr int kLineCount = 5;
constexpr int kLineBytes = 256;     ///< width of one line, terminator included
constexpr int kFaceNameBytes = 32;  ///< lfFaceName width, terminator included

/// The settings block: little-endian, fields back to back, no gaps. Text fields
/// hold narrow text in the host's code page, each ending with a zero byte inside
/// its width; bytes after the zero carry no meaning.
struct OverlaySettings {
    DWORD magic;                         ///< always kSettingsMagic
    char nodeName[kNodeNameBytes];       ///< anchor node; empty: not anchored
    int32_t x;                           ///< left edge of the text block, pixels from the left
    int32_t y;                           ///< top of the first line, pixels from the top
    Color color;                         ///< text colour, 0 to 1 per channel
    char lines[kLineCount][kLineBytes];  ///< text lines, top to bottom
    LOGFONTA font;                       ///< font of all lines; lfHeight is rewritten from size
    int32_t size;                        ///< text height in pixels and line pitch (may be 0 or negative)
};

static_assert(sizeof(LOGFONTA) == 60, "LOGFONTA is stored byte for byte");
static_assert(sizeof(Color) == 12, "Color is three floats");
static_assert(sizeof(OverlaySettings) == kSettingsBlockSize, "block size is fixed");
static_assert(offsetof(OverlaySettings, magic) == 0, "block layout");
static_assert(offsetof(OverlaySettings, nodeName) == 4, "block layout");
static_assert(offsetof(OverlaySettings, x) == 264, "block layout");
static_assert(offsetof(OverlaySettings, y) == 268, "block layout");
static_assert(offsetof(OverlaySettings, color) == 272, "block layout");
static_assert(offsetof(OverlaySettings, lines) == 284, "block layout");
static_assert(offsetof(OverlaySettings, font) == 1564, "block layout");
static_assert(offsetof(OverlaySettings, font.lfWeight) == 1580, "block layout");
static_assert(offsetof(OverlaySettings, font.lfFaceName) == 1592, "block layout");
static_assert(offsetof(OverlaySettings, size) == 1624, "block layout");

/// Calls visit(field, width) for each text field of the block, in block order:
/// nodeName, the five lines, lfFaceName. Works on const and mutable blocks.
template <class Settings, class Visit>
void ForEachTextField(Settings& settings, Visit visit)
{
    visit(settings.nodeName, sizeof settings.nodeName);
    for (auto& line : settings.lines)
        visit(line, sizeof line);
    visit(settings.font.lfFaceName, sizeof settings.font.lfFaceName);
}

/// The settings of a new filter: white "Orvantic" at (0, 0), 10 pixels high, in
/// Arial, not anchored.
OverlaySettings DefaultOverlaySettings();

/// Puts a terminating zero into the last byte of every text field that has none
/// inside its width. A block written by SaveConfigure always has them, so it is
/// left as it is. Answers the number of fields mended.
int TerminateTextFields(OverlaySettings& settings);
