// Frame-numbered file names (shot_%04d.png) and frame ranges (A-B).
#pragma once

#include <string>
#include <vector>

/// A file name that may hold one frame-number field: %d, or %0Nd for a number
/// zero-padded to N digits (N from 1 to 9). In a name with a field, %% stands
/// for a percent sign; a name without a field is taken literally.
class FramePattern {
public:
    /// Throws BatchError naming `what` (the option) when the text holds more
    /// than one field.
    static FramePattern Parse(const std::string& text, const std::string& what);

    bool HasField() const { return hasField_; }
    /// The file name of frame `frame` (>= 0); the text itself without a field.
    std::string PathOf(int frame) const;
    const std::string& Text() const { return text_; }

private:
    std::string text_;
    std::string prefix_;
    std::string suffix_;
    int width_ = 0;
    bool hasField_ = false;
};

/// An inclusive range of frame numbers, first <= last, both >= 0.
struct FrameRange {
    int first = 0;
    int last = 0;
    int Count() const { return last - first + 1; }
};

/// "A-B" or "N" (for N-N). Throws BatchError naming --frames otherwise.
FrameRange ParseFrameRange(const std::string& text);

/// The most frames one run takes.
constexpr int kMaxFrames = 1000000;

/// One frame of a run: its number and its input and output files.
struct FramePaths {
    int number = 0;
    std::string in;
    std::string out;
};

/// The frames of a run from --in, --out and --frames (frame 0 when not given).
/// Throws BatchError for a bad pattern, a pattern without --frames, more than
/// kMaxFrames frames, or several frames into an output without a field.
std::vector<FramePaths> PlanFramePaths(const std::string& in, const std::string& out, bool framesGiven,
                                       const FrameRange& frames);
