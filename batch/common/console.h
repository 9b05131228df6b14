// Where a command's messages go: errors, warnings and the progress line on
// stderr, results on stdout.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

/// A command's output channels. Implementations are safe to call from any thread.
class Console {
public:
    virtual ~Console() = default;
    /// One whole line on stderr; the newline is added.
    virtual void ErrorLine(const std::string& line) = 0;
    /// Text on stdout, as it is.
    virtual void Output(const std::string& text) = 0;
    /// Redraws the one status line in place; "" removes it. Ignored unless
    /// Interactive().
    virtual void Status(const std::string& text) = 0;
    /// True when stderr is a terminal: only then is progress shown by default.
    virtual bool Interactive() const = 0;
    /// True when stdout is a terminal (no place for binary output).
    virtual bool OutputIsTerminal() const = 0;

    /// "vellumark: " + message, on stderr, its control characters escaped
    /// (EscapeControls): a message is always one line.
    void Error(const std::string& message);
    /// "vellumark: warning: " + message, on stderr, escaped likewise.
    void Warning(const std::string& message);
};

/// Whether a run shows its progress: Auto shows it when stderr is a terminal;
/// Json writes one JSON object a frame and a summary on stdout, for logs and
/// pipeline tools.
enum class ProgressMode { Auto, On, Off, Json };

/// How one frame of a run ended.
enum class FrameEnd { Written, Failed, Skipped };

/// Progress of a run over a known number of frames. As lines: "frame F: i of
/// N done, fps, time left" on the console's status line of a terminal, redrawn
/// at most ten times a second, elsewhere as a line at most once a second. As
/// JSON: {"frame": F, "end": "written", "output": "...", "done": i, "total":
/// N, "seconds": S} a frame, and the summary. Thread-safe. Shows nothing when
/// Off, or Auto on a console that is no terminal.
class ProgressMeter {
public:
    ProgressMeter(Console& console, int total, ProgressMode mode);
    /// Counts frame `frame` (its number) as finished.
    void FrameDone(int frame, FrameEnd end, const std::string& output);
    /// Removes the status line; the elapsed time in seconds.
    double Finish();
    /// The run's summary: as JSON, {"summary": {...}} on stdout; as lines,
    /// "N frames written in S s (F fps)" when every frame was written.
    void Summary(int written, int failed, int skipped, int status);

private:
    void Draw(bool force);

    Console& console_;
    const int total_;
    const bool lines_;
    const bool json_;
    std::mutex mutex_;
    int done_ = 0;
    int lastFrame_ = -1;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point lastDraw_;
};
