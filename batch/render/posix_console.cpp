#include "batch/render/posix_console.h"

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

PosixConsole::PosixConsole() : errIsTerminal_(isatty(2) == 1), outIsTerminal_(isatty(1) == 1) {}

void PosixConsole::ErrorLine(const std::string& line)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    if (!status_.empty())
        text = "\r" + std::string(status_.size(), ' ') + "\r";
    text += line + "\n" + status_;
    WriteFd(2, text);
}

void PosixConsole::Output(const std::string& text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    WriteFd(1, text);
}

void PosixConsole::Status(const std::string& text)
{
    if (!errIsTerminal_)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    std::string line = "\r" + text;
    if (text.size() < status_.size())
        line += std::string(status_.size() - text.size(), ' ') + "\r" + text;
    WriteFd(2, line);
    status_ = text;
}
