// Frame-numbered file names (shot_%04d.png) and frame ranges (A-B).
#pragma once

#include <string>
#include <vector>

/// How a name writes its frame-number field.
enum class FieldKind {
    Printf,   ///< %d, %0Nd
    Hash,     ///< a run of N #
    Houdini,  ///< $F, $FN
};

/// The most digits a frame-number field pads to.
constexpr int kMostDigits = 9;

/// A file name that may hold one frame-number field: %d, or %0Nd for a number
/// zero-padded to N digits (N from 1 to 9); a run of N # (N from 1 to 9: ####
/// pads to four digits, # not at all); or $F, or $FN for N digits (N from 1 to
/// 9; not before a letter or a digit: $FPS is text). A frame below 0 has its
/// sign before the padded digits, counted in the width (-005 for ####).
/// In a name with a field, %% stands for a percent sign; in any name %# for a
/// # and %$ for a $ that are no field. A name without a field or such an
/// escape is taken as typed.
class FramePattern {
public:
    /// Throws BatchError naming `what` (the option) when the text holds more
    /// than one field, or a run of more than kMostDigits #.
    static FramePattern Parse(const std::string& text, const std::string& what);

    bool HasField() const { return hasField_; }
    /// How the field is written; Printf without a field.
    FieldKind Kind() const { return kind_; }
    /// The file name of frame `frame`; the text itself (escapes read) without a field.
    std::string PathOf(int frame) const;
    const std::string& Text() const { return text_; }

private:
    std::string text_;
    std::string prefix_;
    std::string suffix_;
    int width_ = 0;
    bool hasField_ = false;
    FieldKind kind_ = FieldKind::Printf;
};

/// The most frames one run takes.
constexpr int kMaxFrames = 1000000;

/// The frame numbers of a run, ascending and each once, as pipelines write
/// them: "N", "A-B" (inclusive), "A-BxS" (every S-th from A), and lists of
/// those joined by commas ("1-10,20,30-40x2"). A number below 0 takes its
/// sign: "-10--1", "-5-5".
class FrameList {
public:
    /// Throws BatchError naming `option` ("--frames") for other text, numbers
    /// beyond 999999999 either side of 0, a range whose last frame comes before its
    /// first, a step of 0, frames that do not ascend, or more than kMaxFrames.
    static FrameList Parse(const std::string& text, const std::string& option = "--frames");
    /// first, first + 1, ..., last (first <= last).
    static FrameList Range(int first, int last);

    const std::vector<int>& Numbers() const { return numbers_; }
    int First() const { return numbers_.front(); }
    int Last() const { return numbers_.back(); }
    size_t Count() const { return numbers_.size(); }
    /// Position of frame `number` in the list; -1 when it is not in it.
    int IndexOf(int number) const;
    /// The list as --frames takes it, in its shortest form ("1-10,20,30-40x2", "-10--1").
    std::string Text() const;

private:
    std::vector<int> numbers_ = {0};
};

/// One frame of a run: its number and its input and output files.
struct FramePaths {
    int number = 0;
    std::string in;
    std::string out;
};

/// The frames of a run from --in, --out and --frames (frame 0 when not given).
/// With `outFirst` at 0 or more, the output of frame F is numbered
/// outFirst + F - frames.First() (plates 1001... written as 0001...); below
/// 0, as F. Throws BatchError for a bad pattern, a pattern without --frames,
/// or several frames into an output without a field.
std::vector<FramePaths> PlanFramePaths(const std::string& in, const std::string& out, bool framesGiven,
                                       const FrameList& frames, int outFirst = -1);
