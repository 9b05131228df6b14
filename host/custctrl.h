// The host's custom controls and dialog helpers.
#pragma once

#include "host/hostapi.h"

/// Registers the window classes of the host's custom controls for a module's
/// dialogs; called once when the module loads. Nonzero on success.
HOSTAPI int InitCustomControls(HINSTANCE instance);

/// Custom-control interfaces, bound to dialog items by the host's Get... and
/// given back by its Release... functions.
class ICustEdit;
class ISpinnerControl;
class IColorSwatch;

/// Centres `window` over `parent` (over the screen when parent is null).
/// Nonzero when the window was moved.
HOSTAPI BOOL CenterWindow(HWND window, HWND parent);
