// The batch host's command line: render, settings new|show|make, demo, setup, about.
#pragma once

#include <string>
#include <vector>

#include "batch/common/console.h"

/// Runs the command that `args` (program name left out) give; the process exit
/// status: 0 done, 1 some frame failed (setup: cancelled), 2 bad usage or unusable input. Every
/// error is one line on the console naming the path or option and the problem.
int RunCommandLine(const std::vector<std::string>& args, Console& console);
