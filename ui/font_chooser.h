// The font chooser run by the control dialog's Choose Font button.
#pragma once

#include <windows.h>

/// Runs the platform's font chooser, owned by `owner`, on `font`, which it edits
/// in place: 1 when the user chose a font (`font` holds the choice); 0 when the
/// user cancelled or the chooser failed, with `font` restored byte for byte.
/// A null `font` answers 0.
int ChooseTextFont(HWND owner, LOGFONTA* font);
