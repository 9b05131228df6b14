// vmrender's console writes: file descriptors 1 and 2.
#include "batch/common/std_console.h"

#include <unistd.h>

#include <cerrno>

namespace {

void WriteFd(int fd, const std::string& text)
{
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        p += n;
        left -= size_t(n);
    }
}

}  // namespace

StdConsole::StdConsole() : errIsTerminal_(isatty(2) == 1), outIsTerminal_(isatty(1) == 1) {}

void StdConsole::WriteErr(const std::string& text) { WriteFd(2, text); }

void StdConsole::WriteOut(const std::string& text) { WriteFd(1, text); }
