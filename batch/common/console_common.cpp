// The parts of the console that both batch programs share: message lines and
// the progress meter. Standard C++ only.
#include <cstdio>

#include <nlohmann/json.hpp>

#include "batch/common/console.h"
#include "batch/common/message_text.h"

void Console::Error(const std::string& message) { ErrorLine("vellumark: " + EscapeControls(message)); }

void Console::Warning(const std::string& message) { ErrorLine("vellumark: warning: " + EscapeControls(message)); }

ProgressMeter::ProgressMeter(Console& console, int total, ProgressMode mode)
    : console_(console), total_(total),
      lines_(mode == ProgressMode::On || (mode == ProgressMode::Auto && console.Interactive())),
      json_(mode == ProgressMode::Json), start_(std::chrono::steady_clock::now()), lastDraw_()
{
    if (lines_)
        Draw(true);
}

namespace {

const char* EndName(FrameEnd end)
{
    switch (end) {
    case FrameEnd::Written: return "written";
    case FrameEnd::Failed: return "failed";
    case FrameEnd::Skipped: return "skipped";
    }
    return "?";
}

}  // namespace

void ProgressMeter::FrameDone(int frame, FrameEnd end, const std::string& output)
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++done_;
    lastFrame_ = frame;
    if (json_) {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        nlohmann::ordered_json line = {{"frame", frame}, {"end", EndName(end)}, {"output", output},
                                       {"done", done_},  {"total", total_},     {"seconds", seconds}};
        console_.Output(line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
    }
    Draw(done_ == total_);
}

void ProgressMeter::Draw(bool force)
{
    if (!lines_)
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
        std::snprintf(line, sizeof line, "0 of %d frames done", total_);
    } else {
        const double fps = done_ / elapsed;
        const int left = int((total_ - done_) / fps + 0.5);
        std::snprintf(line, sizeof line, "frame %d: %d of %d done  %.1f fps  %d:%02d left", lastFrame_, done_, total_,
                      fps, left / 60, left % 60);
    }
    if (terminal)
        console_.Status(line);
    else
        console_.ErrorLine(std::string("vellumark: ") + line);
}

double ProgressMeter::Finish()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (lines_ && console_.Interactive())
        console_.Status("");
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void ProgressMeter::Summary(int written, int failed, int skipped, int status)
{
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    if (json_) {
        nlohmann::ordered_json line = {{"summary",
                                        {{"written", written},
                                         {"failed", failed},
                                         {"skipped", skipped},
                                         {"total", total_},
                                         {"seconds", seconds},
                                         {"status", status}}}};
        console_.Output(line.dump() + "\n");
    } else if (lines_ && failed == 0 && status == 0) {
        char line[160];
        std::snprintf(line, sizeof line, "%d frames written in %.1f s (%.1f fps)", written, seconds,
                      seconds > 0 ? written / seconds : 0.0);
        console_.ErrorLine(line);
    }
}
