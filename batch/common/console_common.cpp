// The parts of the console that both batch programs share: message lines and
// the progress meter. Standard C++ only.
#include <cstdio>

#include "batch/common/console.h"
#include "batch/common/message_text.h"

void Console::Error(const std::string& message) { ErrorLine("vellumark: " + EscapeControls(message)); }

void Console::Warning(const std::string& message)
{
    ErrorLine("vellumark: warning: " + EscapeControls(message));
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
