// Per-frame text: tokens in a block's lines ("{frame:04}", "{timecode}",
// "{meta.shot}"), expanded for one frame of a run. Text here is UTF-8; the
// frame server converts a block's lines from and back to the host's code page
// around it. Standard C++ only.
//
//   {frame}        the frame's number          {frame_start} {frame_end}  the run's first and last
//   {frame_count}  frames in the run           {frame_index}  0-based within the run
//   {time}         seconds at the frame's time {timecode}     SMPTE HH:MM:SS:FF (";FF" drop-frame) of the frame
//   {plate_timecode}  the input's own timecode (OpenEXR timeCode, DPX)
//   {fps}          the frame rate              {width} {height}  the frame's size, pixels
//   {input} {output}  the frame's file names   {date} {datetime}  the run's start (or SOURCE_DATE_EPOCH)
//   {node}         the block's anchor node     {scene}        the scene file's name
//   {var.NAME}     a --var NAME=VALUE          {meta.KEY}     an attribute of the input image
//   {{ and }}      literal braces
//
// Formats after a colon: integers take a width, zero-filled with a leading 0
// ({frame:04} -> 0042) or space-filled ({frame:4}); {time} and {fps} take a
// precision ({time:.2}); {date} and {datetime} take a strftime-style pattern
// of %Y %y %m %d %H %M %S %j %F %T %% ({date:%d.%m.%Y}). Other tokens take none.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

/// A moment as the calendar shows it: the run's date and time.
struct CalendarTime {
    int year = 1970, month = 1, day = 1;  ///< month 1-12, day 1-31
    int hour = 0, minute = 0, second = 0;
    int yearDay = 1;  ///< 1-366
};
/// The UTC calendar time of `seconds` since 1970-01-01 00:00:00 UTC.
CalendarTime CalendarOfEpoch(int64_t seconds);

/// What every frame of a run shares.
struct TokenRun {
    int frameStart = 0;
    int frameEnd = 0;
    int frameCount = 1;
    double fps = 30.0;  ///< frames a second, > 0
    /// The timecode of frame frameStart, in frames from 00:00:00:00 (ParseTimecode), any other frame's
    /// counted from it; below 0 or past a day, as a clock of 24 hours shows it (SetTimecodeOf).
    int64_t timecodeStart = 0;
    CalendarTime started;  ///< {date}, {datetime}
    std::string scene;     ///< the scene file's name; "" without a scene
    std::map<std::string, std::string> vars;
};

/// What one frame has of its own.
struct TokenFrame {
    int frame = 0;
    int index = 0;  ///< 0-based within the run
    uint32_t width = 0;
    uint32_t height = 0;
    std::string input;  ///< the input's file name, without its folder
    std::string output;
    std::map<std::string, std::string> meta;  ///< the input's attributes, by name
};

/// Whether `line` holds anything that --tokens would change: a brace.
bool HasTokens(const std::string& line);

/// Checks the tokens of `line` without a frame: their names, formats and
/// braces. False with `problem` naming the token ("unknown token {frme}",
/// "{frame:x}: a width such as 04 or 4", "an unclosed {", "a } alone (write }}
/// for a brace)"). Names of vars and attributes are checked at expansion.
bool CheckTokens(const std::string& line, std::string& problem);

/// Every problem of `line`'s tokens, in order, one line each: every token of
/// an unknown name ("unknown token {frme}; did you mean {frame}?", with the
/// closest known name when one is close) or a format it does not take; a
/// brace that does not pair ends the list. Empty when CheckTokens passes.
std::vector<std::string> TokenProblems(const std::string& line);

/// The tokens of `line` that --tokens would expand, as written ("{frame:04}",
/// "{var.shot}"), in order: those of known names and formats; none for a line
/// without a brace or of literal braces alone, nor past a brace that does not pair.
std::vector<std::string> TokensOf(const std::string& line);

/// Whether every token of `line` takes its value from the run alone
/// ({frame_start}, {frame_end}, {frame_count}, {fps}, {date}, {datetime},
/// {node}, {scene}, {var.NAME}), so that it expands the same for every frame
/// of the run; `line` has passed CheckTokens.
bool SameForEveryFrame(const std::string& line);

/// Checks the tokens of `line` whose values the run alone gives: false with
/// `problem` naming the first that has none ("no --var shot was given
/// ({var.shot})"), whatever the frame. `line` has passed CheckTokens.
bool CheckRunValues(const std::string& line, const TokenRun& run, std::string& problem);

/// The names of the input attributes that `line` asks for ({meta.KEY}), in
/// order of first use; `line` has passed CheckTokens.
std::vector<std::string> MetaKeysOf(const std::string& line);

/// `line` with every token replaced for `frame` of `run`; `node` is the block's
/// anchor node name. False with `problem` naming the token when it has no
/// value ("no --var shot ({var.shot})", "plate_0012.exr has no attribute
/// \"shot\" ({meta.shot})").
bool ExpandTokens(const std::string& line, const TokenRun& run, const TokenFrame& frame, const std::string& node,
                  std::string& out, std::string& problem);

/// Frames a second counted by the timecode: the rate rounded (30 for 29.97).
int TimecodeBase(double fps);
/// Whether the rate's timecode drops frame numbers: 29.97 (two a minute) and
/// 59.94 (four a minute), NTSC rates within 0.005.
bool IsDropFrame(double fps);
/// The SMPTE timecode of `frames` frames from 00:00:00:00 at `fps`:
/// "HH:MM:SS:FF", or "HH:MM:SS;FF" at a drop-frame rate. Hours wrap at 24.
std::string Timecode(int64_t frames, double fps);
/// The frames from 00:00:00:00 of "HH:MM:SS:FF" (or ";FF") at `fps`. False
/// with `problem` set for other text, fields out of range, or a frame number a
/// drop-frame timecode skips.
bool ParseTimecode(const std::string& text, double fps, int64_t& frames, std::string& problem);
/// --timecode-start: "TC" (the timecode of frame 0) or "TC@FRAME" (of frame
/// FRAME, which may take a sign). Sets `frames` as ParseTimecode does and
/// `atFrame`; false with `problem` naming the text.
bool ParseTimecodeStart(const std::string& text, double fps, int64_t& frames, int& atFrame, std::string& problem);
/// Sets run.timecodeStart so that frame `atFrame` has the timecode `frames`
/// (from 00:00:00:00): every frame's timecode is then its own, whatever
/// frames the run holds (run.frameStart set before).
void SetTimecodeOf(TokenRun& run, int64_t frames, int atFrame);
