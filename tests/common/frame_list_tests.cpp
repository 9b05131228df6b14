// Frame lists as pipelines write them (ranges, steps, lists), and the files of
// a run's frames with outputs numbered from another first frame.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "batch/common/batch_error.h"
#include "batch/common/frame_pattern.h"

namespace {

std::string ErrorOf(const std::string& text)
{
    try {
        FrameList::Parse(text, "--frames");
    } catch (const BatchError& e) {
        return e.what();
    }
    return "";
}

TEST(FrameList, RangesStepsAndListsParseAndPrintShortest)
{
    const struct {
        const char* text;
        std::vector<int> numbers;
        const char* shortest;
    } cases[] = {
        {"7", {7}, "7"},
        {"0-3", {0, 1, 2, 3}, "0-3"},
        {"1-9x2", {1, 3, 5, 7, 9}, "1-9x2"},
        {"1-10x4", {1, 5, 9}, "1-9x4"},
        {"1-3,7,10-12", {1, 2, 3, 7, 10, 11, 12}, "1-3,7,10-12"},
        {"1,2,3", {1, 2, 3}, "1-3"},
        {"1,3", {1, 3}, "1,3"},
        {"5-5x9", {5}, "5"},
        {"1001-1005,1010-1020x5", {1001, 1002, 1003, 1004, 1005, 1010, 1015, 1020}, "1001-1005,1010-1020x5"},
        // A stepped range ends at its last frame taken, which the next part must pass.
        {"1-10x4,10", {1, 5, 9, 10}, "1-9x4,10"},
        {"0-999999999x999999999", {0, 999999999}, "0,999999999"},
        {"1-3x5", {1}, "1"},
    };
    for (const auto& c : cases) {
        const FrameList list = FrameList::Parse(c.text);
        EXPECT_EQ(list.Numbers(), c.numbers) << c.text;
        EXPECT_EQ(list.Text(), c.shortest) << c.text;
        EXPECT_EQ(FrameList::Parse(list.Text()).Numbers(), c.numbers) << c.text;
    }
    const FrameList list = FrameList::Parse("10-20x5");
    EXPECT_EQ(list.IndexOf(15), 1);
    EXPECT_EQ(list.IndexOf(16), -1);
}

TEST(FrameList, RefusalsNameTheList)
{
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"7-3", "--frames \"7-3\": in 7-3 the last frame comes before the first"},
        {"1-9x0", "--frames \"1-9x0\": in 1-9x0 the step is 0"},
        {"5,3", "--frames \"5,3\": frames must ascend, each once (3 comes after 5)"},
        {"1-5,5-9", "--frames \"1-5,5-9\": frames must ascend, each once (5 comes after 5)"},
        {"1-9x4,9", "--frames \"1-9x4,9\": frames must ascend, each once (9 comes after 9)"},
        {"10-20,3-4", "--frames \"10-20,3-4\": frames must ascend, each once (3 comes after 20)"},
        {"0-1000000", "--frames \"0-1000000\": more than 1000000 frames; a run takes at most 1000000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ErrorOf(c.text), c.message) << c.text;
    for (const char* bad : {"", "a-b", "1-", "1-2-3", "1.5", "1x2", "1-5x", "1,,2", "1-5,", "x2", "1234567890"})
        EXPECT_EQ(ErrorOf(bad), std::string("--frames \"") + bad +
                                    "\": expected frames such as 1-100, 1-100x2, 1-10,20,30-40, -10--1 (frame numbers "
                                    "from -999999999 to 999999999)")
            << bad;
}

TEST(FramePattern, FieldsWidthsAndPercentSigns)
{
    const struct {
        const char* pattern;
        int frame;
        const char* path;
        bool field;
    } cases[] = {
        {"shot_%04d.png", 7, "shot_0007.png", true},
        {"shot_%04d.png", 123456, "shot_123456.png", true},  // wider than its width: every digit
        {"%d.exr", 0, "0.exr", true},
        {"%09d", 42, "000000042", true},
        {"%01d", 42, "42", true},
        {"100%%_%03d.exr", 5, "100%_005.exr", true},
        {"%%%d%%", 5, "%5%", true},
        {"a%%04d_%d", 5, "a%04d_5", true},  // %% first: its 04d is text
        {"dir_%02d/f.png", 3, "dir_03/f.png", true},
        {"100%%.png", 5, "100%%.png", false},        // without a field, taken as typed
        {"shot_%4d.png", 5, "shot_%4d.png", false},  // a width without its 0 is no field
        {"shot_%010d.png", 5, "shot_%010d.png", false},
        {"%", 5, "%", false},
    };
    for (const auto& c : cases) {
        const FramePattern p = FramePattern::Parse(c.pattern, "--out");
        EXPECT_EQ(p.HasField(), c.field) << c.pattern;
        EXPECT_EQ(p.PathOf(c.frame), c.path) << c.pattern;
    }
    try {
        FramePattern::Parse("a_%04d_%d.png", "--out");
        ADD_FAILURE() << "two fields taken";
    } catch (const BatchError& e) {
        EXPECT_STREQ(e.what(), "--out \"a_%04d_%d.png\": more than one frame-number field (%d or %0Nd)");
    }
}

TEST(FramePattern, HashAndHoudiniFieldsSignedFramesAndEscapes)
{
    const struct {
        const char* pattern;
        int frame;
        const char* path;
        bool field;
    } cases[] = {
        {"plate.####.exr", 7, "plate.0007.exr", true},
        {"plate.####.exr", 12345, "plate.12345.exr", true},
        {"plate.#.exr", 42, "plate.42.exr", true},  // one # is no padding
        {"p.#########.x", 1, "p.000000001.x", true},
        {"plate.$F4.exr", 7, "plate.0007.exr", true},
        {"plate.$F.exr", 7, "plate.7.exr", true},
        {"$F2", 3, "03", true},
        // The sign before the zero-padded digits, the width counting it, as printf writes it.
        {"plate.####.exr", -5, "plate.-005.exr", true},
        {"plate.%04d.exr", -5, "plate.-005.exr", true},
        {"plate.$F4.exr", -1234, "plate.-1234.exr", true},
        {"plate.#.exr", -5, "plate.-5.exr", true},
        // %# and %$ write a # and a $ that are no field; %% a % beside them.
        {"take%#1_####.png", 3, "take#1_0003.png", true},
        {"take%#1.png", 3, "take#1.png", false},
        {"cost%$F.png", 3, "cost$F.png", false},
        {"100%%_%#_#.png", 3, "100%_#_3.png", true},
        // A $ not before F, and $F before a letter or a digit beyond its one, are no field.
        {"a$b.png", 3, "a$b.png", false},
        {"$FPS.png", 3, "$FPS.png", false},
        {"a$F12.png", 3, "a$F12.png", false},
        {"a$F0.png", 3, "a$F0.png", false},
        // Names that were taken as typed keep their meaning.
        {"100%%.png", 5, "100%%.png", false},
        {"a%%04d_%d", 5, "a%04d_5", true},
    };
    for (const auto& c : cases) {
        const FramePattern p = FramePattern::Parse(c.pattern, "--out");
        EXPECT_EQ(p.HasField(), c.field) << c.pattern;
        EXPECT_EQ(p.PathOf(c.frame), c.path) << c.pattern;
    }
    const struct {
        const char* pattern;
        const char* message;
    } refused[] = {
        {"a.####.%04d.png", "--out \"a.####.%04d.png\": more than one frame-number field (#### and %04d); write %# for "
                            "a # that is no frame number"},
        {"a.##_##.png", "--out \"a.##_##.png\": more than one frame-number field (## and ##); write %# for a # that is "
                        "no frame number"},
        {"$F4/a.#.png", "--out \"$F4/a.#.png\": more than one frame-number field ($F4 and #); write %# for a # and "
                        "%$ for a $ that are no frame number"},
    };
    for (const auto& c : refused) {
        try {
            FramePattern::Parse(c.pattern, "--out");
            ADD_FAILURE() << c.pattern << " taken";
        } catch (const BatchError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(FrameList, FramesBelowZeroTakeTheirSign)
{
    const struct {
        const char* text;
        std::vector<int> numbers;
        const char* shortest;
    } cases[] = {
        {"-5", {-5}, "-5"},
        {"-3-1", {-3, -2, -1, 0, 1}, "-3-1"},
        {"-10--7", {-10, -9, -8, -7}, "-10--7"},
        {"-9--1x4,0", {-9, -5, -1, 0}, "-9--1x4,0"},
        {"-999999999", {-999999999}, "-999999999"},
    };
    for (const auto& c : cases) {
        const FrameList list = FrameList::Parse(c.text);
        EXPECT_EQ(list.Numbers(), c.numbers) << c.text;
        EXPECT_EQ(list.Text(), c.shortest) << c.text;
        EXPECT_EQ(FrameList::Parse(list.Text()).Numbers(), c.numbers) << c.text;
    }
    EXPECT_EQ(ErrorOf("-1--3"), "--frames \"-1--3\": in -1--3 the last frame comes before the first");
    for (const char* bad : {"--3", "-", "1---3", "-1-", "- 1", "-1000000000", "+3"})
        EXPECT_EQ(ErrorOf(bad), std::string("--frames \"") + bad +
                                    "\": expected frames such as 1-100, 1-100x2, 1-10,20,30-40, -10--1 (frame numbers "
                                    "from -999999999 to 999999999)")
            << bad;
    const std::vector<FramePaths> paths =
        PlanFramePaths("plate.####.exr", "out/$F4.png", true, FrameList::Parse("-2-0"));
    ASSERT_EQ(paths.size(), 3u);
    EXPECT_EQ(paths[0].in, "plate.-002.exr");
    EXPECT_EQ(paths[0].out, "out/-002.png");
    EXPECT_EQ(paths[2].out, "out/0000.png");
}

TEST(FrameList, OutputsMayBeNumberedFromAnotherFirstFrame)
{
    const std::vector<FramePaths> renumbered =
        PlanFramePaths("plate.%04d.exr", "out/shot.%04d.png", true, FrameList::Parse("1001-1005x2"), 1);
    ASSERT_EQ(renumbered.size(), 3u);
    EXPECT_EQ(renumbered[0].in, "plate.1001.exr");
    EXPECT_EQ(renumbered[0].out, "out/shot.0001.png");
    EXPECT_EQ(renumbered[2].number, 1005);
    EXPECT_EQ(renumbered[2].out, "out/shot.0005.png");
    EXPECT_EQ(PlanFramePaths("p%d", "o%d", true, FrameList::Parse("3,8"))[1].out, "o8");
}

}  // namespace
