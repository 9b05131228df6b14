// Preloaded into vmrender by a command test. Reserving a frame slot
// (madvise MADV_POPULATE_WRITE) succeeds VM_TEST_RESERVATIONS times in the
// process, then fails as the kernel fails it when memory runs out (EFAULT:
// a page would have faulted). The variable and LD_PRELOAD are taken out of
// the environment at load, so that the frame servers and Wine, which the run
// starts, neither inherit the library nor see the test's variables.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <sys/mman.h>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

static atomic_int allowed = -1;  // -1: every reservation goes through

__attribute__((constructor)) static void TakeTheSettings(void)
{
    const char* n = getenv("VM_TEST_RESERVATIONS");
    if (n)
        atomic_store(&allowed, atoi(n));
    unsetenv("VM_TEST_RESERVATIONS");
    unsetenv("LD_PRELOAD");
}

int madvise(void* address, size_t length, int advice)
{
    static int (*real)(void*, size_t, int);
    if (!real)
        real = (int (*)(void*, size_t, int))dlsym(RTLD_NEXT, "madvise");
    if (advice == MADV_POPULATE_WRITE && atomic_load(&allowed) >= 0 && atomic_fetch_sub(&allowed, 1) <= 0) {
        errno = EFAULT;
        return -1;
    }
    return real(address, length, advice);
}
