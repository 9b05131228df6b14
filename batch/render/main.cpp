// vmrender: the native batch host. It reads and writes the frames, and runs
// the plug-in in a frame server under Wine (vmbatch.exe serve).
#include <signal.h>

#include "batch/common/batch_error.h"
#include "batch/render/cli.h"
#include "batch/render/frame_server_client.h"
#include "batch/render/posix_console.h"

namespace {

void OnInterrupt(int) { gInterrupted = true; }

}  // namespace

int main(int argc, char** argv)
{
    // A server that ends shows as an error on its pipe, not as SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    struct sigaction interrupt = {};
    interrupt.sa_handler = OnInterrupt;
    sigemptyset(&interrupt.sa_mask);
    sigaction(SIGINT, &interrupt, nullptr);
    sigaction(SIGTERM, &interrupt, nullptr);
    PosixConsole console;
    try {
        return RunNativeCommandLine(std::vector<std::string>(argv + 1, argv + argc), console);
    } catch (...) {
        return ReportFailure(console, false, gInterrupted);
    }
}
