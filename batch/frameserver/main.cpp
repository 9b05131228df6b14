// vmbatch.exe: the program under Wine that holds the plug-in, as vmrender's
// frame server and for the commands that run beside the plug-in.
#include "batch/common/batch_error.h"
#include "batch/common/std_console.h"
#include "batch/frameserver/cli.h"
#include "batch/frameserver/text.h"

int main()
{
    StdConsole console;
    try {
        return RunCommandLine(CommandLineArguments(), console);
    } catch (...) {
        return ReportFailure(console, false, false);
    }
}
