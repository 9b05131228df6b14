// A tool mode for making pictures of the filter's dialogs: the batch host opens
// a dialog itself, says when and where it may be photographed, waits for the
// go-ahead and closes it again. `./vellumark screenshots` drives it under Xvfb.
#pragma once

#include <string>

#include "batch/common/console.h"

enum class SnapDialog {
    Control,       ///< the control dialog
    About,         ///< the About box
    ObjectPicker,  ///< the object picker, opened by Browse in the control dialog
    FontChooser,   ///< the font chooser, opened by Choose Font in the control dialog
};

struct SnapRequest {
    SnapDialog dialog = SnapDialog::Control;
    std::string settingsFile;  ///< block for the control dialog; "" for the plug-in's defaults
    std::string sceneFile;     ///< scene the object picker lists; "" for none
    std::string pluginPath;    ///< "" for the default module
    std::string readyFile;     ///< written once the picture may be taken
    std::string goFile;        ///< the dialogs are closed once this file exists
    int timeoutSeconds = 30;   ///< from start to the picture, and for the go-ahead
};

/// Opens the requested dialog over a visible host window and, for the nested
/// ones, presses the control dialog's button. Once the dialogs are drawn it
/// writes `readyFile` (whole, through a rename) holding one line, the screen
/// rectangle around every open dialog as an X geometry "WxH+X+Y". It then waits
/// for `goFile` and closes the dialogs with Cancel, innermost first. kExitOk
/// when every step happened; throws BatchError when the dialog did not open, the
/// go-ahead did not come in time, or a dialog answered anything but Cancel.
int RunSnap(const SnapRequest& request, Console& console);
