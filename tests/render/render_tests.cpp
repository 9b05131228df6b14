// In-process tests of the native batch host's own code: the PNG codec against
// itself over every row filter, the file helpers, and the frame server's
// client against a stand-in server that answers what a test gives it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "batch/common/batch_error.h"
#include "batch/common/frame_protocol.h"
#include "batch/render/frame_server_client.h"
#include "batch/render/image_io.h"
#include "batch/render/posix_files.h"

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

void PutBigEndian32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

/// The CRC of the chunk whose length field is at `at` made right again.
void FixCrc(std::vector<uint8_t>& png, size_t at)
{
    const uint32_t length = uint32_t(png[at]) << 24 | uint32_t(png[at + 1]) << 16 | uint32_t(png[at + 2]) << 8 |
                            png[at + 3];
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = at + 4; i < at + 8 + length; ++i) {
        crc ^= png[i];
        for (int k = 0; k < 8; ++k)
            crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    PutBigEndian32(&png[at + 8 + length], ~crc);
}

TEST(NativePng, FilesNoDecoderCanReadAreRefused)
{
    const std::vector<Pixel64> frame = TestFrame(6, 4, 2);
    std::vector<uint8_t> good;
    std::string problem;
    ASSERT_TRUE(EncodePng(frame.data(), 6, 4, 8, 6, good, problem)) << problem;
    const size_t ihdr = 8, iend = good.size() - 12;
    struct Case {
        const char* what;
        void (*damage)(std::vector<uint8_t>& png, size_t ihdr, size_t iend);
        const char* problem;
    };
    const Case cases[] = {
        {"compression method 1", [](std::vector<uint8_t>& p, size_t h, size_t) { p[h + 8 + 10] = 1; FixCrc(p, h); },
         "damaged PNG (unknown compression method 1)"},
        {"filter method 1", [](std::vector<uint8_t>& p, size_t h, size_t) { p[h + 8 + 11] = 1; FixCrc(p, h); },
         "damaged PNG (unknown filter method 1)"},
        {"an unknown critical chunk",
         [](std::vector<uint8_t>& p, size_t, size_t e) {
             const uint8_t chunk[16] = {0, 0, 0, 4, 'X', 'Y', 'Z', 'w', 1, 2, 3, 4};
             p.insert(p.begin() + long(e), chunk, chunk + 16);
             FixCrc(p, e);
         },
         "damaged PNG (unknown critical chunk XYZw at byte "},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> png = good;
        c.damage(png, ihdr, iend);
        std::vector<Pixel64> room(frame.size());
        uint32_t w = 0, h = 0;
        problem.clear();
        EXPECT_FALSE(DecodePng(png.data(), png.size(), room.data(), room.size(), w, h, problem)) << c.what;
        EXPECT_EQ(problem.rfind(c.problem, 0), 0u) << c.what << ": " << problem;
    }
    // An unknown ancillary chunk is skipped.
    std::vector<uint8_t> png = good;
    const uint8_t chunk[16] = {0, 0, 0, 4, 'x', 'Y', 'Z', 'w', 1, 2, 3, 4};
    png.insert(png.begin() + long(iend), chunk, chunk + 16);
    FixCrc(png, iend);
    std::vector<Pixel64> room(frame.size());
    uint32_t w = 0, h = 0;
    EXPECT_TRUE(DecodePng(png.data(), png.size(), room.data(), room.size(), w, h, problem)) << problem;
}

/// A stand-in frame server in a folder of its own: a shell script that
/// writes `answers` to the client whatever it is sent, then reads until the
/// client closes its end.
class StandInServer {
public:
    explicit StandInServer(const std::string& answers)
    {
        char pattern[] = "/tmp/vmnative-server-XXXXXX";
        if (!mkdtemp(pattern))
            throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        std::ofstream(dir_ + "/answers", std::ios::binary) << answers;
        std::ofstream(dir_ + "/server.sh") << "cat '" << dir_ << "/answers'\nexec cat >/dev/null\n";
        command_.wineRun = "/bin/sh";
        command_.serverExe = dir_ + "/server.sh";
    }
    ~StandInServer()
    {
        unlink((dir_ + "/answers").c_str());
        unlink((dir_ + "/server.sh").c_str());
        rmdir(dir_.c_str());
    }
    const ServerCommand& Command() const { return command_; }

private:
    std::string dir_;
    ServerCommand command_;
};

/// `message` with its payload cut by one byte (the length field kept true),
/// or grown by one.
std::string CutShort(const std::string& message)
{
    frame_protocol::Writer w;
    std::string payload = message.substr(8, message.size() - 9);
    std::string out = message.substr(0, 4);
    w.U32(uint32_t(payload.size()));
    return out + w.Message(0).substr(8) + payload;
}

std::string OverLong(const std::string& message)
{
    frame_protocol::Writer w;
    w.U32(uint32_t(message.size() - 8 + 1));
    return message.substr(0, 4) + w.Message(0).substr(8) + message.substr(8) + "!";
}

TEST(NativeFrameServerClient, AnswersThatAreNotWholeMessagesEndTheRun)
{
    namespace fp = frame_protocol;
    const std::string ready = fp::EncodeReady({"a warning"});
    const std::string done = fp::EncodeFrameDone({true, {}});
    struct Case {
        const char* what;
        std::string answers;
        const char* startError;  ///< the start of Start's error; null: Start succeeds
        int status;
        FrameServer::Outcome outcome;  ///< of the one frame run after a good start
    };
    const Case cases[] = {
        {"whole answers", ready + done, nullptr, 0, FrameServer::Outcome::Answered},
        {"a Ready cut short", CutShort(ready), "the frame server broke the protocol", kExitUsage, {}},
        {"a Ready over-long", OverLong(ready), "the frame server broke the protocol", kExitUsage, {}},
        {"a FrameDone over-long", ready + OverLong(done), nullptr, 0, FrameServer::Outcome::Ended},
        {"a FrameDone cut short", ready + CutShort(done), nullptr, 0, FrameServer::Outcome::Ended},
        {"a whole refusal", fp::EncodeRefused({3, {"scene.json: bad"}}), "scene.json: bad", 3, {}},
        {"a refusal cut short", CutShort(fp::EncodeRefused({3, {"scene.json: bad"}})),
         "the frame server refused the run", kExitUsage, {}},
        {"a refusal with status 256", fp::EncodeRefused({256, {"bad"}}), "bad", kExitUsage, {}},
    };
    for (const Case& c : cases) {
        StandInServer server(c.answers);
        FrameServer client;
        std::vector<std::string> warnings;
        try {
            client.Start(server.Command(), fp::Hello(), 10.0, warnings);
            if (c.startError)
                ADD_FAILURE() << c.what << ": started; expected \"" << c.startError << "\"";
        } catch (const BatchError& e) {
            ASSERT_NE(c.startError, nullptr) << c.what << ": " << e.what();
            EXPECT_EQ(std::string(e.what()).rfind(c.startError, 0), 0u) << c.what << ": " << e.what();
            EXPECT_EQ(e.status(), c.status) << c.what;
            continue;
        }
        EXPECT_EQ(warnings, std::vector<std::string>{"a warning"}) << c.what;
        bool ok = false;
        std::vector<std::string> lines;
        std::string why;
        EXPECT_EQ(client.RunFrame(fp::Frame{1, 2, 2, 0}, 10.0, ok, lines, why), c.outcome) << c.what << ": " << why;
        EXPECT_EQ(ok, c.outcome == FrameServer::Outcome::Answered) << c.what;
    }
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

}  // namespace
