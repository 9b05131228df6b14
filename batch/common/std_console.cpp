// The process console's lines and status line, for both batch programs; its
// writes and terminal checks are each program's own. Not in vm_batch_common:
// each program's library compiles this file beside its own writes, so that
// the two halves of the class are linked together or not at all. Standard C++ only.
#include "batch/common/std_console.h"

void StdConsole::ErrorLine(const std::string& line)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The status line is taken away, the line written, and the status line drawn again below it.
    std::string text;
    if (!status_.empty())
        text = "\r" + std::string(status_.size(), ' ') + "\r";
    text += line + "\n" + status_;
    WriteErr(text);
}

void StdConsole::Output(const std::string& text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    WriteOut(text);
}

void StdConsole::Status(const std::string& text)
{
    if (!errIsTerminal_)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    std::string line = "\r" + text;
    if (text.size() < status_.size())
        line += std::string(status_.size() - text.size(), ' ') + "\r" + text;
    WriteErr(line);
    status_ = text;
}
