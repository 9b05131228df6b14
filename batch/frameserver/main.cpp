// vmbatch.exe: the stand-in host used as a command-line tool.
#include "batch/frameserver/cli.h"
#include "batch/frameserver/text.h"

int main()
{
    StdConsole console;
    return RunCommandLine(CommandLineArguments(), console);
}
