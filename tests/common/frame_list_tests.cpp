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
        {"0-1000000", "--frames \"0-1000000\": more than 1000000 frames; a run takes at most 1000000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ErrorOf(c.text), c.message) << c.text;
    for (const char* bad : {"", "a-b", "-3", "1-", "1-2-3", "1.5", "1x2", "1-5x", "1,,2", "1-5,", "x2", "1234567890"})
        EXPECT_EQ(ErrorOf(bad), std::string("--frames \"") + bad +
                                    "\": expected frames such as 1-100, 1-100x2, 1-10,20,30-40 (frame numbers from 0)")
            << bad;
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
