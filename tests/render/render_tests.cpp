// In-process tests of vmrender's own code: the PNG codec against itself over
// every row filter, the file helpers, and how the command line ends.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "batch/render/cli.h"
#include "batch/render/frame_pipeline.h"
#include "batch/render/image_io.h"
#include "batch/render/posix_files.h"
#include "tests/support/test_consoles.h"

namespace {

/// A frame whose rows favour each of the five row filters somewhere: flat
/// runs, horizontal and vertical gradients, noise.
std::vector<Pixel64> TestFrame(uint32_t w, uint32_t h, unsigned seed)
{
    std::mt19937 random(seed);
    std::vector<Pixel64> frame(size_t(w) * h);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            Pixel64& p = frame[size_t(y) * w + x];
            switch (y % 4) {
            case 0: p = {uint16_t(x * 977), uint16_t(x * 131), 40000, 65535}; break;
            case 1: p = {uint16_t(y * 1999), uint16_t(y * 7), uint16_t(x + y), 65535}; break;
            case 2: p = {12345, 12345, 12345, uint16_t(x * 50)}; break;
            default:
                p = {uint16_t(random()), uint16_t(random()), uint16_t(random()), uint16_t(random())};
            }
        }
    }
    return frame;
}

TEST(NativePng, EncodedFramesDecodeToTheSamePixels)
{
    const uint32_t sizes[][2] = {{1, 1}, {7, 3}, {64, 33}, {301, 17}};
    for (const auto& size : sizes) {
        for (const int depth : {16, 8}) {
            for (const int level : {0, 1, 6, 9}) {
                const std::vector<Pixel64> frame = TestFrame(size[0], size[1], size[0] + unsigned(depth));
                std::vector<uint8_t> png;
                std::string problem;
                ASSERT_TRUE(EncodePng(frame.data(), size[0], size[1], depth, level, png, problem)) << problem;
                std::vector<Pixel64> back(frame.size(), Pixel64{1, 2, 3, 4});
                uint32_t w = 0, h = 0;
                ASSERT_TRUE(DecodePng(png.data(), png.size(), back.data(), back.size(), w, h, problem)) << problem;
                EXPECT_EQ(w, size[0]);
                EXPECT_EQ(h, size[1]);
                size_t wrong = 0;
                for (size_t i = 0; i < frame.size(); ++i) {
                    const uint16_t* a = &frame[i].r;
                    const uint16_t* b = &back[i].r;
                    for (int c = 0; c < 4; ++c) {
                        const uint16_t want = depth == 16 ? a[c] : uint16_t(((a[c] * 255u + 32767u) / 65535u) * 257u);
                        wrong += b[c] != want;
                    }
                }
                EXPECT_EQ(wrong, 0u) << size[0] << " x " << size[1] << ", " << depth << " bits, level " << level;
            }
        }
    }
}

TEST(NativePng, AFrameLargerThanItsRoomIsRefused)
{
    const std::vector<Pixel64> frame = TestFrame(8, 8, 1);
    std::vector<uint8_t> png;
    std::string problem;
    ASSERT_TRUE(EncodePng(frame.data(), 8, 8, 16, 6, png, problem));
    std::vector<Pixel64> room(63);
    uint32_t w = 0, h = 0;
    EXPECT_FALSE(DecodePng(png.data(), png.size(), room.data(), room.size(), w, h, problem));
    EXPECT_EQ(problem.rfind("changed since it was checked", 0), 0u) << problem;
}

TEST(NativeFiles, PathKeysMeetForSpellingsOfOnePathAndKeepCase)
{
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(PathKey("/a//b/./c/../d.png"), "/a/b/d.png");
    EXPECT_EQ(PathKey("x.png"), PathKey(std::string(cwd) + "/sub/../x.png"));
    EXPECT_NE(PathKey("/a/A.png"), PathKey("/a/a.png"));
    EXPECT_EQ(PathKey("/.."), "/");
}

TEST(NativeFiles, TemporaryOutputsTakeFreeNamesAndLeaveNothingBehind)
{
    char pattern[] = "/tmp/vmnative-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string target = dir + "/o.png";
    std::string problem;
    {
        TempOutput a, b;
        ASSERT_TRUE(a.Create(target, problem)) << problem;
        ASSERT_TRUE(b.Create(target, problem)) << problem;
        EXPECT_NE(a.Path(), b.Path());
        EXPECT_EQ(ProbePath(a.Path()), PathKind::File);
        ASSERT_TRUE(WriteWholeFile(b.Path(), "new", 3, problem)) << problem;
        ASSERT_TRUE(b.Commit(problem)) << problem;
    }
    std::vector<uint8_t> data;
    ASSERT_TRUE(ReadFileBytes(target, 100, data, problem));
    EXPECT_EQ(std::string(data.begin(), data.end()), "new");
    EXPECT_EQ(unlink(target.c_str()), 0);
    EXPECT_EQ(rmdir(dir.c_str()), 0) << "a temporary file was left behind";
}

TEST(NativeCommandLine, AnExceptionOfAnyKindEndsAsOneLineAndTheDocumentedStatus)
{
    struct Case {
        int framesWritten;
        int status;
    };
    for (const Case c : {Case{0, 2}, Case{1, 1}}) {
        gFramesWritten = c.framesWritten;
        FailingConsole<std::runtime_error> library(std::runtime_error("stdout is gone"));
        EXPECT_EQ(RunNativeCommandLine({"render", "--help"}, library), c.status);
        EXPECT_EQ(library.errors, "vellumark: internal error: stdout is gone\n");
        FailingConsole<int> unknown(7);
        EXPECT_EQ(RunNativeCommandLine({"render", "--help"}, unknown), c.status);
        EXPECT_EQ(unknown.errors, "vellumark: internal error: an exception of unknown type\n");
    }
    gFramesWritten = 0;
}

}  // namespace
