// In-process tests of the native batch host's own code: the PNG codec against
// itself over every row filter, the samples a frame keeps from its input to its
// output in every sample type (read back with OpenImageIO directly), the
// checks made before memory is sized from a header, the flush of every output,
// the file helpers, how the command line ends, and the frame server's client
// against a stand-in server that answers what a test gives it.
//
// The program interposes operator new (to see the largest request),
// fdatasync/fsync (to see which files were flushed, and how large they were)
// and the open calls (to count the opens of one file).
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "batch/common/batch_error.h"
#include "batch/common/frame_protocol.h"
#include "batch/render/cli.h"
#include "batch/render/run/frame_pipeline.h"
#include "batch/render/servers/frame_server_client.h"
#include <OpenImageIO/imageio.h>
#include <libdeflate.h>
#include <zlib.h>

#include "batch/render/images/openexr/exr_chunks.h"
#include "batch/render/images/frame_samples.h"
#include "batch/render/images/image_io.h"
#include "batch/render/images/tiff/tiff_strips.h"
#include "batch/render/posix/posix_files.h"
#include "batch/render/posix/processes.h"
#include "tests/render/temp_dir.h"
#include "tests/support/test_consoles.h"

namespace {

std::atomic<size_t> gLargestAllocation{0};
/// Larger than anything a test here needs: refused, so that a fault asking for
/// it fails its test instead of the machine.
constexpr size_t kRefusedAllocation = size_t(2) << 30;

struct Flush {
    dev_t device;
    ino_t inode;
    off_t size;  ///< the file's size when it was flushed
};
std::mutex gFlushMutex;
std::vector<Flush> gFlushes;

int RecordFlush(int fd, const char* name)
{
    using Call = int (*)(int);
    struct stat st;
    if (fstat(fd, &st) == 0) {
        std::lock_guard<std::mutex> lock(gFlushMutex);
        gFlushes.push_back(Flush{st.st_dev, st.st_ino, st.st_size});
    }
    const auto real = reinterpret_cast<Call>(dlsym(RTLD_NEXT, name));
    return real ? real(fd) : 0;
}

/// Opens of the file named here, by every open call of the process.
std::mutex gOpenMutex;
std::string gWatchedPath;
int gOpensOfWatched = 0;

void RecordOpen(const char* path)
{
    std::lock_guard<std::mutex> lock(gOpenMutex);
    if (path && !gWatchedPath.empty() && gWatchedPath == path)
        ++gOpensOfWatched;
}

template <typename Call>
Call Real(const char* name)
{
    return reinterpret_cast<Call>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int open(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_t(va_arg(args, int));
    va_end(args);
    RecordOpen(path);
    return Real<int (*)(const char*, int, ...)>("open")(path, flags, mode);
}
extern "C" int open64(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_t(va_arg(args, int));
    va_end(args);
    RecordOpen(path);
    return Real<int (*)(const char*, int, ...)>("open64")(path, flags, mode);
}
extern "C" int openat(int dir, const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_t(va_arg(args, int));
    va_end(args);
    RecordOpen(path);
    return Real<int (*)(int, const char*, int, ...)>("openat")(dir, path, flags, mode);
}
extern "C" FILE* fopen(const char* path, const char* mode)
{
    RecordOpen(path);
    return Real<FILE* (*)(const char*, const char*)>("fopen")(path, mode);
}
extern "C" FILE* fopen64(const char* path, const char* mode)
{
    RecordOpen(path);
    return Real<FILE* (*)(const char*, const char*)>("fopen64")(path, mode);
}

// The replacement pair is malloc and free; GCC cannot see that they match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t n)
{
    size_t seen = gLargestAllocation.load();
    while (n > seen && !gLargestAllocation.compare_exchange_weak(seen, n)) {
    }
    if (n >= kRefusedAllocation)
        throw std::bad_alloc();
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
// Every other form of the pair is replaced too: a sanitizer's runtime replaces
// those the program leaves, and a block of its allocator freed here with
// free() (or one of malloc's freed by its delete) is a mismatch it reports.
void* operator new(size_t n, const std::nothrow_t&) noexcept
{
    try {
        return ::operator new(n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](size_t n) { return ::operator new(n); }
void* operator new[](size_t n, const std::nothrow_t& tag) noexcept { return ::operator new(n, tag); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

/// posix_fallocate and madvise's reservation answer this error while it is not 0.
std::atomic<int> gRefuseReservations{0};

extern "C" int madvise(void* address, size_t length, int advice) noexcept
{
    if (gRefuseReservations && advice == 23 /* MADV_POPULATE_WRITE */) {
        errno = EFAULT;  // what the kernel answers when a page would fault for want of memory
        return -1;
    }
    return Real<int (*)(void*, size_t, int)>("madvise")(address, length, advice);
}

extern "C" int posix_fallocate(int fd, off_t offset, off_t length)
{
    if (gRefuseReservations)
        return gRefuseReservations;
    return Real<int (*)(int, off_t, off_t)>("posix_fallocate")(fd, offset, length);
}
extern "C" int posix_fallocate64(int fd, off_t offset, off_t length)
{
    if (gRefuseReservations)
        return gRefuseReservations;
    return Real<int (*)(int, off_t, off_t)>("posix_fallocate64")(fd, offset, length);
}

/// copy_file_range answers this error while it is not 0; kKernelCopies counts
/// the copies it made.
std::atomic<int> gCopyError{0};
std::atomic<int> gKernelCopies{0};

extern "C" ssize_t copy_file_range(int in, loff_t* inAt, int out, loff_t* outAt, size_t n, unsigned flags)
{
    if (gCopyError) {
        errno = gCopyError;
        return -1;
    }
    ++gKernelCopies;
    return Real<ssize_t (*)(int, loff_t*, int, loff_t*, size_t, unsigned)>("copy_file_range")(in, inAt, out, outAt, n,
                                                                                              flags);
}

extern "C" int fdatasync(int fd) { return RecordFlush(fd, "fdatasync"); }
extern "C" int fsync(int fd) { return RecordFlush(fd, "fsync"); }

namespace {

using OIIO::TypeDesc;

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
            default: p = {uint16_t(random()), uint16_t(random()), uint16_t(random()), uint16_t(random())};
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
    const uint32_t length =
        uint32_t(png[at]) << 24 | uint32_t(png[at + 1]) << 16 | uint32_t(png[at + 2]) << 8 | png[at + 3];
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
        {"compression method 1",
         [](std::vector<uint8_t>& p, size_t h, size_t) {
             p[h + 8 + 10] = 1;
             FixCrc(p, h);
         },
         "damaged PNG (compression method 1 in its header; PNG defines 0 alone)"},
        {"filter method 1",
         [](std::vector<uint8_t>& p, size_t h, size_t) {
             p[h + 8 + 11] = 1;
             FixCrc(p, h);
         },
         "damaged PNG (filter method 1 in its header; PNG defines 0 alone)"},
        {"an unknown critical chunk",
         [](std::vector<uint8_t>& p, size_t, size_t e) {
             const uint8_t chunk[16] = {0, 0, 0, 4, 'X', 'Y', 'Z', 'w', 1, 2, 3, 4};
             p.insert(p.begin() + long(e), chunk, chunk + 16);
             FixCrc(p, e);
         },
         "damaged PNG (critical chunk XYZw at byte "},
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
    const std::string ready = fp::EncodeReady({"a warning"}, false);
    const std::string done = fp::EncodeFrameDone(true, {}, {});
    struct Case {
        const char* what;
        std::string answers;
        const char* startError;  ///< the start of Start's error; null: Start succeeds
        int status;
        FrameServer::Outcome outcome;  ///< of the one frame run after a good start
    };
    const Case cases[] = {
        {"whole answers", ready + done, nullptr, 0, FrameServer::Outcome::Answered},
        {"a Ready cut short", CutShort(ready), "the frame server broke the frame protocol", kExitFramesFailed, {}},
        {"a Ready over-long", OverLong(ready), "the frame server broke the frame protocol", kExitFramesFailed, {}},
        {"a FrameDone over-long", ready + OverLong(done), nullptr, 0, FrameServer::Outcome::Ended},
        {"a FrameDone cut short", ready + CutShort(done), nullptr, 0, FrameServer::Outcome::Ended},
        {"a whole refusal", fp::EncodeRefused(3, {"scene.json: bad"}), "scene.json: bad", 3, {}},
        {"a refusal cut short",
         CutShort(fp::EncodeRefused(3, {"scene.json: bad"})),
         "the frame server broke the frame protocol",
         kExitFramesFailed,
         {}},
        {"a refusal with status 256", fp::EncodeRefused(256, {"bad"}), "bad", kExitUsage, {}},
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
        std::vector<fp::RowRange> changed;
        EXPECT_EQ(client.RunFrame(fp::Frame{1, 2, 2, 0, TokenFrame()}, 10.0, ok, lines, changed, why), c.outcome)
            << c.what << ": " << why;
        EXPECT_EQ(ok, c.outcome == FrameServer::Outcome::Answered) << c.what;
    }
}

/// Whether `pid` names a process that has not ended (a zombie has ended).
bool Running(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos)
        return false;
    const char state = line[line.rfind(')') + 2];
    return state != 'Z' && state != 'X';
}

TEST(NativeProcesses, AProcessEndsWithItsOwnerUnlessItIsHandedOverAndItsStatusIsKnownToItsParent)
{
    Launch sleeper;
    sleeper.argv = {"/bin/sleep", "60"};
    std::string problem;
    pid_t pid = -1;
    {
        Process p;
        ASSERT_TRUE(p.Start(sleeper, problem)) << problem;
        pid = p.Pid();
        EXPECT_TRUE(Running(pid));
    }
    // Killed and reaped: not even a zombie is left.
    EXPECT_EQ(kill(pid, 0), -1) << "the process outlived its owner";

    Process handed;
    {
        Process p;
        ASSERT_TRUE(p.Start(sleeper, problem)) << problem;
        pid = p.Pid();
        handed = p.HandOver();
        EXPECT_FALSE(p.Valid());
    }
    EXPECT_TRUE(Running(pid)) << "the first owner ended a process it had handed over";
    ASSERT_TRUE(handed.Valid());
    EXPECT_FALSE(handed.IsChild());
    handed.Kill();
    EXPECT_FALSE(Running(pid));
    EXPECT_EQ(waitpid(pid, nullptr, 0), pid);  // this process is still its parent

    const struct {
        const char* script;
        int status;
    } ends[] = {{"exit 3", 3}, {"kill -9 $$", 128 + SIGKILL}};
    for (const auto& end : ends) {
        Launch launch;
        launch.argv = {"sh", "-c", end.script};
        launch.searchPath = true;
        Process p;
        ASSERT_TRUE(p.Start(launch, problem)) << problem;
        EXPECT_TRUE(p.Ended(true));
        EXPECT_EQ(p.ExitStatus(), end.status) << end.script;
    }

    Launch missing;
    missing.argv = {"/nonexistent/program"};
    Process none;
    EXPECT_FALSE(none.Start(missing, problem));
    EXPECT_EQ(problem, "No such file or directory");
    EXPECT_FALSE(none.Valid());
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

/// The names of /dev/shm's frame slot files now.
std::vector<std::string> SlotFilesNow()
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator("/dev/shm"))
        if (e.path().filename().string().rfind("vellumark-frames-" + std::to_string(getpid()) + "-", 0) == 0)
            names.push_back(e.path().string());
    return names;
}

TEST(NativeSlots, FramesInFlightWithoutMemoryAreRefusedBeforeAnythingIsWritten)
{
    TempDir dir;
    const std::vector<Pixel64> frame = TestFrame(16, 8, 3);
    std::vector<uint8_t> png;
    std::string problem;
    ASSERT_TRUE(EncodePng(frame.data(), 16, 8, 16, 6, png, problem)) << problem;
    std::ofstream(dir.File("in.png"), std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
    CapturingConsole console;
    gRefuseReservations = ENOSPC;
    const int status = RunNativeCommandLine({"render", "--in", dir.File("in.png"), "--out", dir.File("out_%d.png"),
                                             "--frames", "0-5", "--jobs", "2"},
                                            console);
    gRefuseReservations = 0;
    EXPECT_EQ(status, 2);
    const std::string text = console.Text();
    EXPECT_NE(text.find(": no room for a frame in flight (64 KiB: No space left on device)"), std::string::npos)
        << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    for (int n = 0; n <= 5; ++n)
        EXPECT_FALSE(std::filesystem::exists(dir.File("out_" + std::to_string(n) + ".png")));
    EXPECT_TRUE(SlotFilesNow().empty()) << "a slot file was left: " << SlotFilesNow().front();
}

TEST(NativePng, AHeaderIsCheckedAgainstItsRoomBeforeAnythingIsSizedFromIt)
{
    // 65 bytes whose header claims 65535 x 32768 pixels of 16-bit RGBA: 17 GB
    // of image data, were anything sized from it first.
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    auto chunk = [&](const char* type, std::vector<uint8_t> body) {
        const uint32_t n = uint32_t(body.size());
        png.insert(png.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
        std::vector<uint8_t> typed(type, type + 4);
        typed.insert(typed.end(), body.begin(), body.end());
        const uint32_t crc = libdeflate_crc32(0, typed.data(), typed.size());
        png.insert(png.end(), typed.begin(), typed.end());
        png.insert(png.end(), {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)});
    };
    chunk("IHDR", {0, 0, 0xFF, 0xFF, 0, 0, 0x80, 0, 16, 6, 0, 0, 0});
    chunk("IDAT", {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});
    chunk("IEND", {});
    ASSERT_EQ(png.size(), 65u);
    std::vector<Pixel64> room(64);
    uint32_t w = 0, h = 0;
    std::string problem;
    gLargestAllocation = 0;
    EXPECT_FALSE(DecodePng(png.data(), png.size(), room.data(), room.size(), w, h, problem));
    EXPECT_EQ(problem, "changed since it was checked (now 65535 x 32768 pixels)");
    EXPECT_LT(gLargestAllocation.load(), size_t(1) << 20);
}

/// Samples at the edges of what each type holds: above 1, below 0, tiny,
/// subnormal, signed zero, NaN, infinities, the largest, the 16-bit steps.
const float kEdges[] = {4.0f,
                        -0.1f,
                        1e-5f,
                        std::numeric_limits<float>::denorm_min(),
                        -0.0f,
                        std::numeric_limits<float>::quiet_NaN(),
                        std::numeric_limits<float>::infinity(),
                        -std::numeric_limits<float>::infinity(),
                        std::numeric_limits<float>::max(),
                        0.5f,
                        1.0f,
                        0.0f,
                        65504.0f,
                        6.1035156e-05f,
                        5.9604645e-08f,
                        1.0f / 65535,
                        65534.0f / 65535,
                        0.25f,
                        2.0f,
                        -1.0f};
constexpr int kEdgeCount = int(sizeof kEdges / sizeof kEdges[0]);

/// The host's 16 bits of a sample as documented: clipped to 0..1, times
/// 65535, rounded half up; NaN as 0.
uint16_t Documented16(float v)
{
    if (std::isnan(v) || v <= 0)
        return 0;
    if (v >= 1)
        return 65535;
    return uint16_t(std::floor(double(v) * 65535.0 + 0.5));
}

/// Writes an image with OpenImageIO: `values` (float, interleaved) stored as
/// `formats` a channel.
void MakeImage(const std::string& path, int width, int height, const std::vector<std::string>& names,
               const std::vector<TypeDesc>& formats, const std::vector<float>& values)
{
    auto out = OIIO::ImageOutput::create(path);
    ASSERT_TRUE(out) << path;
    OIIO::ImageSpec spec(width, height, int(names.size()), formats[0]);
    spec.channelnames = names;
    bool mixed = false;
    for (const TypeDesc& t : formats)
        mixed = mixed || t != formats[0];
    if (mixed)
        spec.channelformats = formats;
    spec.alpha_channel = 3;
    spec.attribute("oiio:UnassociatedAlpha", 1);
    spec.attribute("compression", "none");
    ASSERT_TRUE(out->open(path, spec)) << out->geterror();
    ASSERT_TRUE(out->write_image(TypeDesc::FLOAT, values.data())) << out->geterror();
    ASSERT_TRUE(out->close()) << out->geterror();
}

/// Every channel of an image as stored (unassociated alpha left as it is),
/// with its header.
std::vector<uint8_t> StoredSamples(const std::string& path, OIIO::ImageSpec& spec)
{
    OIIO::ImageSpec asStored;
    asStored.attribute("oiio:UnassociatedAlpha", 1);
    auto in = OIIO::ImageInput::open(path, &asStored);
    EXPECT_TRUE(in) << OIIO::geterror();
    if (!in)
        return {};
    spec = in->spec();
    std::vector<uint8_t> data(spec.image_bytes(true));
    EXPECT_TRUE(in->read_image(0, 0, 0, spec.nchannels, TypeDesc::UNKNOWN, data.data())) << in->geterror();
    return data;
}

/// One sample converted by OpenImageIO, as its bytes.
std::vector<uint8_t> Converted(TypeDesc from, const void* value, TypeDesc to)
{
    std::vector<uint8_t> bytes(to.size());
    OIIO::convert_pixel_values(from, value, to, bytes.data(), 1);
    return bytes;
}

TypeDesc TypeOfSamples(SampleType s)
{
    return s == SampleType::Uint8    ? TypeDesc::UINT8
           : s == SampleType::Uint16 ? TypeDesc::UINT16
           : s == SampleType::Half   ? TypeDesc::HALF
                                     : TypeDesc::FLOAT;
}

TEST(NativeFrameSamples, PixelsTheFiltersLeaveKeepTheirSamplesAndChangedOnesTakeTheFiltersValue)
{
    struct Case {
        const char* name;
        const char* extension;
        TypeDesc input;
        SampleType output;
    };
    const Case cases[] = {
        {"half OpenEXR into half", "exr", TypeDesc::HALF, SampleType::Half},
        {"half OpenEXR into float", "exr", TypeDesc::HALF, SampleType::Float},
        {"float OpenEXR into float", "exr", TypeDesc::FLOAT, SampleType::Float},
        {"float OpenEXR into half", "exr", TypeDesc::FLOAT, SampleType::Half},
        {"float TIFF into float", "tif", TypeDesc::FLOAT, SampleType::Float},
        {"float TIFF into 16 bits", "tif", TypeDesc::FLOAT, SampleType::Uint16},
        {"float TIFF into 8 bits", "tif", TypeDesc::FLOAT, SampleType::Uint8},
        {"16-bit TIFF into 16 bits", "tif", TypeDesc::UINT16, SampleType::Uint16},
        {"16-bit TIFF into float", "tif", TypeDesc::UINT16, SampleType::Float},
        {"8-bit TIFF into 8 bits", "tif", TypeDesc::UINT8, SampleType::Uint8},
        {"8-bit TIFF into 16 bits", "tif", TypeDesc::UINT8, SampleType::Uint16},
    };
    // Rows 0 and 1 stamped, 2 and 3 not; each row shifted: every edge in every channel.
    const int width = kEdgeCount, height = 4;
    std::vector<float> values;
    for (int i = 0; i < width * height * 4; ++i)
        values.push_back(kEdges[(i + i / (width * 4)) % kEdgeCount]);
    const Pixel64 stamped{1000, 32767, 0, 65535};
    const size_t changed[] = {3, 10, size_t(width) + 6};
    // Written once not knowing which rows the filters changed, once told (as
    // the frame server tells), with the same result.
    const RowRanges stampedRows = {frame_protocol::RowRange{0, 2}};
    TempDir dir;
    for (const auto& [c, told] : [&] {
             std::vector<std::pair<Case, const RowRanges*>> all;
             for (const Case& k : cases)
                 for (const RowRanges* r : {static_cast<const RowRanges*>(nullptr), &stampedRows})
                     all.emplace_back(k, r);
             return all;
         }()) {
        SCOPED_TRACE(std::string(c.name) + (told ? ", told the rows changed" : ""));
        const std::string in = dir.File(std::string(c.name) + "." + c.extension);
        const std::string outPath = dir.File(std::string(c.name) + " out." + c.extension);
        MakeImage(in, width, height, {"R", "G", "B", "A"}, std::vector<TypeDesc>(4, c.input), values);
        OIIO::ImageSpec inSpec;
        const std::vector<uint8_t> before = StoredSamples(in, inSpec);
        OutputEncoding encoding;
        encoding.format = FormatOfOutput(outPath);
        encoding.samples = c.output;
        std::vector<Pixel64> frame(size_t(width) * height, Pixel64{1, 2, 3, 4});
        FrameExtras extras;
        uint32_t w = 0, h = 0;
        std::string problem;
        ASSERT_TRUE(ReadImage(in, encoding, frame.data(), frame.size(), extras, w, h, problem)) << problem;
        ASSERT_EQ(w, uint32_t(width));
        ASSERT_EQ(h, uint32_t(height));
        // The frame the filters see.
        const size_t inBytes = c.input.size();
        for (size_t i = 0; i < frame.size(); ++i) {
            const uint16_t* got = &frame[i].r;
            for (int ch = 0; ch < 4; ++ch) {
                float v = 0;
                OIIO::convert_pixel_values(c.input, before.data() + (i * 4 + size_t(ch)) * inBytes, TypeDesc::FLOAT, &v,
                                           1);
                const uint16_t want = c.input == TypeDesc::UINT16  ? uint16_t(std::lround(double(v) * 65535))
                                      : c.input == TypeDesc::UINT8 ? uint16_t(std::lround(double(v) * 255) * 257)
                                                                   : Documented16(v);
                EXPECT_EQ(got[ch], want) << "pixel " << i << " channel " << ch << " value " << v;
            }
        }
        for (const size_t i : changed)
            frame[i] = stamped;
        std::ofstream(outPath).close();
        ASSERT_TRUE(WriteImage(outPath, frame.data(), w, h, encoding, extras, problem, CodecThreads(), told))
            << problem;

        OIIO::ImageSpec outSpec;
        const std::vector<uint8_t> after = StoredSamples(outPath, outSpec);
        const TypeDesc outType = TypeOfSamples(c.output);
        ASSERT_EQ(outSpec.nchannels, 4);
        ASSERT_EQ(outSpec.format, outType);
        const bool kept = (c.input == TypeDesc::HALF || c.input == TypeDesc::FLOAT) &&
                          (c.output == SampleType::Half || c.output == SampleType::Float);
        int wrong = 0;
        for (size_t i = 0; i < frame.size(); ++i) {
            const bool isChanged = std::find(std::begin(changed), std::end(changed), i) != std::end(changed);
            for (int ch = 0; ch < 4; ++ch) {
                const uint16_t filterValue = (&frame[i].r)[ch];
                const std::vector<uint8_t> want =
                    !isChanged && kept ? Converted(c.input, before.data() + (i * 4 + size_t(ch)) * inBytes, outType)
                                       : Converted(TypeDesc::UINT16, &filterValue, outType);
                const uint8_t* got = after.data() + (i * 4 + size_t(ch)) * outType.size();
                if (std::memcmp(got, want.data(), want.size()) != 0 && ++wrong <= 5)
                    ADD_FAILURE() << "pixel " << i << " channel " << ch << (isChanged ? " (stamped)" : "")
                                  << " differs from what was expected";
            }
        }
    }
}

TEST(NativeFrameSamples, ChannelsPastRgbaKeepTheirSamplesAndTypesWhereTheOutputHoldsThem)
{
    const int width = kEdgeCount, height = 1;
    const std::vector<std::string> names = {"R", "G", "B", "A", "N.x", "Z", "mask"};
    const std::vector<TypeDesc> formats = {TypeDesc::HALF, TypeDesc::HALF,  TypeDesc::HALF, TypeDesc::HALF,
                                           TypeDesc::HALF, TypeDesc::FLOAT, TypeDesc::HALF};
    std::vector<float> values;
    for (int i = 0; i < width * height * int(names.size()); ++i)
        values.push_back(kEdges[(i * 3) % kEdgeCount]);
    TempDir dir;
    const std::string in = dir.File("layers.exr");
    MakeImage(in, width, height, names, formats, values);
    OIIO::ImageSpec inSpec;
    const std::vector<uint8_t> before = StoredSamples(in, inSpec);
    const size_t inPixel = inSpec.pixel_bytes(true);
    struct Case {
        const char* out;
        SampleType samples;
        bool ownTypes;  ///< each extra channel in its own type (else the output's)
    };
    for (const Case c : {Case{"out.exr", SampleType::Half, true}, Case{"out32.exr", SampleType::Float, true},
                         Case{"out.tif", SampleType::Float, false}}) {
        SCOPED_TRACE(c.out);
        OutputEncoding encoding;
        encoding.format = FormatOfOutput(c.out);
        encoding.samples = c.samples;
        std::vector<Pixel64> frame(size_t(width) * height);
        FrameExtras extras;
        uint32_t w = 0, h = 0;
        std::string problem;
        ASSERT_TRUE(ReadImage(in, encoding, frame.data(), frame.size(), extras, w, h, problem)) << problem;
        frame[4] = Pixel64{7, 8, 9, 65535};  // extra channels stay under the text too
        const std::string outPath = dir.File(c.out);
        std::ofstream(outPath).close();
        ASSERT_TRUE(WriteImage(outPath, frame.data(), w, h, encoding, extras, problem)) << problem;
        OIIO::ImageSpec outSpec;
        const std::vector<uint8_t> after = StoredSamples(outPath, outSpec);
        if (c.ownTypes) {  // TIFF stores no channel names
            ASSERT_EQ(outSpec.channelnames, inSpec.channelnames);
        }
        ASSERT_EQ(outSpec.nchannels, 7);
        for (int ch = 4; ch < 7; ++ch) {
            const TypeDesc inType = inSpec.channelformat(ch);
            const TypeDesc outType = c.ownTypes ? inType : TypeOfSamples(c.samples);
            EXPECT_EQ(outSpec.channelformat(ch), outType) << inSpec.channelnames[size_t(ch)];
            for (int i = 0; i < width; ++i) {
                size_t inAt = 0, outAt = 0;
                for (int k = 0; k < ch; ++k) {
                    inAt += inSpec.channelformat(k).size();
                    outAt += outSpec.channelformat(k).size();
                }
                const std::vector<uint8_t> want =
                    Converted(inType, before.data() + size_t(i) * inPixel + inAt, outType);
                EXPECT_EQ(std::memcmp(after.data() + size_t(i) * outSpec.pixel_bytes(true) + outAt, want.data(),
                                      want.size()),
                          0)
                    << inSpec.channelnames[size_t(ch)] << " of pixel " << i;
            }
        }
    }
}

/// An OpenEXR file of `width` x `height` pixels: R, G, B, A half and Z float,
/// every edge sample in every channel, in `compression`, with metadata. The
/// same bytes whenever it is made: its date is given, or OpenImageIO would
/// write the second it was made.
void MakeExr(const std::string& path, int width, int height, const std::string& compression, bool tiled = false)
{
    auto out = OIIO::ImageOutput::create(path);
    ASSERT_TRUE(out) << path;
    OIIO::ImageSpec spec(width, height, 5, TypeDesc::HALF);
    spec.channelnames = {"R", "G", "B", "A", "Z"};
    spec.channelformats = {TypeDesc::HALF, TypeDesc::HALF, TypeDesc::HALF, TypeDesc::HALF, TypeDesc::FLOAT};
    spec.alpha_channel = 3;
    spec.attribute("compression", compression);
    spec.attribute("Artist", "the night shift");
    spec.attribute("lensMM", 35.5f);
    spec.attribute("DateTime", "2026:12:25 09:30:00");
    if (tiled) {
        spec.tile_width = 16;
        spec.tile_height = 16;
    }
    std::vector<float> values;
    for (int i = 0; i < width * height * 5; ++i)
        values.push_back(kEdges[(i * 7 + i / (width * 5)) % kEdgeCount]);
    ASSERT_TRUE(out->open(path, spec)) << out->geterror();
    ASSERT_TRUE(out->write_image(TypeDesc::FLOAT, values.data())) << out->geterror();
    ASSERT_TRUE(out->close()) << out->geterror();
}

std::vector<uint8_t> FileBytes(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

/// Rewrites the scan line OpenEXR file at `path` with its header's attributes
/// in the opposite order: as valid a file, but no writer's own order, so that
/// a header kept byte for byte shows that it was kept.
void ReverseAttributes(const std::string& path)
{
    std::vector<uint8_t> bytes = FileBytes(path);
    ExrChunks chunks;
    std::string problem;
    ASSERT_TRUE(chunks.Parse(bytes.data(), bytes.size(), problem)) << problem;
    std::vector<std::vector<uint8_t>> attributes;
    size_t at = 8;
    while (bytes[at] != 0) {
        const size_t start = at;
        at += std::strlen(reinterpret_cast<const char*>(&bytes[at])) + 1;
        at += std::strlen(reinterpret_cast<const char*>(&bytes[at])) + 1;
        uint32_t n = 0;
        std::memcpy(&n, &bytes[at], 4);
        at += 4 + n;
        attributes.emplace_back(bytes.begin() + std::ptrdiff_t(start), bytes.begin() + std::ptrdiff_t(at));
    }
    ASSERT_GT(attributes.size(), 3u);
    size_t to = 8;
    for (auto a = attributes.rbegin(); a != attributes.rend(); ++a) {
        std::memcpy(&bytes[to], a->data(), a->size());
        to += a->size();
    }
    ASSERT_EQ(to, at);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

TEST(NativeExr, ADataWindowLargerThanTheHostTakesIsRefusedBeforeOpenExrSizesAnythingFromIt)
{
    // A 5 x 6 file whose data window is patched: OpenEXR sizes its line
    // buffers from the window as it opens the file (gigabytes, for these).
    struct Case {
        int32_t xMax, yMax;
        const char* problem;
    };
    const Case cases[] = {
        {69999, 5, "unsupported: 70000 x 6 pixels; a host bitmap is at most 65535 wide and high"},
        {9999, 9999,
         "unsupported: 10000 x 10000 pixels is more than the frame server holds (40 million pixels a frame)"},
    };
    TempDir dir;
    const std::string path = dir.File("window.exr");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.problem);
        MakeExr(path, 5, 6, "rle");
        std::vector<uint8_t> bytes = FileBytes(path);
        const char name[] = "dataWindow\0box2i";
        auto at = std::search(bytes.begin(), bytes.end(), name, name + sizeof name);
        ASSERT_NE(at, bytes.end());
        const size_t box = size_t(at - bytes.begin()) + sizeof name + 4;  // after the attribute's size
        std::memcpy(&bytes[box + 8], &c.xMax, 4);
        std::memcpy(&bytes[box + 12], &c.yMax, 4);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        ImageHeader header;
        std::string problem;
        gLargestAllocation = 0;
        EXPECT_FALSE(ProbeImage(path, header, problem));
        EXPECT_EQ(problem, c.problem);
        EXPECT_LT(gLargestAllocation.load(), size_t(2) << 20);
        // And read as a file that changed since its probe.
        OutputEncoding encoding;
        encoding.format = ImageFormat::OpenExr;
        encoding.samples = SampleType::Half;
        encoding.fileCompression = "rle";
        std::vector<Pixel64> frame(5 * 6);
        FrameExtras extras;
        uint32_t w = 0, h = 0;
        gLargestAllocation = 0;
        EXPECT_FALSE(ReadImage(path, encoding, frame.data(), frame.size(), extras, w, h, problem));
        EXPECT_EQ(problem, c.problem);
        EXPECT_LT(gLargestAllocation.load(), size_t(2) << 20);
    }
}

TEST(NativeExrChunks, UntouchedChunksAndTheHeaderAreKeptAndTouchedOnesTakeTheFiltersPixels)
{
    struct Case {
        const char* compression;
        bool tiled;
    };
    // The host's own reader takes none, rle, zips and zip; piz and tiles go through OpenImageIO.
    const Case cases[] = {{"none", false}, {"rle", false}, {"zips", false},
                          {"zip", false},  {"piz", false}, {"zip", true}};
    // Stamped pixels in a row of the first chunk, at its right edge and on
    // the frame's last line (the last chunk, of fewer lines than the others
    // with zip), and one whose red, green and blue stay as read and whose
    // alpha changes.
    const int width = 37, height = 40;
    const Pixel64 stamped{1000, 32767, 0, 65535};
    const size_t alphaOnly = 3 * size_t(width) + 10;
    const size_t changed[] = {3 * size_t(width) + 5, 3 * size_t(width) + 6, 3 * size_t(width) + 36, alphaOnly,
                              39 * size_t(width)};
    const RowRanges changedRows = {frame_protocol::RowRange{3, 1}, frame_protocol::RowRange{39, 1}};
    TempDir dir;
    for (const Case& c : cases) {
        const std::string name = std::string(c.compression) + (c.tiled ? " tiled" : "");
        SCOPED_TRACE(name);
        const std::string in = dir.File(name + ".exr"), outPath = dir.File(name + " out.exr");
        MakeExr(in, width, height, c.compression, c.tiled);
        const bool chunked = !c.tiled && std::string(c.compression) != "piz";
        if (chunked)
            ReverseAttributes(in);
        OutputEncoding encoding;
        encoding.format = ImageFormat::OpenExr;
        encoding.samples = SampleType::Half;
        encoding.fileCompression = c.compression;
        std::vector<Pixel64> frame(size_t(width) * height);
        FrameExtras extras;
        uint32_t w = 0, h = 0;
        std::string problem;
        ASSERT_TRUE(ReadImage(in, encoding, frame.data(), frame.size(), extras, w, h, problem)) << problem;
        ASSERT_EQ(w, uint32_t(width));
        const Pixel64 read = frame[alphaOnly];
        for (const size_t i : changed)
            frame[i] = stamped;
        frame[alphaOnly] = Pixel64{read.r, read.g, read.b, uint16_t(read.a + 12345)};
        std::ofstream(outPath).close();
        ASSERT_TRUE(WriteImage(outPath, frame.data(), w, h, encoding, extras, problem, CodecThreads(), &changedRows))
            << problem;

        OIIO::ImageSpec inSpec, outSpec;
        const std::vector<uint8_t> before = StoredSamples(in, inSpec);
        const std::vector<uint8_t> after = StoredSamples(outPath, outSpec);
        ASSERT_EQ(outSpec.nchannels, 5);
        ASSERT_EQ(outSpec.get_string_attribute("compression"), c.compression);
        EXPECT_EQ(outSpec.get_string_attribute("Artist"), "the night shift");
        EXPECT_EQ(outSpec.get_float_attribute("lensMM"), 35.5f);
        ASSERT_EQ(after.size(), before.size());
        const size_t pixelBytes = inSpec.pixel_bytes(true);
        int wrong = 0;
        for (size_t i = 0; i < frame.size(); ++i) {
            const bool isChanged = std::find(std::begin(changed), std::end(changed), i) != std::end(changed);
            std::vector<uint8_t> want(before.begin() + std::ptrdiff_t(i * pixelBytes),
                                      before.begin() + std::ptrdiff_t((i + 1) * pixelBytes));
            if (isChanged)
                for (int ch = 0; ch < 4; ++ch) {
                    const std::vector<uint8_t> v = Converted(TypeDesc::UINT16, &(&frame[i].r)[ch], TypeDesc::HALF);
                    std::memcpy(want.data() + 2 * size_t(ch), v.data(), 2);
                }
            if (std::memcmp(after.data() + i * pixelBytes, want.data(), pixelBytes) != 0 && ++wrong <= 5)
                ADD_FAILURE() << "pixel " << i << (isChanged ? " (stamped)" : "") << " differs";
        }
        if (!chunked)
            continue;
        // Byte for byte: the header, and every chunk of rows the filters left.
        const std::vector<uint8_t> inBytes = FileBytes(in), outBytes = FileBytes(outPath);
        ExrChunks inChunks, outChunks;
        ASSERT_TRUE(inChunks.Parse(inBytes.data(), inBytes.size(), problem)) << problem;
        ASSERT_TRUE(outChunks.Parse(outBytes.data(), outBytes.size(), problem)) << problem;
        ASSERT_EQ(outChunks.HeaderBytes(), inChunks.HeaderBytes());
        EXPECT_EQ(std::memcmp(inBytes.data(), outBytes.data(), inChunks.HeaderBytes()), 0);
        ASSERT_EQ(outChunks.ChunkCount(), inChunks.ChunkCount());
        int kept = 0;
        for (int k = 0; k < inChunks.ChunkCount(); ++k) {
            const int first = inChunks.FirstRow(k), last = first + inChunks.Rows(k) - 1;
            if ((first <= 3 && 3 <= last) || last == 39)
                continue;
            size_t a = 0, b = 0;
            const uint8_t* pa = inChunks.Stored(k, a);
            const uint8_t* pb = outChunks.Stored(k, b);
            EXPECT_TRUE(a == b && std::memcmp(pa, pb, a) == 0) << "chunk " << k << " was not kept";
            ++kept;
        }
        EXPECT_GT(kept, 0);
    }
}

TEST(NativeExr, AHeaderTheHostReadsItselfIsTheOneTheModuleReadsButForItsAttributes)
{
    struct Case {
        const char* name;
        std::vector<std::string> channels;
        TypeDesc type;
        const char* compression;
        bool tiled;
        bool hostReads;  ///< else the module reads it, and both probes give its header
    };
    const std::vector<std::string> rgba = {"R", "G", "B", "A"};
    const Case cases[] = {{"half none", rgba, TypeDesc::HALF, "none", false, true},
                          {"half rle", rgba, TypeDesc::HALF, "rle", false, true},
                          {"half zips", rgba, TypeDesc::HALF, "zips", false, true},
                          {"float zip", rgba, TypeDesc::FLOAT, "zip", false, true},
                          {"half piz", rgba, TypeDesc::HALF, "piz", false, false},
                          {"half tiled", rgba, TypeDesc::HALF, "zip", true, false},
                          {"with Z", {"R", "G", "B", "A", "Z"}, TypeDesc::HALF, "none", false, false}};
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File(std::string(c.name) + ".exr");
        auto out = OIIO::ImageOutput::create(path);
        ASSERT_TRUE(out);
        OIIO::ImageSpec spec(19, 7, int(c.channels.size()), c.type);
        spec.channelnames = c.channels;
        spec.alpha_channel = 3;
        spec.attribute("compression", c.compression);
        spec.attribute("Artist", "the night shift");
        if (c.tiled)
            spec.tile_width = spec.tile_height = 16;
        const std::vector<float> values(19 * 7 * c.channels.size(), 0.5f);
        ASSERT_TRUE(out->open(path, spec) && out->write_image(TypeDesc::FLOAT, values.data()) && out->close());
        ImageHeader full, own;
        std::string problem;
        ASSERT_TRUE(ProbeImage(path, full, problem, true)) << problem;
        ASSERT_TRUE(ProbeImage(path, own, problem, false)) << problem;
        EXPECT_EQ(full.attributes.at("Artist"), "the night shift");
        EXPECT_EQ(own.attributes.empty(), c.hostReads);
        EXPECT_EQ(own.format, full.format);
        EXPECT_EQ(own.width, full.width);
        EXPECT_EQ(own.height, full.height);
        EXPECT_EQ(own.floatSamples, full.floatSamples);
        EXPECT_EQ(own.samples, full.samples);
        EXPECT_EQ(own.compression, full.compression);
        EXPECT_EQ(own.extraChannels, full.extraChannels);
        EXPECT_EQ(own.storedPixelBytes, full.storedPixelBytes);
    }
}

TEST(NativeFrameSamples, EveryEntryOfTheHostsTablesIsWhatOpenImageIoConvertsItTo)
{
    std::vector<uint16_t> all(65536);
    for (uint32_t i = 0; i < 65536; ++i)
        all[i] = uint16_t(i);
    std::vector<float> halfToFloat(65536), u16ToFloat(65536);
    std::vector<uint16_t> u16ToHalf(65536);
    ASSERT_TRUE(OIIO::convert_pixel_values(TypeDesc::HALF, all.data(), TypeDesc::FLOAT, halfToFloat.data(), 65536));
    ASSERT_TRUE(OIIO::convert_pixel_values(TypeDesc::UINT16, all.data(), TypeDesc::FLOAT, u16ToFloat.data(), 65536));
    ASSERT_TRUE(OIIO::convert_pixel_values(TypeDesc::UINT16, all.data(), TypeDesc::HALF, u16ToHalf.data(), 65536));
    const SampleTables& t = SampleConversions();
    int differ[3] = {0, 0, 0};
    for (size_t i = 0; i < 65536; ++i) {
        // Bits, not values: NaNs keep their payload.
        differ[0] += std::memcmp(&t.halfToFloat[i], &halfToFloat[i], 4) != 0;
        differ[1] += std::memcmp(&t.u16ToFloat[i], &u16ToFloat[i], 4) != 0;
        differ[2] += t.u16ToHalf[i] != u16ToHalf[i];
    }
    EXPECT_EQ(differ[0], 0) << "half to float";
    EXPECT_EQ(differ[1], 0) << "16 bits to float";
    EXPECT_EQ(differ[2], 0) << "16 bits to half";
}

TEST(NativeExrChunks, DamagedDataInAChunkFailsTheFrameAsOpenExrSaysIt)
{
    TempDir dir;
    const std::string good = dir.File("good.exr"), bad = dir.File("bad.exr");
    MakeExr(good, 64, 48, "zip");
    std::vector<uint8_t> bytes = FileBytes(good);
    ExrChunks chunks;
    std::string problem;
    ASSERT_TRUE(chunks.Parse(bytes.data(), bytes.size(), problem)) << problem;
    size_t n = 0;
    const uint8_t* chunk = chunks.Stored(1, n);
    const size_t at = size_t(chunk - bytes.data()) + 8 + n / 2;
    for (size_t i = at; i < at + 16 && i < bytes.size(); ++i)
        bytes[i] ^= 0x5A;
    std::ofstream(bad, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    OutputEncoding encoding;
    encoding.format = ImageFormat::OpenExr;
    encoding.samples = SampleType::Half;
    encoding.fileCompression = "zip";
    std::vector<Pixel64> frame(64 * 48);
    FrameExtras extras;
    uint32_t w = 0, h = 0;
    EXPECT_FALSE(ReadImage(bad, encoding, frame.data(), frame.size(), extras, w, h, problem));
    EXPECT_EQ(problem.rfind("damaged OpenEXR (", 0), 0u) << problem;
}

/// A file as OpenImageIO reads it by itself: its samples as 16 bits, or the
/// first line of what its reader reported.
bool ReadByItself(const std::string& path, std::vector<uint16_t>& samples, std::string& problem)
{
    OIIO::ImageSpec asStored;
    asStored.attribute("oiio:UnassociatedAlpha", 1);
    auto in = OIIO::ImageInput::open(path, &asStored);
    if (!in) {
        problem = OIIO::geterror();
    } else {
        samples.assign(size_t(in->spec().width) * size_t(in->spec().height) * 4, 0);
        if (in->spec().nchannels == 4 && in->read_image(0, 0, 0, 4, TypeDesc::UINT16, samples.data()) &&
            !in->has_error())
            return true;
        problem = in->geterror();
    }
    problem = problem.substr(0, problem.find('\n'));
    return false;
}

TEST(NativeExrChunks, AFileTheHostsReaderRefusesReadsAsOpenExrReadsIt)
{
    // Small files of each kind of damage the host's reader checks for, each
    // made to pass every check but its own: the frame reads as OpenEXR reads
    // the file (the pixels it gives, or the line it gives), never as the
    // host's reader would take it without the check. OpenEXR makes its own
    // offset table again when the file's is out of order or out of range.
    struct Case {
        const char* name;
        const char* compression;
        void (*damage)(std::vector<uint8_t>& file, const ExrChunks& chunks);
    };
    static auto put64 = [](uint8_t* p, uint64_t v) {
        for (int i = 0; i < 8; ++i)
            p[i] = uint8_t(v >> (8 * i));
    };
    static auto put32 = [](uint8_t* p, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            p[i] = uint8_t(v >> (8 * i));
    };
    const Case cases[] = {
        {"chunks out of order in the offset table", "none",
         [](std::vector<uint8_t>& f, const ExrChunks& c) {
             uint8_t* t = f.data() + c.HeaderBytes();
             for (int i = 0; i < 8; ++i)
                 std::swap(t[8 + i], t[16 + i]);
         }},
        {"a chunk past the end of the file", "none",
         [](std::vector<uint8_t>& f, const ExrChunks& c) { put64(f.data() + c.HeaderBytes() + 24, f.size() + 64); }},
        {"a chunk inside the offset table", "none",
         [](std::vector<uint8_t>& f, const ExrChunks& c) { put64(f.data() + c.HeaderBytes() + 24, c.HeaderBytes()); }},
        {"the offset table cut short", "none",
         [](std::vector<uint8_t>& f, const ExrChunks& c) { f.resize(c.HeaderBytes() + 20); }},
        {"the last chunk's size past the end of the file", "zip",
         [](std::vector<uint8_t>& f, const ExrChunks& c) {
             const int k = c.ChunkCount() - 1;
             put32(f.data() + c.Offset(k) + 4, uint32_t(c.StoredBytes(k) - 8 + 1000));
         }},
        {"a file cut short in its last chunk", "zip",
         [](std::vector<uint8_t>& f, const ExrChunks&) { f.resize(f.size() - 10); }},
        {"an uncompressed chunk shorter than its line", "none",
         [](std::vector<uint8_t>& f, const ExrChunks& c) {
             put32(f.data() + c.Offset(2) + 4, uint32_t(c.StoredBytes(2) - 8 - 8));
         }},
        {"a zip chunk claiming more than its lines unpack to", "zip",
         [](std::vector<uint8_t>& f, const ExrChunks& c) {
             put32(f.data() + c.Offset(0) + 4, uint32_t(c.Rows(0) * c.LineBytes() + 8));
         }},
        {"a chunk of no bytes", "rle",
         [](std::vector<uint8_t>& f, const ExrChunks& c) { put32(f.data() + c.Offset(1) + 4, 0); }},
        {"an RLE chunk that unpacks short", "rle",
         [](std::vector<uint8_t>& f, const ExrChunks& c) {
             put32(f.data() + c.Offset(1) + 4, uint32_t(c.StoredBytes(1) - 8 - 3));
         }},
    };
    TempDir dir;
    const int width = 8, height = 40;
    std::vector<float> values;
    for (int i = 0; i < width * height * 4; ++i)
        values.push_back(float((i * 37) % 101) / 100.0f);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File(std::string(c.name) + ".exr");
        {
            auto out = OIIO::ImageOutput::create(path);
            OIIO::ImageSpec spec(width, height, 4, TypeDesc::HALF);
            spec.alpha_channel = 3;
            spec.attribute("compression", c.compression);
            ASSERT_TRUE(out->open(path, spec) && out->write_image(TypeDesc::FLOAT, values.data()) && out->close());
        }
        std::vector<uint8_t> bytes = FileBytes(path);
        ExrChunks chunks;
        std::string problem;
        ASSERT_TRUE(chunks.Parse(bytes.data(), bytes.size(), problem)) << problem;
        c.damage(bytes, chunks);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        std::vector<uint16_t> own;
        std::string said;
        const bool readable = ReadByItself(path, own, said);
        OutputEncoding encoding;
        encoding.format = ImageFormat::OpenExr;
        encoding.samples = SampleType::Half;
        encoding.fileCompression = c.compression;
        std::vector<Pixel64> frame(size_t(width) * height);
        FrameExtras extras;
        uint32_t w = 0, h = 0;
        const bool read = ReadImage(path, encoding, frame.data(), frame.size(), extras, w, h, problem);
        ASSERT_EQ(read, readable) << problem;
        if (readable)
            EXPECT_TRUE(std::memcmp(frame.data(), own.data(), own.size() * 2) == 0);
        else
            EXPECT_EQ(problem, "damaged OpenEXR (" + said + ")");
    }
}

TEST(NativeExrChunks, ChunksPackedAgainAtTheEdgesOfEachCompressionReadAsOpenExrReadsThem)
{
    // Lines flat from the left for many lengths, flat lines whole (runs past
    // RLE's 128 once the bytes are split and differenced), the rest noise
    // (literal stretches past 127, and lines of noise alone that do not
    // shrink and are stored as they are). A pixel of every line is stamped,
    // so that every chunk is packed again.
    const int width = 83, height = 40;
    std::mt19937 random(31);
    std::vector<float> values;
    for (int y = 0; y < height; ++y) {
        const int flat = y % 3 == 2 ? 0 : y % 3 == 1 ? width : (y * 9) % (width + 1);
        for (int x = 0; x < width; ++x) {
            const float noise[4] = {float(random() % 1000) / 999, float(random() % 1000) / 999,
                                    float(random() % 1000) / 999, float(random() % 1000) / 999};
            for (int c = 0; c < 4; ++c)
                values.push_back(x < flat ? 0.375f : noise[c]);
        }
    }
    RowRanges allRows = {frame_protocol::RowRange{0, uint32_t(height)}};
    TempDir dir;
    for (const char* compression : {"rle", "zips", "zip"}) {
        SCOPED_TRACE(compression);
        const std::string in = dir.File(std::string(compression) + ".exr"),
                          out = dir.File(std::string(compression) + " out.exr");
        {
            auto o = OIIO::ImageOutput::create(in);
            OIIO::ImageSpec spec(width, height, 4, TypeDesc::HALF);
            spec.alpha_channel = 3;
            spec.attribute("compression", compression);
            ASSERT_TRUE(o->open(in, spec) && o->write_image(TypeDesc::FLOAT, values.data()) && o->close());
        }
        OutputEncoding encoding;
        encoding.format = ImageFormat::OpenExr;
        encoding.samples = SampleType::Half;
        encoding.fileCompression = compression;
        std::vector<Pixel64> frame(size_t(width) * height);
        FrameExtras extras;
        uint32_t w = 0, h = 0;
        std::string problem;
        ASSERT_TRUE(ReadImage(in, encoding, frame.data(), frame.size(), extras, w, h, problem)) << problem;
        for (int y = 0; y < height; ++y)
            frame[size_t(y) * width + size_t(y * 2)] = Pixel64{1000, 32767, 0, 65535};
        std::ofstream(out).close();
        ASSERT_TRUE(WriteImage(out, frame.data(), w, h, encoding, extras, problem, CodecThreads(), &allRows))
            << problem;
        // OpenEXR's own reader: the input's samples but where stamped.
        OIIO::ImageSpec inSpec, outSpec;
        std::vector<uint8_t> want = StoredSamples(in, inSpec);
        const std::vector<uint8_t> got = StoredSamples(out, outSpec);
        for (int y = 0; y < height; ++y) {
            const size_t i = size_t(y) * width + size_t(y * 2);
            for (int c = 0; c < 4; ++c) {
                const std::vector<uint8_t> v = Converted(TypeDesc::UINT16, &(&frame[i].r)[c], TypeDesc::HALF);
                std::memcpy(&want[(i * 4 + size_t(c)) * 2], v.data(), 2);
            }
        }
        ASSERT_EQ(got.size(), want.size());
        size_t wrong = 0;
        for (size_t i = 0; i < got.size(); i += 8)
            wrong += std::memcmp(&got[i], &want[i], 8) != 0;
        EXPECT_EQ(wrong, 0u) << "pixels differ";
    }
}

TEST(NativeExr, UntouchedChunksAreCopiedFromTheInputAsItWasReadOrTheWriteFails)
{
    struct Case {
        const char* name;
        int copyError;        ///< what copy_file_range answers (0: it copies)
        const char* change;   ///< to the input between its read and its write
        const char* problem;  ///< "": the write gives the bytes of the input as read
    };
    const char* const changed = "cannot write (the input changed while the frame was rendered)";
    const Case cases[] = {
        {"copied by the kernel", 0, "", ""},
        {"on two file systems", EXDEV, "", ""},
        {"on a kernel without the copy", ENOSYS, "", ""},
        {"replaced by a rename", 0, "rename", ""},
        {"written to", 0, "write", changed},
        {"cut short", 0, "truncate", changed},
        {"cut short, copied through the buffer", EXDEV, "truncate", changed},
        {"unreadable", EIO, "", "cannot write (Input/output error)"},
    };
    const int width = 37, height = 40;
    const RowRanges changedRows = {frame_protocol::RowRange{3, 1}};
    TempDir dir;
    const std::string in = dir.File("in.exr"), out = dir.File("out.exr");
    OutputEncoding encoding;
    encoding.format = ImageFormat::OpenExr;
    encoding.samples = SampleType::Half;
    encoding.fileCompression = "none";
    std::vector<uint8_t> reference;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MakeExr(in, width, height, "none");
        std::vector<Pixel64> frame(size_t(width) * height);
        FrameExtras extras;
        uint32_t w = 0, h = 0;
        std::string problem;
        ASSERT_TRUE(ReadImage(in, encoding, frame.data(), frame.size(), extras, w, h, problem)) << problem;
        frame[3 * size_t(width) + 5] = Pixel64{1000, 32767, 0, 65535};
        const std::vector<uint8_t> read = FileBytes(in);
        if (std::string(c.change) == "rename") {
            const std::string other = dir.File("other.exr");
            MakeExr(other, width + 3, height, "none");
            ASSERT_EQ(std::rename(other.c_str(), in.c_str()), 0);
        } else if (std::string(c.change) == "write") {
            struct stat st;
            ASSERT_EQ(stat(in.c_str(), &st), 0);
            const int fd = ::open(in.c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(pwrite(fd, "damage", 6, off_t(read.size() / 2)), 6);
            // A second later, whatever the clock's resolution.
            const timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec + 1, st.st_mtim.tv_nsec}};
            EXPECT_EQ(futimens(fd, times), 0);
            close(fd);
        } else if (std::string(c.change) == "truncate") {
            ASSERT_EQ(truncate(in.c_str(), off_t(read.size() / 2)), 0);
        }
        std::ofstream(out).close();
        gCopyError = c.copyError;
        gKernelCopies = 0;
        const bool ok = WriteImage(out, frame.data(), w, h, encoding, extras, problem, CodecThreads(), &changedRows);
        gCopyError = 0;
        if (*c.problem) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(problem, c.problem);
            continue;
        }
        ASSERT_TRUE(ok) << problem;
        EXPECT_EQ(gKernelCopies > 0, c.copyError == 0);
        const std::vector<uint8_t> written = FileBytes(out);
        if (reference.empty()) {
            // The input's bytes but for the stamped row's chunk.
            ASSERT_EQ(written.size(), read.size());
            size_t differ = 0, first = written.size();
            for (size_t i = 0; i < written.size(); ++i)
                if (written[i] != read[i]) {
                    ++differ;
                    first = std::min(first, i);
                }
            const size_t chunk = 8 + size_t(width) * (4 * 2 + 4);
            const size_t rowsStart = read.size() - size_t(height) * chunk;
            EXPECT_GT(differ, 0u);
            EXPECT_EQ((first - rowsStart) / chunk, 3u);
            reference = written;
        }
        EXPECT_TRUE(written == reference);
    }
}

TEST(NativeImageWrite, OnceAWriteSaysItIsDoneWithTheFrameItsSlotCanTakeTheNext)
{
    // The pipeline gives the frame's slot (its pixels and extras) to the next
    // frame when the write says so: here the next frame is read into them at
    // once, and the file written must still be the first frame's.
    struct Case {
        const char* name;
        const char* extension;
        const char* compression;  ///< OpenEXR: of the inputs and the output
    };
    const Case cases[] = {{"OpenEXR, uncompressed", ".exr", "none"},
                          {"OpenEXR, zip", ".exr", "zip"},
                          {"PNG", ".png", ""}};
    const int width = 37, height = 40;
    const RowRanges changedRows = {frame_protocol::RowRange{3, 1}};
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string first = dir.File(std::string("first") + c.extension);
        const std::string next = dir.File(std::string("next") + c.extension);
        OutputEncoding encoding;
        encoding.format = FormatOfOutput(first);
        if (encoding.format == ImageFormat::OpenExr) {
            MakeExr(first, width, height, c.compression);
            MakeExr(next, width - 5, height, c.compression);
            encoding.samples = SampleType::Half;
            encoding.fileCompression = c.compression;
        } else {
            for (const std::string& path : {first, next}) {
                std::vector<Pixel64> pixels(size_t(width) * height);
                for (size_t i = 0; i < pixels.size(); ++i)
                    pixels[i] = Pixel64{uint16_t(i * 977 + path.size()), uint16_t(i * 31), uint16_t(i), 65535};
                std::vector<uint8_t> png;
                std::string problem;
                ASSERT_TRUE(EncodePng(pixels.data(), uint32_t(width), uint32_t(height), 16, 6, png, problem));
                std::ofstream(path, std::ios::binary)
                    .write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
            }
            encoding.samples = SampleType::Uint16;
        }
        std::vector<uint8_t> alone;
        for (const bool reuse : {false, true}) {
            std::vector<Pixel64> frame(size_t(width) * height);
            FrameExtras extras;
            uint32_t w = 0, h = 0;
            std::string problem;
            ASSERT_TRUE(ReadImage(first, encoding, frame.data(), frame.size(), extras, w, h, problem)) << problem;
            frame[3 * size_t(width) + 5] = Pixel64{1000, 32767, 0, 65535};
            const std::string out = dir.File(std::string("out") + (reuse ? " reused" : "") + c.extension);
            std::ofstream(out).close();
            int calls = 0;
            auto done = [&] {
                ++calls;
                uint32_t nw = 0, nh = 0;
                std::string why;
                EXPECT_TRUE(!reuse || ReadImage(next, encoding, frame.data(), frame.size(), extras, nw, nh, why))
                    << why;
            };
            ASSERT_TRUE(
                WriteImage(out, frame.data(), w, h, encoding, extras, problem, CodecThreads(), &changedRows, done))
                << problem;
            EXPECT_EQ(calls, 1);
            if (!reuse)
                alone = FileBytes(out);
            else
                EXPECT_TRUE(FileBytes(out) == alone) << "the file took the next frame's bytes";
        }
    }
}

/// `pixels` (width x height RGBA16) as a TIFF made by ImageMagick with `options`.
void MakeTiff(const TempDir& dir, const std::string& path, const std::vector<Pixel64>& pixels, uint32_t width,
              uint32_t height, const std::vector<std::string>& options)
{
    std::vector<uint8_t> png;
    std::string problem;
    ASSERT_TRUE(EncodePng(pixels.data(), width, height, 16, 1, png, problem)) << problem;
    const std::string source = dir.File("tiff source.png");
    std::ofstream(source, std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
    std::string command = "convert '" + source + "'";
    for (const std::string& o : options)
        command += " " + o;
    command += " -define tiff:rows-per-strip=8 -set comment 'the night shift' '" + path + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

TEST(NativeTiffStrips, UntouchedStripsAndEveryTagAreKeptAndTouchedOnesTakeTheFiltersPixels)
{
    struct Case {
        const char* name;
        std::vector<std::string> options;
        SampleType samples;
        const char* compression;
    };
    const Case cases[] = {
        {"16-bit zip", {"-depth 16 -compress Zip"}, SampleType::Uint16, "zip"},
        {"16-bit zip, horizontal predictor",
         {"-depth 16 -compress Zip -define tiff:predictor=2"},
         SampleType::Uint16,
         "zip"},
        {"16-bit zip, big-endian",
         {"-depth 16 -compress Zip -define tiff:predictor=2 -endian MSB"},
         SampleType::Uint16,
         "zip"},
        {"16-bit uncompressed", {"-depth 16 -compress None"}, SampleType::Uint16, "none"},
        {"8-bit zip, horizontal predictor",
         {"-depth 8 -compress Zip -define tiff:predictor=2"},
         SampleType::Uint8,
         "zip"},
        {"16-bit LZW (through OpenImageIO)", {"-depth 16 -compress LZW"}, SampleType::Uint16, "lzw"},
    };
    const uint32_t width = 61, height = 70;
    std::mt19937 random(11);
    std::vector<Pixel64> plate(size_t(width) * height);
    for (Pixel64& p : plate)
        p = Pixel64{uint16_t(random()), uint16_t(random()), uint16_t(random()), uint16_t(random())};
    const Pixel64 stamped{1000, 32767, 0, 65535};
    const size_t changed[] = {3 * size_t(width) + 5, 3 * size_t(width) + 6, 50 * size_t(width) + 60};
    const RowRanges changedRows = {frame_protocol::RowRange{3, 1}, frame_protocol::RowRange{50, 1}};
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = dir.File(std::string(c.name) + ".tif"),
                          outPath = dir.File(std::string(c.name) + " out.tif");
        MakeTiff(dir, in, plate, width, height, c.options);
        OutputEncoding encoding;
        encoding.format = ImageFormat::Tiff;
        encoding.samples = c.samples;
        encoding.fileCompression = c.compression;
        std::vector<Pixel64> frame(plate.size());
        FrameExtras extras;
        uint32_t w = 0, h = 0;
        std::string problem;
        ASSERT_TRUE(ReadImage(in, encoding, frame.data(), frame.size(), extras, w, h, problem)) << problem;
        ASSERT_EQ(w, width);
        const std::vector<Pixel64> read = frame;
        for (const size_t i : changed)
            frame[i] = stamped;
        std::ofstream(outPath).close();
        ASSERT_TRUE(WriteImage(outPath, frame.data(), w, h, encoding, extras, problem, CodecThreads(), &changedRows))
            << problem;

        OIIO::ImageSpec inSpec, outSpec;
        const std::vector<uint8_t> before = StoredSamples(in, inSpec);
        const std::vector<uint8_t> after = StoredSamples(outPath, outSpec);
        ASSERT_EQ(outSpec.nchannels, 4);
        ASSERT_EQ(after.size(), before.size());
        EXPECT_EQ(outSpec.get_string_attribute("compression"), c.compression);
        EXPECT_EQ(outSpec.get_string_attribute("ImageDescription"), "the night shift");
        const bool eight = c.samples == SampleType::Uint8;
        int wrong = 0;
        for (size_t i = 0; i < frame.size(); ++i) {
            const bool isChanged = std::find(std::begin(changed), std::end(changed), i) != std::end(changed);
            for (int ch = 0; ch < 4; ++ch) {
                const uint16_t v = (&frame[i].r)[ch];
                const size_t at = i * 4 + size_t(ch);
                const uint32_t want = !isChanged
                                          ? (eight ? before[at] : uint32_t(before[2 * at] | before[2 * at + 1] << 8))
                                          : (eight ? (v * 255u + 32767u) / 65535u : v);
                const uint32_t got = eight ? after[at] : uint32_t(after[2 * at] | after[2 * at + 1] << 8);
                if (got != want && ++wrong <= 5)
                    ADD_FAILURE() << "pixel " << i << " channel " << ch << (isChanged ? " (stamped)" : "") << ": "
                                  << got << ", not " << want;
            }
        }
        if (std::string(c.compression) == "lzw")
            continue;
        // Byte for byte: every strip without a changed row, and the rest of the file as it was.
        const std::vector<uint8_t> inBytes = FileBytes(in), outBytes = FileBytes(outPath);
        TiffStrips inStrips, outStrips;
        ASSERT_TRUE(inStrips.Parse(inBytes.data(), inBytes.size(), problem)) << problem;
        ASSERT_TRUE(outStrips.Parse(outBytes.data(), outBytes.size(), problem)) << problem;
        ASSERT_EQ(outStrips.StripCount(), inStrips.StripCount());
        ASSERT_GE(outBytes.size(), inBytes.size());
        // The first 8 bytes (the header) and the image's tags stay; the touched strips' places and sizes may not.
        EXPECT_EQ(std::memcmp(inBytes.data(), outBytes.data(), 8), 0);
        int kept = 0;
        std::vector<uint8_t> a, b;
        for (int k = 0; k < inStrips.StripCount(); ++k) {
            const int first = inStrips.FirstRow(k), last = first + inStrips.Rows(k) - 1;
            if ((first <= 3 && 3 <= last) || (first <= 50 && 50 <= last))
                continue;
            ASSERT_TRUE(inStrips.Unpack(k, a, problem) && outStrips.Unpack(k, b, problem)) << problem;
            EXPECT_TRUE(a == b) << "strip " << k;
            ++kept;
        }
        EXPECT_GT(kept, 0);
        // Read without the host's reader (OpenImageIO's, as above), every pixel the frame read.
        int misread = 0;
        for (size_t i = 0; i < read.size() && misread < 5; ++i)
            for (int ch = 0; ch < 4; ++ch) {
                const size_t at = i * 4 + size_t(ch);
                const uint16_t want =
                    eight ? uint16_t(before[at] * 257u) : uint16_t(before[2 * at] | before[2 * at + 1] << 8);
                if ((&read[i].r)[ch] != want && ++misread <= 5)
                    ADD_FAILURE() << "pixel " << i << " channel " << ch << " was read as " << (&read[i].r)[ch];
            }
    }
}

TEST(NativeTiffStrips, DamagedDataInAStripFailsTheFrameWhateverTheOutput)
{
    TempDir dir;
    const uint32_t width = 64, height = 48;
    std::mt19937 random(12);
    std::vector<Pixel64> plate(size_t(width) * height);
    for (Pixel64& p : plate)
        p = Pixel64{uint16_t(random()), uint16_t(random()), uint16_t(random()), uint16_t(random())};
    const std::string good = dir.File("good.tif"), bad = dir.File("bad.tif");
    MakeTiff(dir, good, plate, width, height, {"-depth 16 -compress Zip"});
    std::vector<uint8_t> bytes = FileBytes(good);
    TiffStrips strips;
    std::string problem;
    ASSERT_TRUE(strips.Parse(bytes.data(), bytes.size(), problem)) << problem;
    ASSERT_GT(strips.StripCount(), 1);
    // The second strip's data, found by unpacking: a stretch of its bytes spoilt.
    std::vector<uint8_t> ignored;
    ASSERT_TRUE(strips.Unpack(1, ignored, problem));
    const std::vector<uint8_t> original = bytes;
    bool spoilt = false;
    for (size_t at = 200; at + 32 < bytes.size() && !spoilt; at += 97) {
        bytes = original;
        for (size_t i = at; i < at + 16; ++i)
            bytes[i] ^= 0x5A;
        TiffStrips test;
        spoilt = test.Parse(bytes.data(), bytes.size(), problem) && !test.Unpack(1, ignored, problem);
    }
    ASSERT_TRUE(spoilt);
    std::ofstream(bad, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    // libtiff takes such a strip as it comes out of zlib; its Adler-32 is wrong.
    for (const ImageFormat format : {ImageFormat::Tiff, ImageFormat::Png}) {
        OutputEncoding encoding;
        encoding.format = format;
        encoding.samples = SampleType::Uint16;
        encoding.fileCompression = format == ImageFormat::Tiff ? "zip" : "";
        std::vector<Pixel64> frame(plate.size());
        FrameExtras extras;
        uint32_t w = 0, h = 0;
        EXPECT_FALSE(ReadImage(bad, encoding, frame.data(), frame.size(), extras, w, h, problem));
        EXPECT_EQ(problem, "damaged TIFF (strip 1 holds damaged deflate data)");
    }
}

/// A little-endian TIFF of 16-bit RGBA in strips, laid out by hand: the
/// header, the strips as given, the tags, their values, and `tail` (ASCII,
/// an ImageDescription) last, so that the file's size is what the test
/// needs; or with `stripsLast`, the tags and their values first and the
/// strips at the end. Strips are deflated when `zip`, with the horizontal
/// predictor when `predictor`.
struct HandTiff {
    uint32_t width = 0, height = 0, rowsPerStrip = 0;
    bool zip = true, predictor = true, stripsLast = false;
    std::string tail;

    /// Rows [first, first + rows) of `pixels` as a strip's stored bytes.
    std::vector<uint8_t> Strip(const std::vector<Pixel64>& pixels, uint32_t first, uint32_t rows) const
    {
        std::vector<uint16_t> samples;
        for (uint32_t y = first; y < first + rows; ++y)
            for (uint32_t x = 0; x < width; ++x) {
                const Pixel64& p = pixels[size_t(y) * width + x];
                samples.insert(samples.end(), {p.r, p.g, p.b, p.a});
            }
        if (predictor)
            for (size_t row = 0; row < samples.size(); row += size_t(width) * 4)
                for (size_t i = size_t(width) * 4; i-- > 4;)
                    samples[row + i] = uint16_t(samples[row + i] - samples[row + i - 4]);
        std::vector<uint8_t> bytes(samples.size() * 2);
        for (size_t i = 0; i < samples.size(); ++i) {
            bytes[2 * i] = uint8_t(samples[i]);
            bytes[2 * i + 1] = uint8_t(samples[i] >> 8);
        }
        if (!zip)
            return bytes;
        libdeflate_compressor* c = libdeflate_alloc_compressor(6);
        std::vector<uint8_t> packed(libdeflate_zlib_compress_bound(c, bytes.size()));
        packed.resize(libdeflate_zlib_compress(c, bytes.data(), bytes.size(), packed.data(), packed.size()));
        libdeflate_free_compressor(c);
        return packed;
    }

    std::vector<uint8_t> File(const std::vector<std::vector<uint8_t>>& strips) const
    {
        std::vector<uint8_t> f = {'I', 'I', 42, 0, 0, 0, 0, 0};
        auto put16 = [&](uint32_t v) { f.insert(f.end(), {uint8_t(v), uint8_t(v >> 8)}); };
        auto put32 = [&](uint32_t v) {
            f.insert(f.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
        };
        std::vector<uint32_t> offsets, counts;
        // The tags take a fixed size: with the strips last, they start after it.
        const size_t tagBytes = 2 + 12 * 13 + 4 + 8 + 8 * strips.size() + tail.size() + 1;
        size_t at = stripsLast ? 8 + tagBytes + (tagBytes & 1) : 8;
        for (const std::vector<uint8_t>& s : strips) {
            offsets.push_back(uint32_t(at));
            counts.push_back(uint32_t(s.size()));
            at += s.size() + (s.size() & 1);
        }
        auto putStrips = [&] {
            for (const std::vector<uint8_t>& s : strips) {
                f.insert(f.end(), s.begin(), s.end());
                if (f.size() & 1)
                    f.push_back(0);
            }
        };
        if (!stripsLast)
            putStrips();
        struct Entry {
            uint16_t tag, type;
            uint32_t count, value;  ///< the value, or where the values are
        };
        const uint32_t entries = 13;
        const uint32_t ifd = uint32_t(f.size());
        const uint32_t bitsAt = ifd + 2 + 12 * entries + 4;
        const uint32_t offsetsAt = bitsAt + 8, countsAt = offsetsAt + 4 * uint32_t(strips.size());
        const uint32_t tailAt = countsAt + 4 * uint32_t(strips.size());
        const uint32_t n = uint32_t(strips.size());
        const Entry tags[entries] = {{256, 4, 1, width},
                                     {257, 4, 1, height},
                                     {258, 3, 4, bitsAt},
                                     {259, 3, 1, zip ? 8u : 1u},
                                     {262, 3, 1, 2},
                                     {270, 2, uint32_t(tail.size() + 1), tailAt},
                                     {273, 4, n, n == 1 ? offsets[0] : offsetsAt},
                                     {277, 3, 1, 4},
                                     {278, 4, 1, rowsPerStrip},
                                     {279, 4, n, n == 1 ? counts[0] : countsAt},
                                     {284, 3, 1, 1},
                                     {317, 3, 1, predictor ? 2u : 1u},
                                     {338, 3, 1, 2}};
        f[4] = uint8_t(ifd);
        f[5] = uint8_t(ifd >> 8);
        put16(entries);
        for (const Entry& e : tags) {
            put16(e.tag);
            put16(e.type);
            put32(e.count);
            put32(e.value);
        }
        put32(0);
        for (int i = 0; i < 4; ++i)
            put16(16);
        for (const uint32_t o : offsets)
            put32(o);
        for (const uint32_t c : counts)
            put32(c);
        f.insert(f.end(), tail.begin(), tail.end());
        f.push_back(0);
        if (stripsLast) {
            if (f.size() & 1)
                f.push_back(0);
            putStrips();
        }
        return f;
    }
};

/// The values of a tag of a little-endian TIFF's first image (SHORT or LONG),
/// read without the host's reader.
std::vector<uint32_t> TagValues(const std::vector<uint8_t>& f, uint16_t tag)
{
    auto u16 = [&](size_t at) { return uint32_t(f[at] | f[at + 1] << 8); };
    auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    const size_t ifd = u32(4);
    for (uint32_t e = 0; e < u16(ifd); ++e) {
        const size_t at = ifd + 2 + 12 * size_t(e);
        if (u16(at) != tag)
            continue;
        const uint32_t type = u16(at + 2), count = u32(at + 4), size = type == 3 ? 2 : 4;
        const size_t values = size * count <= 4 ? at + 8 : u32(at + 8);
        std::vector<uint32_t> out;
        for (uint32_t i = 0; i < count; ++i)
            out.push_back(type == 3 ? u16(values + 2 * i) : u32(values + 4 * i));
        return out;
    }
    return {};
}

/// True when f[at, at + n) is one whole zlib stream, by zlib: it ends on the last byte.
bool WholeZlibStream(const std::vector<uint8_t>& f, size_t at, size_t n)
{
    if (at + n > f.size())
        return false;
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return false;
    std::vector<uint8_t> out(1 << 20);
    z.next_in = const_cast<uint8_t*>(f.data() + at);
    z.avail_in = uInt(n);
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    const int rc = inflate(&z, Z_FINISH);
    const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    return whole;
}

TEST(NativeTiffStrips, StripsPackedAgainStayWhereTheyFitOrGoAfterTheEndAtAnEvenPlaceWithTheirSizes)
{
    // Three strips of four rows: the first "changed" to the pixels it holds
    // (packed again, it is the same bytes: it just fits), the second to a
    // flat colour (it shrinks: in place, its size changed), the third from
    // flat to noise (it grows: after the file's end, which is odd: the file
    // ends in a description of odd length).
    HandTiff t;
    t.width = 24;
    t.height = 12;
    t.rowsPerStrip = 4;
    t.tail = "plate 7, scanned twice";  // 22 characters and the terminating zero
    std::mt19937 random(21);
    std::vector<Pixel64> plate(size_t(t.width) * t.height, Pixel64{9000, 9000, 9000, 65535});
    for (size_t i = 0; i < size_t(t.width) * 8; ++i)
        plate[i] = Pixel64{uint16_t(random()), uint16_t(random()), uint16_t(random()), uint16_t(random())};
    const std::vector<uint8_t> in = t.File({t.Strip(plate, 0, 4), t.Strip(plate, 4, 4), t.Strip(plate, 8, 4)});
    ASSERT_EQ(in.size() % 2, 1u);
    TempDir dir;
    const std::string inPath = dir.File("in.tif"), outPath = dir.File("out.tif");
    std::ofstream(inPath, std::ios::binary).write(reinterpret_cast<const char*>(in.data()), std::streamsize(in.size()));
    OutputEncoding encoding;
    encoding.format = ImageFormat::Tiff;
    encoding.samples = SampleType::Uint16;
    encoding.fileCompression = "zip";
    std::vector<Pixel64> frame(plate.size());
    FrameExtras extras;
    uint32_t w = 0, h = 0;
    std::string problem;
    ASSERT_TRUE(ReadImage(inPath, encoding, frame.data(), frame.size(), extras, w, h, problem)) << problem;
    ASSERT_TRUE(std::memcmp(frame.data(), plate.data(), plate.size() * sizeof(Pixel64)) == 0);
    for (size_t i = size_t(t.width) * 4; i < size_t(t.width) * 8; ++i)
        frame[i] = Pixel64{1000, 32767, 0, 65535};
    for (size_t i = size_t(t.width) * 8; i < frame.size(); ++i)
        frame[i] = Pixel64{uint16_t(random()), uint16_t(random()), uint16_t(random()), uint16_t(random())};
    const RowRanges changedRows = {frame_protocol::RowRange{0, 12}};
    std::ofstream(outPath).close();
    ASSERT_TRUE(WriteImage(outPath, frame.data(), w, h, encoding, extras, problem, CodecThreads(), &changedRows))
        << problem;

    const std::vector<uint8_t> out = FileBytes(outPath);
    const std::vector<uint32_t> before = TagValues(in, 273), offsets = TagValues(out, 273),
                                counts = TagValues(out, 279);
    ASSERT_EQ(offsets.size(), 3u);
    ASSERT_EQ(counts.size(), 3u);
    // In place, the first the same bytes and size; the second smaller.
    EXPECT_EQ(offsets[0], before[0]);
    EXPECT_EQ(offsets[1], before[1]);
    EXPECT_EQ(counts[0], TagValues(in, 279)[0]);
    EXPECT_LT(counts[1], TagValues(in, 279)[1]);
    // After the end, at an even place; nothing else moved.
    EXPECT_GE(offsets[2], in.size());
    EXPECT_EQ(offsets[2] % 2, 0u) << offsets[2];
    EXPECT_TRUE(std::equal(in.begin() + before[0], in.begin() + before[1], out.begin() + before[0]));
    EXPECT_TRUE(std::equal(in.end() - std::ptrdiff_t(t.tail.size() + 1), in.end(),
                           out.begin() + std::ptrdiff_t(in.size() - t.tail.size() - 1)));
    // Each strip's size is its stream's, to the byte, as zlib reads it.
    for (int k = 0; k < 3; ++k)
        EXPECT_TRUE(WholeZlibStream(out, offsets[size_t(k)], counts[size_t(k)])) << "strip " << k;
    // libtiff reads the filters' pixels.
    OIIO::ImageSpec spec;
    const std::vector<uint8_t> samples = StoredSamples(outPath, spec);
    ASSERT_EQ(samples.size(), frame.size() * 8);
    EXPECT_TRUE(std::memcmp(samples.data(), frame.data(), samples.size()) == 0);
    EXPECT_EQ(spec.get_string_attribute("ImageDescription"), t.tail);
}

TEST(NativeTiffStrips, AFileTheHostsReaderRefusesReadsAsLibtiffReadsItOrNamesItsStrip)
{
    // Small files of each kind of damage the host's reader checks for, each
    // passing every check but its own. A strip whose deflate data or checksum
    // is wrong fails the frame with the host's own line (libtiff takes such a
    // strip as it comes out of zlib); any other damage reads as libtiff reads
    // the file, and a frame read is written and read back whole.
    struct Case {
        const char* name;
        bool zip;
        bool stripsLast;  ///< the strips after the tags: the last one ends the file
        size_t shortBy;   ///< bytes the last strip's data is short of its rows (deflated: strip 1 holds 3 rows of 4)
        void (*damage)(std::vector<uint8_t>& file, const std::vector<uint32_t>& offsets,
                       const std::vector<uint32_t>& counts, size_t ifd);
        const char* problem;  ///< the host's line; null: as libtiff reads it
    };
    static auto put32 = [](std::vector<uint8_t>& f, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            f[at + size_t(i)] = uint8_t(v >> (8 * i));
    };
    // Where a strip's byte count is stored: the counts follow the offsets
    // after the four bits-per-sample values (HandTiff's layout).
    static auto countAt = [](size_t ifd, int k) { return ifd + 2 + 12 * 13 + 4 + 8 + 4 * 3 + 4 * size_t(k); };
    const Case cases[] = {
        {"a deflated strip whose checksum is wrong", true, false, 0,
         [](std::vector<uint8_t>& f, const std::vector<uint32_t>& o, const std::vector<uint32_t>& n, size_t) {
             f[o[1] + n[1] - 1] ^= 0x01;
         },
         "damaged TIFF (strip 1 holds damaged deflate data)"},
        {"a deflated strip that ends short of its rows", true, false, 1, nullptr,
         "damaged TIFF (strip 1 ends short of its rows)"},
        {"an uncompressed last strip short of its rows", false, true, 16, nullptr, nullptr},
        {"a file cut short in its last strip", false, true, 0,
         [](std::vector<uint8_t>& f, const std::vector<uint32_t>&, const std::vector<uint32_t>&, size_t) {
             f.resize(f.size() - 16);
         },
         nullptr},
        {"a strip over the image's tags", true, false, 0,
         [](std::vector<uint8_t>& f, const std::vector<uint32_t>& o, const std::vector<uint32_t>&, size_t ifd) {
             put32(f, countAt(ifd, 2), uint32_t(ifd + 40 - o[2]));
         },
         nullptr},
    };
    HandTiff t;
    t.width = 24;
    t.height = 12;
    t.rowsPerStrip = 4;
    t.tail = "plate";
    std::mt19937 random(22);
    std::vector<Pixel64> plate(size_t(t.width) * t.height);
    for (Pixel64& p : plate)
        p = Pixel64{uint16_t(random()), uint16_t(random() % 512), 30000, 65535};
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        t.zip = t.predictor = c.zip;
        t.stripsLast = c.stripsLast;
        std::vector<std::vector<uint8_t>> strips = {t.Strip(plate, 0, 4), t.Strip(plate, 4, 4), t.Strip(plate, 8, 4)};
        if (c.shortBy && c.zip)
            strips[1] = t.Strip(plate, 4, 3);
        else if (c.shortBy)
            strips[2].resize(strips[2].size() - c.shortBy);
        std::vector<uint8_t> bytes = t.File(strips);
        if (c.damage)
            c.damage(bytes, TagValues(bytes, 273), TagValues(bytes, 279),
                     size_t(bytes[4] | bytes[5] << 8 | bytes[6] << 16 | bytes[7] << 24));
        const std::string path = dir.File(std::string(c.name) + ".tif"),
                          outPath = dir.File(std::string(c.name) + " out.tif");
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        std::vector<uint16_t> own;
        std::string said;
        const bool readable = ReadByItself(path, own, said);
        OutputEncoding encoding;
        encoding.format = ImageFormat::Tiff;
        encoding.samples = SampleType::Uint16;
        encoding.fileCompression = c.zip ? "zip" : "none";
        std::vector<Pixel64> frame(plate.size());
        FrameExtras extras;
        uint32_t w = 0, h = 0;
        std::string problem;
        const bool read = ReadImage(path, encoding, frame.data(), frame.size(), extras, w, h, problem);
        if (c.problem) {
            EXPECT_FALSE(read);
            EXPECT_EQ(problem, c.problem);
            continue;
        }
        ASSERT_EQ(read, readable) << problem;
        if (!readable) {
            EXPECT_EQ(problem, "damaged TIFF (" + said + ")");
            continue;
        }
        EXPECT_TRUE(std::memcmp(frame.data(), own.data(), own.size() * 2) == 0);
        for (uint32_t y = 0; y < t.height; y += 3)
            frame[size_t(y) * t.width + y] = Pixel64{1000, 32767, 0, 65535};
        std::ofstream(outPath).close();
        ASSERT_TRUE(WriteImage(outPath, frame.data(), w, h, encoding, extras, problem)) << problem;
        ASSERT_TRUE(ReadByItself(outPath, own, said)) << said;
        EXPECT_TRUE(std::memcmp(frame.data(), own.data(), own.size() * 2) == 0);
    }
}

/// A 16 x 8 RGB image of `type` samples (a DPX of `bits` bits a sample when
/// given) with `attributes` in its header, written by OpenImageIO.
void MakeWithAttributes(const std::string& path, TypeDesc type, int bits,
                        const std::function<void(OIIO::ImageSpec&)>& attributes)
{
    auto out = OIIO::ImageOutput::create(path);
    ASSERT_TRUE(out) << path;
    OIIO::ImageSpec spec(16, 8, 3, type);
    if (bits)
        spec.attribute("oiio:BitsPerSample", bits);
    attributes(spec);
    const std::vector<float> values(16 * 8 * 3, 0.25f);
    ASSERT_TRUE(out->open(path, spec) && out->write_image(TypeDesc::FLOAT, values.data()) && out->close())
        << out->geterror();
}

/// `in` read and written to `out` (of the sample type its format takes by
/// default, or `samples`) as a run does; the output's header as OpenImageIO reads it.
OIIO::ImageSpec Rewritten(const std::string& in, const std::string& out, SampleType samples)
{
    OutputEncoding encoding;
    encoding.format = FormatOfOutput(out);
    encoding.samples = samples;
    std::vector<Pixel64> frame(16 * 8);
    FrameExtras extras;
    uint32_t w = 0, h = 0;
    std::string problem;
    EXPECT_TRUE(ReadImage(in, encoding, frame.data(), frame.size(), extras, w, h, problem)) << problem;
    std::ofstream(out).close();
    EXPECT_TRUE(WriteImage(out, frame.data(), w, h, encoding, extras, problem)) << problem;
    auto input = OIIO::ImageInput::open(out);
    EXPECT_TRUE(input) << OIIO::geterror();
    return input ? input->spec() : OIIO::ImageSpec();
}

TEST(NativeMetadata, DpxReferenceCodeValuesAreScaledToTheOutputsBitsASample)
{
    // Low and high data code (whole codes) and the black and white levels
    // (numbers), v * (2^out - 1) / (2^in - 1).
    struct Case {
        int inBits;
        SampleType out;
        unsigned low, high;
        float black, white;
    };
    const Case cases[] = {
        {10, SampleType::Uint16, 4100, 60218, 64 * 65535.0f / 1023, 940 * 65535.0f / 1023},
        {10, SampleType::Uint8, 16, 234, 64 * 255.0f / 1023, 940 * 255.0f / 1023},
        {16, SampleType::Uint16, 64, 940, 64, 940},
        {16, SampleType::Uint8, 0, 4, 64 * 255.0f / 65535, 940 * 255.0f / 65535},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.inBits) + " bits into " + SampleTypeName(c.out));
        const std::string in = dir.File("in.dpx"), out = dir.File("out.dpx");
        MakeWithAttributes(in, TypeDesc::UINT16, c.inBits, [](OIIO::ImageSpec& s) {
            s.attribute("dpx:LowData", 64u);
            s.attribute("dpx:HighData", 940u);
            s.attribute("dpx:BlackLevel", 64.0f);
            s.attribute("dpx:WhiteLevel", 940.0f);
        });
        const OIIO::ImageSpec spec = Rewritten(in, out, c.out);
        EXPECT_EQ(spec.get_int_attribute("oiio:BitsPerSample"), c.out == SampleType::Uint8 ? 8 : 16);
        EXPECT_EQ(unsigned(spec.get_int_attribute("dpx:LowData")), c.low);
        EXPECT_EQ(unsigned(spec.get_int_attribute("dpx:HighData")), c.high);
        EXPECT_NEAR(spec.get_float_attribute("dpx:BlackLevel"), c.black, c.black * 1e-5f);
        EXPECT_NEAR(spec.get_float_attribute("dpx:WhiteLevel"), c.white, c.white * 1e-5f);
    }
}

TEST(NativeMetadata, FrameRatesAndTimecodesPassBetweenOpenExrAndDpx)
{
    // DPX's number into OpenEXR's rational: the NTSC rates over 1001, whole
    // rates over 1; and back, with the timecode both ways.
    struct Case {
        float dpx;
        int numerator, denominator;
    };
    const Case cases[] = {{23.976f, 24000, 1001}, {29.97f, 30000, 1001}, {47.952f, 48000, 1001}, {59.94f, 60000, 1001},
                          {24.0f, 24, 1},         {25.0f, 25, 1},        {30.0f, 30, 1},         {12.5f, 12500, 1000}};
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dpx);
        const std::string in = dir.File("in.dpx"), exr = dir.File("out.exr"), back = dir.File("back.dpx");
        MakeWithAttributes(in, TypeDesc::UINT16, 10, [&](OIIO::ImageSpec& s) {
            s.attribute("dpx:FrameRate", c.dpx);
            const unsigned timecode[2] = {0x01000001u, 0};  // 01:00:00:01, as SMPTE's BCD
            s.attribute("smpte:TimeCode", OIIO::TypeTimeCode, timecode);
        });
        const OIIO::ImageSpec spec = Rewritten(in, exr, SampleType::Half);
        const OIIO::ParamValue* fps = spec.find_attribute("FramesPerSecond", OIIO::TypeRational);
        ASSERT_TRUE(fps);
        const int* r = static_cast<const int*>(fps->data());
        EXPECT_EQ(r[0], c.numerator);
        EXPECT_EQ(r[1], c.denominator);
        const OIIO::ParamValue* timecode = spec.find_attribute("smpte:TimeCode", OIIO::TypeTimeCode);
        ASSERT_TRUE(timecode);
        EXPECT_EQ(timecode->get_string(), "01:00:00:01");
        const OIIO::ImageSpec again = Rewritten(exr, back, SampleType::Uint16);
        EXPECT_NEAR(again.get_float_attribute("dpx:FrameRate"), double(c.numerator) / c.denominator, 1e-4);
        timecode = again.find_attribute("smpte:TimeCode", OIIO::TypeTimeCode);
        ASSERT_TRUE(timecode);
        EXPECT_EQ(timecode->get_string(), "01:00:00:01");
    }
}

TEST(NativeFiles, EveryOutputIsFlushedWholeBeforeItIsRenamed)
{
    TempDir dir;
    std::vector<Pixel64> frame(32 * 8);
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = Pixel64{uint16_t(i * 251), uint16_t(i * 7), uint16_t(65535 - i), 65535};
    for (const char* name : {"o.png", "o.tif", "o.exr", "o.dpx", "o.jpg"}) {
        SCOPED_TRACE(name);
        OutputEncoding encoding;
        encoding.format = FormatOfOutput(name);
        encoding.samples = encoding.format == ImageFormat::OpenExr ? SampleType::Half
                           : encoding.format == ImageFormat::Jpeg  ? SampleType::Uint8
                                                                   : SampleType::Uint16;
        const std::string path = dir.File(name);
        std::ofstream(path).close();
        {
            std::lock_guard<std::mutex> lock(gFlushMutex);
            gFlushes.clear();
        }
        std::string problem;
        FrameExtras extras;
        ASSERT_TRUE(WriteImage(path, frame.data(), 32, 8, encoding, extras, problem)) << problem;
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        ASSERT_GT(st.st_size, 0);
        bool flushedWhole = false;
        std::lock_guard<std::mutex> lock(gFlushMutex);
        for (const Flush& f : gFlushes)
            flushedWhole = flushedWhole || (f.device == st.st_dev && f.inode == st.st_ino && f.size == st.st_size);
        EXPECT_TRUE(flushedWhole) << "no flush of the written file";
    }
}

TEST(NativeFiles, EachInputIsOpenedOnceForItsProbeAndOnceForEachRead)
{
    TempDir dir;
    const std::vector<float> values(16 * 8 * 4, 0.25f);
    for (const char* name : {"in.png", "in.tif", "in.exr", "in.dpx", "in.jpg"}) {
        SCOPED_TRACE(name);
        const std::string path = dir.File(name);
        if (FormatOfOutput(name) == ImageFormat::OpenExr) {
            MakeImage(path, 16, 8, {"R", "G", "B", "A"},
                      {TypeDesc::HALF, TypeDesc::HALF, TypeDesc::HALF, TypeDesc::FLOAT}, values);
        } else {
            OutputEncoding encoding;
            encoding.format = FormatOfOutput(name);
            encoding.samples = encoding.format == ImageFormat::Jpeg ? SampleType::Uint8 : SampleType::Uint16;
            std::vector<Pixel64> frame(16 * 8, Pixel64{1000, 20000, 40000, 65535});
            std::ofstream(path).close();
            std::string problem;
            FrameExtras extras;
            ASSERT_TRUE(WriteImage(path, frame.data(), 16, 8, encoding, extras, problem)) << problem;
        }
        {
            std::lock_guard<std::mutex> lock(gOpenMutex);
            gWatchedPath = path;
            gOpensOfWatched = 0;
        }
        ImageHeader header;
        std::string problem;
        ASSERT_TRUE(ProbeImage(path, header, problem)) << problem;
        const int probeOpens = gOpensOfWatched;
        std::vector<Pixel64> frame(16 * 8);
        FrameExtras extras;
        uint32_t w = 0, h = 0;
        OutputEncoding output;
        output.format = ImageFormat::OpenExr;
        output.samples = SampleType::Half;
        ASSERT_TRUE(ReadImage(path, output, frame.data(), frame.size(), extras, w, h, problem)) << problem;
        std::lock_guard<std::mutex> lock(gOpenMutex);
        EXPECT_EQ(probeOpens, 1);
        EXPECT_EQ(gOpensOfWatched - probeOpens, 1);
        gWatchedPath.clear();
    }
}

}  // namespace
