// The commands that open the filter's own dialogs for a user at the display:
// setup (the control dialog on a settings file) and about (the About box).
#pragma once

#include <cstdint>
#include <string>

#include "batch/common/code_page.h"

#include "batch/common/console.h"

struct SetupRequest {
    std::string file;                      ///< the settings file edited; need not exist yet
    std::string sceneFile;                 ///< scene whose nodes the object picker lists; "" for none
    std::string pluginPath;                ///< "" for the default module
    uint32_t codePage = kDefaultCodePage;  ///< the code page of the block's text, which the process must run in
};

/// Opens the filter's control dialog, modal over a visible host window, on the
/// block in `file` (the plug-in's defaults when it does not exist). After OK the
/// filter's block replaces `file` whole, through a temporary file and a rename,
/// and a line on stdout says so: kExitOk. After Cancel `file` is not touched:
/// kExitCancelled. Throws BatchError (status 2) before the dialog opens for a
/// process that does not run in the request's code page, a file the filter
/// refuses, one that cannot be read or has another size, a directory, a
/// location that cannot be written, a bad scene or module, or no display; and after it when the dialog cannot be created or the block cannot
/// be written. The filter's message boxes wait for the user.
int RunSetup(const SetupRequest& request, Console& console);

/// Opens the filter's About box over a visible host window: kExitOk once it is
/// closed, whichever way; throws BatchError (status 2) when it cannot be created.
int RunAbout(const std::string& pluginPath, Console& console);
