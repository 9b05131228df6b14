// Per-frame tokens: expansion of every token with its formats, the SMPTE
// timecode at its drop-frame boundaries, the run's date, and the refusals.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "batch/common/tokens.h"

namespace {

TokenRun SampleRun()
{
    TokenRun run;
    run.frameStart = 1001;
    run.frameEnd = 1100;
    run.frameCount = 100;
    run.fps = 24;
    run.started = CalendarOfEpoch(1767225600 + 3723);  // 2026-01-01 01:02:03 UTC
    run.scene = "shot.json";
    run.vars = {{"shot", "SH042"}, {"artist", "Ana"}, {"empty", ""}};
    return run;
}

TokenFrame SampleFrame()
{
    TokenFrame f;
    f.frame = 1042;
    f.index = 41;
    f.width = 1920;
    f.height = 1080;
    f.input = "plate_1042.exr";
    f.output = "out_0042.png";
    f.meta = {{"shot", "SH042_v3"}, {"openexr:lineOrder", "increasingY"}, {"smpte:TimeCode", "01:02:03:04"}};
    return f;
}

std::string Expand(const std::string& line)
{
    std::string out, problem;
    EXPECT_TRUE(ExpandTokens(line, SampleRun(), SampleFrame(), "ball tag", out, problem)) << line << ": " << problem;
    return out;
}

TEST(Tokens, EveryTokenAndFormatExpands)
{
    const struct {
        const char* line;
        const char* expected;
    } cases[] = {
        {"{frame}", "1042"},
        {"{frame:06}", "001042"},
        {"{frame:6}", "  1042"},
        {"{frame:2}", "1042"},
        {"{frame_start}-{frame_end} ({frame_count})", "1001-1100 (100)"},
        {"#{frame_index:03}", "#041"},
        {"{width}x{height}", "1920x1080"},
        {"{time}", "43.417"},
        {"{time:.1} s", "43.4 s"},
        {"{time:.0}", "43"},
        {"{fps}", "24"},
        {"{fps:.2}", "24.00"},
        {"{timecode}", "00:00:01:17"},  // of the run's timecode, frame 1001's 00:00:00:00
        {"{plate_timecode}", "01:02:03:04"},
        {"{date} {datetime}", "2026-01-01 2026-01-01 01:02:03"},
        {"{date:%d.%m.%y} {datetime:%H%M%S} day %j %%", "01.01.26 010203 day %j %%"},
        {"{datetime:%F_%T}", "2026-01-01_01:02:03"},
        {"{input} -> {output}", "plate_1042.exr -> out_0042.png"},
        {"{node} in {scene}", "ball tag in shot.json"},
        {"{var.shot}/{var.artist}/{var.empty}.", "SH042/Ana/."},
        {"{meta.shot} {meta.openexr:lineOrder}", "SH042_v3 increasingY"},
        {"{{frame}} and }} {{", "{frame} and } {"},
        {"no tokens at all", "no tokens at all"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Expand(c.line), c.expected) << c.line;
}

TEST(Tokens, RefusalsNameTheToken)
{
    const struct {
        const char* line;
        const char* problem;
    } cases[] = {
        {"{frme}", "unknown token {frme}; did you mean {frame}?"},
        {"{}", "unknown token {}"},
        {"{Frame}", "unknown token {Frame}; did you mean {frame}?"},
        {"{frame:x4}", "{frame:x4}: a width such as 04 (zero-filled) or 4, up to 32"},
        {"{frame:}", "{frame:}: a width such as 04 (zero-filled) or 4, up to 32"},
        {"{frame:033}", "{frame:033}: a width such as 04 (zero-filled) or 4, up to 32"},
        {"{frame:00}", "{frame:00}: a width such as 04 (zero-filled) or 4, up to 32"},
        {"{time:3}", "{time:3}: a precision such as .3 (digits after the point, 0 to 9)"},
        {"{date:%Q}", "{date:%Q}: %Q is not a date field (%Y %y %m %d %H %M %S %j %F %T %%)"},
        {"{date:%}", "{date:%}: % is not a date field (%Y %y %m %d %H %M %S %j %F %T %%)"},
        {"{input:20}", "{input:20}: input takes no format"},
        {"{var.}", "{var.}: give a name after \"var.\""},
        {"frame {frame", "an unclosed { (write {{ for a brace)"},
        {"a {b {frame}", "an unclosed { (write {{ for a brace)"},
        {"50} off", "a } alone (write }} for a brace)"},
    };
    for (const auto& c : cases) {
        std::string problem;
        EXPECT_FALSE(CheckTokens(c.line, problem)) << c.line;
        EXPECT_EQ(problem, c.problem) << c.line;
        std::string out = "untouched";
        EXPECT_FALSE(ExpandTokens(c.line, SampleRun(), SampleFrame(), "", out, problem)) << c.line;
        EXPECT_EQ(out, "untouched");
    }
    for (const char* good : {"{frame:04} {var.x} {meta.y:z}", "{{}}", "plain"}) {
        std::string problem;
        EXPECT_TRUE(CheckTokens(good, problem)) << good << ": " << problem;
    }
}

TEST(Tokens, EveryProblemOfALineIsNamedEachWithTheClosestName)
{
    const struct {
        const char* line;
        std::vector<std::string> problems;
    } cases[] = {
        {"SHOT {var.shot} F{frme:04} {heigth} {timcode} {plate_timecod} {zzzzzzzz}",
         {"unknown token {frme:04}; did you mean {frame}?", "unknown token {heigth}; did you mean {height}?",
          "unknown token {timcode}; did you mean {timecode}?",
          "unknown token {plate_timecod}; did you mean {plate_timecode}?", "unknown token {zzzzzzzz}"}},
        {"{frame:x} {fram_end} {input:3}",
         {"{frame:x}: a width such as 04 (zero-filled) or 4, up to 32",
          "unknown token {fram_end}; did you mean {frame_end}?", "{input:3}: input takes no format"}},
        // Past a brace that does not pair, nothing more is read.
        {"{frme} {frame {heigth}",
         {"unknown token {frme}; did you mean {frame}?", "an unclosed { (write {{ for a brace)"}},
        {"{frame} {var.x} plain", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TokenProblems(c.line), c.problems) << c.line;
}

TEST(Tokens, ThePlatesOwnTimecodeOrItsAbsenceIsNamed)
{
    TokenFrame frame = SampleFrame();
    frame.meta.clear();
    std::string out, problem;
    EXPECT_FALSE(ExpandTokens("{plate_timecode}", SampleRun(), frame, "", out, problem));
    EXPECT_EQ(problem, "plate_1042.exr has no timecode ({plate_timecode})");
    frame.meta["smpte:TimeCode"] = "10:00:00;02";
    ASSERT_TRUE(ExpandTokens("{plate_timecode}", SampleRun(), frame, "", out, problem)) << problem;
    EXPECT_EQ(out, "10:00:00;02");
}

TEST(Tokens, ValuesThatAreMissingAreNamed)
{
    std::string out, problem;
    EXPECT_FALSE(ExpandTokens("{meta.reel}", SampleRun(), SampleFrame(), "", out, problem));
    EXPECT_EQ(problem, "plate_1042.exr has no attribute \"reel\" ({meta.reel})");
    EXPECT_FALSE(ExpandTokens("{var.version}", SampleRun(), SampleFrame(), "", out, problem));
    EXPECT_EQ(problem, "no --var version was given ({var.version})");
    EXPECT_EQ(MetaKeysOf("{meta.a} {meta.b:c} {meta.a} {frame}"), (std::vector<std::string>{"a", "b:c"}));
}

TEST(Tokens, DatesTakeEveryFieldOfTheirPattern)
{
    const struct {
        int64_t seconds;
        const char* line;
        const char* expected;
    } cases[] = {
        {1735689599, "{date:%j}", "366"},  // 2024-12-31 23:59:59, a leap year
        {1735689599, "{datetime:%Y%m%d %H%M%S %y %%j}", "20241231 235959 24 %j"},
        {951868800, "{date:%j %F}", "061 2000-03-01"},   // 2000 is a leap year
        {4107542400, "{date:%j %F}", "060 2100-03-01"},  // 2100 is not
        {1767225600 + 86399, "{datetime:%T}", "23:59:59"},
        {-62135596800, "{date:%Y %y}", "0001 01"},
    };
    for (const auto& c : cases) {
        TokenRun run = SampleRun();
        run.started = CalendarOfEpoch(c.seconds);
        std::string out, problem;
        EXPECT_TRUE(ExpandTokens(c.line, run, SampleFrame(), "", out, problem)) << c.line << ": " << problem;
        EXPECT_EQ(out, c.expected) << c.line << " at " << c.seconds;
    }
}

TEST(Tokens, TimeCountsPastTheHostsTicks)
{
    // A run without a scene takes any frame: 13421773 at 30 fps is past 2^31 ticks.
    TokenRun run = SampleRun();
    TokenFrame frame = SampleFrame();
    const struct {
        double fps;
        int frame;
        const char* expected;
    } cases[] = {
        {30, 13421773, "447392.433"},
        {30, 999999999, "33333333.300"},
        {24, 1042, "43.417"},
        {0.5, 999999999, "1999999998.000"},
    };
    for (const auto& c : cases) {
        run.fps = c.fps;
        frame.frame = c.frame;
        std::string out, problem;
        ASSERT_TRUE(ExpandTokens("{time}", run, frame, "", out, problem)) << problem;
        EXPECT_EQ(out, c.expected) << c.fps << " " << c.frame;
    }
}

TEST(Tokens, ALineOfTheRunsTokensAloneExpandsTheSameForEveryFrame)
{
    // Such a line is expanded once for the whole run: one that reads the frame never is.
    TokenFrame other;
    other.frame = 7;
    other.index = 3;
    other.width = 64;
    other.height = 32;
    other.input = "other.png";
    other.output = "o.png";
    other.meta = {{"shot", "another"}};
    for (const char* line : {"{frame_start}-{frame_end} ({frame_count}) {fps:.2} {date} {datetime:%T}",
                             "{node} {scene} {var.shot} {{frame}}", "plain"}) {
        EXPECT_TRUE(SameForEveryFrame(line)) << line;
        std::string a, b, problem;
        ASSERT_TRUE(ExpandTokens(line, SampleRun(), SampleFrame(), "n", a, problem)) << problem;
        ASSERT_TRUE(ExpandTokens(line, SampleRun(), other, "n", b, problem)) << problem;
        EXPECT_EQ(a, b) << line;
    }
    for (const char* line : {"{frame}", "{frame_index}", "{width}", "{height}", "{time}", "{timecode}", "{input}",
                             "{output}", "{meta.shot}", "{var.shot} {frame:04}"})
        EXPECT_FALSE(SameForEveryFrame(line)) << line;

    // Of the run's values only a --var can be missing, whatever the frame.
    std::string problem;
    EXPECT_FALSE(CheckRunValues("{frame} {var.shot} {var.take}", SampleRun(), problem));
    EXPECT_EQ(problem, "no --var take was given ({var.take})");
    EXPECT_TRUE(CheckRunValues("{frame} {var.shot} {meta.reel} {date}", SampleRun(), problem)) << problem;
}

TEST(Timecode, CountsAndDropsFramesAtTheirBoundaries)
{
    const double ntsc = 30000.0 / 1001.0, ntsc2 = 60000.0 / 1001.0;
    const struct {
        double fps;
        int64_t frames;
        const char* timecode;
    } cases[] = {
        {24, 0, "00:00:00:00"},        {24, 23, "00:00:00:23"},
        {24, 24, "00:00:01:00"},       {24, 86400 * 24, "00:00:00:00"},  // hours wrap at 24
        {25, 90000, "01:00:00:00"},    {30, 1800, "00:01:00:00"},
        {29.97, 1799, "00:00:59;29"},  {ntsc, 1800, "00:01:00;02"},
        {ntsc, 3597, "00:01:59;29"},   {ntsc, 3598, "00:02:00;02"},
        {ntsc, 17981, "00:09:59;29"},  {ntsc, 17982, "00:10:00;00"},
        {ntsc, 17983, "00:10:00;01"},  {ntsc, 19782, "00:11:00;02"},
        {ntsc, 107892, "01:00:00;00"}, {ntsc2, 3599, "00:00:59;59"},
        {ntsc2, 3600, "00:01:00;04"},  {ntsc2, 35964, "00:10:00;00"},
        {23.976, 24, "00:00:01:00"},  // counted at 24, nothing dropped
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Timecode(c.frames, c.fps), c.timecode) << c.fps << " " << c.frames;
        int64_t back = -1;
        std::string problem;
        if (c.frames < 86400 * 24) {
            EXPECT_TRUE(ParseTimecode(c.timecode, c.fps, back, problem) && back == c.frames)
                << c.timecode << " " << problem << " " << back;
        }
    }
}

/// The label after `label` (hours, minutes, seconds, frames) at `base` frames a
/// second, dropping `drop` frame numbers at each minute but every tenth: SMPTE
/// counted label by label, as a deck counts, independently of Timecode's sums.
void NextLabel(int label[4], int base, int drop)
{
    if (++label[3] < base)
        return;
    label[3] = 0;
    if (++label[2] < 60)
        return;
    label[2] = 0;
    if (++label[1] == 60) {
        label[1] = 0;
        label[0] = (label[0] + 1) % 24;
    }
    if (label[1] % 10 != 0)
        label[3] = drop;
}

TEST(Timecode, EveryFrameOverHoursHasTheLabelCountedFromTheStart)
{
    const struct {
        double fps;
        int base, drop;
        const char* start;
    } cases[] = {
        {30000.0 / 1001.0, 30, 2, "00:00:00;00"},
        {30000.0 / 1001.0, 30, 2, "00:59:59;29"},
        {30000.0 / 1001.0, 30, 2, "10:17:43;11"},
        {30000.0 / 1001.0, 30, 2, "23:58:00;02"},
        {29.97, 30, 2, "01:09:59;28"},
        {60000.0 / 1001.0, 60, 4, "00:00:00;00"},
        {60000.0 / 1001.0, 60, 4, "00:08:59;57"},
        {59.94, 60, 4, "23:55:00;04"},
        {24, 24, 0, "00:59:59:23"},
        {30, 30, 0, "23:59:00:00"},
    };
    constexpr int kFrames = 150000;  // past an hour and a half at every rate, past midnight from the late starts
    for (const auto& c : cases) {
        TokenRun run;
        run.fps = c.fps;
        run.frameStart = 1001;
        std::string problem;
        ASSERT_TRUE(ParseTimecode(c.start, c.fps, run.timecodeStart, problem)) << c.start << ": " << problem;
        int label[4];
        char sep = 0;
        ASSERT_EQ(std::sscanf(c.start, "%d:%d:%d%c%d", &label[0], &label[1], &label[2], &sep, &label[3]), 5);
        TokenFrame frame;
        int wrong = 0;
        for (int i = 0; i < kFrames && wrong < 5; ++i, NextLabel(label, c.base, c.drop)) {
            char expected[16];
            std::snprintf(expected, sizeof expected, "%02d:%02d:%02d%c%02d", label[0], label[1], label[2],
                          c.drop ? ';' : ':', label[3]);
            frame.frame = run.frameStart + i;
            std::string out;
            ASSERT_TRUE(ExpandTokens("{timecode}", run, frame, "", out, problem)) << problem;
            // Read back, the label is the frames since midnight: 144 ten-minute blocks a day.
            const int64_t perDay = 144 * (int64_t(c.base) * 600 - c.drop * 9);
            int64_t back = -1;
            const bool parsed = ParseTimecode(expected, c.fps, back, problem);
            if (out != expected || !parsed || back != (run.timecodeStart + i) % perDay) {
                ADD_FAILURE() << c.fps << " from " << c.start << ", frame " << i << ": " << out << ", expected "
                              << expected << " (read back as " << back << ")";
                ++wrong;
            }
        }
    }
}

TEST(Timecode, StartsWhereTheRunSaysAndRefusesWhatItCannotBe)
{
    TokenRun run = SampleRun();
    run.fps = 30000.0 / 1001.0;
    std::string problem;
    ASSERT_TRUE(ParseTimecode("01:00:00;00", run.fps, run.timecodeStart, problem)) << problem;
    TokenFrame frame = SampleFrame();
    frame.frame = run.frameStart + 1800;
    std::string out;
    ASSERT_TRUE(ExpandTokens("{timecode}", run, frame, "", out, problem));
    EXPECT_EQ(out, "01:01:00;02");

    int64_t frames = 0;
    for (const char* bad : {"00:01:00;00", "00:01:00;01", "24:00:00:00", "00:60:00:00", "00:00:00:30", "1:00:00:00",
                            "00:00:00", "00-00-00-00", "00:00:00:00x"}) {
        EXPECT_FALSE(ParseTimecode(bad, 30000.0 / 1001.0, frames, problem)) << bad;
        EXPECT_NE(problem.find(bad), std::string::npos) << problem;
    }
    EXPECT_TRUE(ParseTimecode("00:10:00;00", 30000.0 / 1001.0, frames, problem)) << problem;
    EXPECT_TRUE(ParseTimecode("00:01:00:00", 30, frames, problem)) << problem;
}

TEST(Timecode, IsTheFramesOwnWhateverTheRun)
{
    const double ntsc = 30000.0 / 1001.0;
    const struct {
        double fps;
        const char* start;  // --timecode-start; "" when not given
        int frame;
        const char* timecode;
    } cases[] = {
        {24, "", 0, "00:00:00:00"},
        {24, "", 110, "00:00:04:14"},
        {24, "01:00:00:00", 24, "01:00:01:00"},  // the timecode of frame 0
        {24, "01:00:00:00@1001", 1001, "01:00:00:00"},
        {24, "01:00:00:00@1001", 1000, "00:59:59:23"},
        {24, "01:00:00:00@1001", 1025, "01:00:01:00"},
        {24, "00:00:10:00@-24", 0, "00:00:11:00"},
        // Before 00:00:00:00 the clock wraps back from 24:00:00:00.
        {30, "", -1, "23:59:59:29"},
        {24, "00:00:00:00@10", 9, "23:59:59:23"},
        {ntsc, "", -1, "23:59:59;29"},
        {ntsc, "00:10:00;00@100", 99, "00:09:59;29"},
        {ntsc, "00:00:59;29@0", 1, "00:01:00;02"},
        {ntsc, "", -1800, "23:58:59;28"},
    };
    for (const auto& c : cases) {
        for (const int firstOfRun : {c.frame, c.frame - 100, -1000}) {
            TokenRun run;
            run.fps = c.fps;
            run.frameStart = firstOfRun;
            std::string problem;
            int64_t timecode = 0;
            int at = 0;
            if (*c.start) {
                ASSERT_TRUE(ParseTimecodeStart(c.start, c.fps, timecode, at, problem)) << c.start << ": " << problem;
            }
            SetTimecodeOf(run, timecode, at);
            TokenFrame frame;
            frame.frame = c.frame;
            std::string out;
            ASSERT_TRUE(ExpandTokens("{timecode}", run, frame, "", out, problem)) << problem;
            EXPECT_EQ(out, c.timecode) << c.fps << " " << c.start << " frame " << c.frame << " in a run from "
                                       << firstOfRun;
        }
    }
    int64_t frames = 0;
    int at = 0;
    std::string problem;
    for (const char* bad :
         {"01:00:00:00@", "01:00:00:00@x", "01:00:00:00@1000000000", "01:00:00:00@1@2", "@5", "01:00:00:00 @5"}) {
        EXPECT_FALSE(ParseTimecodeStart(bad, 24, frames, at, problem)) << bad;
        EXPECT_NE(problem.find(std::string("\"") + bad + "\""), std::string::npos) << problem;
    }
}

TEST(Tokens, CalendarOfEpoch)
{
    const struct {
        int64_t seconds;
        int y, mo, d, h, mi, s, yday;
    } cases[] = {
        {0, 1970, 1, 1, 0, 0, 0, 1},
        {951782400, 2000, 2, 29, 0, 0, 0, 60},
        {1767225599, 2025, 12, 31, 23, 59, 59, 365},
        {4107542400, 2100, 3, 1, 0, 0, 0, 60},
        {-1, 1969, 12, 31, 23, 59, 59, 365},
    };
    for (const auto& c : cases) {
        const CalendarTime t = CalendarOfEpoch(c.seconds);
        EXPECT_EQ((std::vector<int>{t.year, t.month, t.day, t.hour, t.minute, t.second, t.yearDay}),
                  (std::vector<int>{c.y, c.mo, c.d, c.h, c.mi, c.s, c.yday}))
            << c.seconds;
    }
}

}  // namespace
