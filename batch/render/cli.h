// vmrender's command line: a table of commands (render), each with its options.
#pragma once

#include <string>
#include <vector>

#include "batch/common/console.h"

/// Runs the command that `args` (program name left out) give; the process
/// exit status: 0 done, 1 some frame failed, 2 bad usage or unusable input,
/// 130 interrupted. Every error is one line on the console naming the path or
/// option and the problem. Throws nothing.
int RunNativeCommandLine(const std::vector<std::string>& args, Console& console);
