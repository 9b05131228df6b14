// The control dialog (template 102): the one editor of a filter's settings.
#pragma once

#include <windows.h>

#include "filter/overlay_settings.h"

class TextOverlayFilter;

/// The filter whose control dialog is open; null while none is open. Set from
/// the WM_INITDIALOG parameter, cleared once WM_DESTROY has been handled.
extern TextOverlayFilter* EditedFilter;
/// The settings of the filter as they were when its control dialog opened;
/// Cancel copies them back. Keeps the last copy between openings.
extern OverlaySettings SettingsSnapshot;

/// The dialog procedure of template 102: forwards every message to
/// EditedFilter's HandleControlMessage; FALSE while no filter is being edited.
INT_PTR CALLBACK ControlDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

/// The number at the start of `text` as the control dialog reads its size and
/// position boxes: leading blanks skipped, an optional sign, then decimal
/// digits up to the first other character; 0 without digits. Numbers beyond
/// the 32-bit range saturate at INT32_MIN or INT32_MAX. Null gives 0.
int32_t DecimalValue(const char* text);

/// A host colour as packed RGB (red in bits 0-7, green 8-15, blue 16-23): each
/// channel v * 255 + 0.5 truncated toward zero, its low 8 bits kept; a channel
/// that is not finite gives 0.
COLORREF PackedRgbFromColor(const Color& color);
