// vmbatch.exe's command line: settings new|show|make, demo, setup, about, and
// the tool modes serve (vmrender's frame server) and snap (the pictures of the
// dialogs).
#pragma once

#include <string>
#include <vector>

#include "batch/common/console.h"

/// Runs the command that `args` (program name left out) give; the process exit
/// status (batch/common/exit_status.h): 0 done, 1 some frame failed (setup:
/// cancelled), 2 bad usage or unusable input. Every error is one line on the
/// console naming the path or option and the problem. Throws nothing.
int RunCommandLine(const std::vector<std::string>& args, Console& console);
