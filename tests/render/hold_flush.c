// Preloaded into vmrender by command tests, to act while an output is half
// written. The VM_TEST_HOLD_AT-th flush (fdatasync; default the first) of a
// temporary output (a file whose name ends in ".tmp") writes the file's path
// into the file VM_TEST_HOLD_HELD, then waits until the file VM_TEST_HOLD_GO
// exists (two minutes at most) before it goes through. The variables and
// LD_PRELOAD are taken out of the environment at load, so that the frame
// servers and Wine, which the run starts, neither inherit the library nor
// see the test's variables.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static char held[4096], go[4096];
static atomic_int untilHeld = 0;  // flushes of temporary outputs before the one held; -1: none is held

static void Copy(char* to, const char* name)
{
    const char* value = getenv(name);
    snprintf(to, 4096, "%s", value ? value : "");
    unsetenv(name);
}

__attribute__((constructor)) static void TakeTheSettings(void)
{
    const char* at = getenv("VM_TEST_HOLD_AT");
    atomic_store(&untilHeld, at ? atoi(at) - 1 : 0);
    unsetenv("VM_TEST_HOLD_AT");
    Copy(held, "VM_TEST_HOLD_HELD");
    Copy(go, "VM_TEST_HOLD_GO");
    unsetenv("LD_PRELOAD");
}

int fdatasync(int fd)
{
    static int (*real)(int);
    if (!real)
        real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (held[0] && go[0] && n > 4 && memcmp(path + n - 4, ".tmp", 4) == 0 && atomic_fetch_sub(&untilHeld, 1) == 0) {
        const int marker = open(held, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (marker >= 0) {
            if (write(marker, path, (size_t)n) != n)
                path[0] = 0;
            close(marker);
        }
        for (int waited = 0; waited < 120000 && access(go, F_OK) != 0; ++waited) {
            const struct timespec ms = {0, 1000000};
            nanosleep(&ms, NULL);
        }
    }
    return real(fd);
}
