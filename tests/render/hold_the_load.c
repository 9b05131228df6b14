// Preloaded into vmrender by a command test: vmrender-main stays where its
// libraries load, before its main() has a handler for SIGINT or SIGTERM
// (which the starter holds), until one of them is pending or 60 s have gone.
// What a slow load would do, for as long as the test needs to send its signal
// there, instead of a fifth of a second it could miss. LD_PRELOAD is taken out
// of the environment at load, so that the frame servers and Wine, which the run
// starts, never inherit the library.
#define _GNU_SOURCE
#include <signal.h>
#include <stdlib.h>
#include <time.h>

__attribute__((constructor)) static void HoldTheLoad(void)
{
    unsetenv("LD_PRELOAD");
    for (int waited = 0; waited < 60000; ++waited) {
        sigset_t pending;
        sigemptyset(&pending);
        if (sigpending(&pending) != 0 || sigismember(&pending, SIGINT) || sigismember(&pending, SIGTERM))
            return;
        const struct timespec tick = {0, 1000000};
        nanosleep(&tick, NULL);
    }
}
