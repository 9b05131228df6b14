// Preloaded into vmrender by a command test: the first flush of an output to
// the disk (fdatasync or fsync) writes the file VM_TEST_FLUSH_HELD names, then
// waits until the file VM_TEST_FLUSH_GO names exists (60 s at most), so that
// the test can act while a frame is written and before it is renamed into
// place. Later flushes go through at once. The variables and LD_PRELOAD are
// taken out of the environment at load, so that the frame servers and Wine,
// which the run starts, neither inherit the library nor see them.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static char held[4096], go[4096];
static atomic_flag once = ATOMIC_FLAG_INIT;

__attribute__((constructor)) static void TakeTheSettings(void)
{
    const char* h = getenv("VM_TEST_FLUSH_HELD");
    const char* g = getenv("VM_TEST_FLUSH_GO");
    if (h && g && strlen(h) < sizeof held && strlen(g) < sizeof go) {
        strcpy(held, h);
        strcpy(go, g);
    }
    unsetenv("VM_TEST_FLUSH_HELD");
    unsetenv("VM_TEST_FLUSH_GO");
    unsetenv("LD_PRELOAD");
}

static void HoldTheFirst(void)
{
    if (!held[0] || atomic_flag_test_and_set(&once))
        return;
    const int fd = open(held, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0)
        close(fd);
    for (int waited = 0; waited < 60000 && access(go, F_OK) != 0; ++waited) {
        const struct timespec tick = {0, 1000000};
        nanosleep(&tick, NULL);
    }
}

int fdatasync(int fd)
{
    HoldTheFirst();
    return ((int (*)(int))dlsym(RTLD_NEXT, "fdatasync"))(fd);
}

int fsync(int fd)
{
    HoldTheFirst();
    return ((int (*)(int))dlsym(RTLD_NEXT, "fsync"))(fd);
}
