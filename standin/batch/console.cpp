#include "standin/batch/console.h"

#include <windows.h>

#include <cstdio>

#include "standin/batch/text.h"

namespace {

bool IsConsoleHandle(HANDLE h)
{
    DWORD mode = 0;
    return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

void WriteHandle(HANDLE h, bool terminal, const std::string& text)
{
    if (text.empty() || h == nullptr || h == INVALID_HANDLE_VALUE)
        return;
    if (terminal) {
        const std::wstring wide = WideFromUtf8(text);
        DWORD written = 0;
        WriteConsoleW(h, wide.data(), DWORD(wide.size()), &written, nullptr);
        return;
    }
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        DWORD written = 0;
        if (!WriteFile(h, p, DWORD(left), &written, nullptr) || written == 0)
            return;
        p += written;
        left -= written;
    }
}

}  // namespace

void Console::Error(const std::string& message) { ErrorLine("vellumark: " + message); }

void Console::Warning(const std::string& message) { ErrorLine("vellumark: warning: " + message); }

StdConsole::StdConsole()
    : errIsTerminal_(IsConsoleHandle(GetStdHandle(STD_ERROR_HANDLE))),
      outIsTerminal_(IsConsoleHandle(GetStdHandle(STD_OUTPUT_HANDLE))),
      statusWidth_(0)
{
}

void StdConsole::WriteErr(const std::string& text)
{
    WriteHandle(GetStdHandle(STD_ERROR_HANDLE), errIsTerminal_, text);
}

void StdConsole::ErrorLine(const std::string& line)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (statusWidth_ > 0)
        WriteErr("\r" + std::string(statusWidth_, ' ') + "\r");
    WriteErr(line + "\n");
    if (statusWidth_ > 0)
        WriteErr(status_);
}

void StdConsole::Output(const std::string& text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    WriteHandle(GetStdHandle(STD_OUTPUT_HANDLE), outIsTerminal_, text);
}

void StdConsole::Status(const std::string& text)
{
    if (!errIsTerminal_)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    std::string line = "\r" + text;
    if (text.size() < statusWidth_)
        line += std::string(statusWidth_ - text.size(), ' ') + "\r" + text;
    if (text.empty())
        line += "\r";
    WriteErr(line);
    status_ = text;
    statusWidth_ = text.size();
}

ProgressMeter::ProgressMeter(Console& console, int total, bool enabled)
    : console_(console), total_(total), enabled_(enabled), done_(0),
      start_(std::chrono::steady_clock::now()), lastDraw_()
{
    if (enabled_)
        Draw(true);
}

void ProgressMeter::FrameDone()
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++done_;
    Draw(done_ == total_);
}

void ProgressMeter::Draw(bool force)
{
    if (!enabled_)
        return;
    // A terminal's status line is redrawn often; a log gets a line a second.
    const bool terminal = console_.Interactive();
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - lastDraw_ < std::chrono::milliseconds(terminal ? 100 : 1000))
        return;
    lastDraw_ = now;
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    char line[160];
    if (done_ == 0 || elapsed <= 0.0) {
        std::snprintf(line, sizeof line, "frame %d of %d", done_, total_);
    } else {
        const double fps = done_ / elapsed;
        const int left = int((total_ - done_) / fps + 0.5);
        std::snprintf(line, sizeof line, "frame %d of %d  %.1f fps  %d:%02d left", done_, total_, fps,
                      left / 60, left % 60);
    }
    if (terminal)
        console_.Status(line);
    else
        console_.ErrorLine(std::string("vellumark: ") + line);
}

double ProgressMeter::Finish()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (enabled_ && console_.Interactive())
        console_.Status("");
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}
