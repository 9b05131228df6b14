// vmrender as users and scripts start it: a small static program that holds
// SIGINT and SIGTERM, then becomes vmrender-main beside it with them held.
//
// vmrender-main links OpenImageIO and the some 250 libraries it brings, which
// take a fifth of a second to load and initialise before its main() can take
// a signal: a Ctrl-C or SIGTERM in that time used to end it silently with the
// signal's status. Held, such a signal waits across the exec until main() has
// its handlers and lets it in; the run then ends as at any other time, with
// status 130 and its line. This program has no libraries to load, so no signal
// can arrive before it holds them.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGINT);
    sigaddset(&held, SIGTERM);
    sigprocmask(SIG_BLOCK, &held, NULL);

    static const char program[] = "vmrender-main";
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - sizeof program);
    char* slash = NULL;
    if (n > 0) {
        path[n] = '\0';
        slash = strrchr(path, '/');
    }
    if (!slash) {
        // No /proc: the directory this program was started from.
        const char* self = argc > 0 ? argv[0] : "";
        const char* last = strrchr(self, '/');
        const size_t dir = last ? (size_t)(last - self) : 0;
        if (dir + sizeof program + 2 > sizeof path) {
            fprintf(stderr, "vellumark: cannot find %s: the path of this program is too long\n", program);
            return 2;
        }
        memcpy(path, last ? self : ".", last ? dir : 1);
        slash = path + (last ? dir : 1);
    }
    memcpy(slash + 1, program, sizeof program);
    execv(path, argv);
    fprintf(stderr, "vellumark: %s: cannot run (%s)\n", path, strerror(errno));
    return 2;
}
