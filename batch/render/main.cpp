// vmrender: the native batch host. It reads and writes the frames, and runs
// the plug-in in a frame server under Wine (vmbatch.exe serve).
#include <signal.h>

#include <string>

#include "batch/common/batch_error.h"
#include "batch/render/cli.h"
#include "batch/render/servers/frame_server_client.h"
#include "batch/render/servers/server_keeper.h"
#include "batch/common/std_console.h"

namespace {

void OnInterrupt(int) { gInterrupted = true; }

}  // namespace

int main(int argc, char** argv)
{
    // Started by a run to keep its frame servers for the next (server_keeper.h).
    if (argc == 3 && std::string(argv[1]) == kKeeperArgument)
        return RunServerKeeper(argv[2]);
    // A server that ends shows as an error on its pipe, not as SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    struct sigaction interrupt = {};
    interrupt.sa_handler = OnInterrupt;
    sigemptyset(&interrupt.sa_mask);
    sigaction(SIGINT, &interrupt, nullptr);
    sigaction(SIGTERM, &interrupt, nullptr);
    // The starter (starter.c) holds both while this program loads: one that
    // came meanwhile is taken now.
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGINT);
    sigaddset(&held, SIGTERM);
    sigprocmask(SIG_UNBLOCK, &held, nullptr);
    StdConsole console;
    int status = 0;
    try {
        status = RunNativeCommandLine(std::vector<std::string>(argv + 1, argv + argc), console);
    } catch (...) {
        status = ReportFailure(console, false, gInterrupted);
    }
    // An interrupted run never ends as though it were not: whatever the
    // command answered, the status says so, with its line.
    if (gInterrupted && status != kExitInterrupted) {
        console.Error("interrupted");
        status = kExitInterrupted;
    }
    return status;
}
