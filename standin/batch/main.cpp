// vmbatch.exe: the stand-in host used as a command-line tool.
#include "standin/batch/cli.h"
#include "standin/batch/text.h"

int main()
{
    StdConsole console;
    return RunCommandLine(CommandLineArguments(), console);
}
