// The render pipeline in-process, with VELMARK.FLT loaded as the tool loads it
// and one of its imports made to fail: the frame fails alone, the run goes on
// and never waits on the filter's message box.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "batch/common/batch_error.h"
#include "batch/common/console.h"
#include "batch/frameserver/files.h"
#include "batch/frameserver/plugin_host.h"
#include "batch/frameserver/png_codec.h"
#include "batch/frameserver/render_job.h"
#include "batch/frameserver/text.h"
#include "tests/support/import_patch.h"

namespace {

namespace fs = std::filesystem;

class CapturingConsole : public Console {
public:
    void ErrorLine(const std::string& line) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        text_ += line + "\n";
    }
    void Output(const std::string& text) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        text_ += text;
    }
    void Status(const std::string&) override {}
    bool Interactive() const override { return false; }
    bool OutputIsTerminal() const override { return false; }
    std::string Text()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }

private:
    std::mutex mutex_;
    std::string text_;
};

// The failing imports: call n (counted from 0) of GlobalAlloc fails when n is
// gFailGlobalAllocCall; calloc fails for blocks of at least gFailCallocBytes.
std::atomic<int> gGlobalAllocCalls{0};
std::atomic<int> gFailGlobalAllocCall{-1};
std::atomic<size_t> gFailCallocBytes{0};
void* gRealGlobalAlloc = nullptr;
void* gRealCalloc = nullptr;

HGLOBAL WINAPI FailingGlobalAlloc(UINT flags, SIZE_T bytes)
{
    if (gGlobalAllocCalls++ == gFailGlobalAllocCall) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return reinterpret_cast<HGLOBAL(WINAPI*)(UINT, SIZE_T)>(gRealGlobalAlloc)(flags, bytes);
}

void* __cdecl FailingCalloc(size_t count, size_t size)
{
    if (gFailCallocBytes != 0 && count * size >= gFailCallocBytes)
        return nullptr;
    return reinterpret_cast<void*(__cdecl*)(size_t, size_t)>(gRealCalloc)(count, size);
}

class FrameFailures : public ::testing::Test {
protected:
    static constexpr int kWidth = 64;
    static constexpr int kHeight = 32;

    void SetUp() override
    {
        dir_ = fs::temp_directory_path() / ("vmbatch-" + std::to_string(GetCurrentProcessId()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // Held for the whole test, so that the run's LoadLibrary finds this very
        // module and its patched imports.
        module_ = LoadLibraryW(NativePath(DefaultPluginPath()).c_str());
        ASSERT_NE(module_, nullptr);
        gGlobalAllocCalls = 0;
        gFailGlobalAllocCall = -1;
        gFailCallocBytes = 0;
    }
    void TearDown() override
    {
        if (module_)
            FreeLibrary(module_);
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    std::string Path(const std::string& name) const { return Utf8FromWide((dir_ / name).wstring()); }

    void WriteFrames(int count)
    {
        std::vector<BMM_Color_64> pixels(size_t(kWidth) * kHeight, BMM_Color_64{1000, 2000, 3000, 65535});
        std::vector<uint8_t> png;
        std::string problem;
        ASSERT_TRUE(EncodePng(pixels.data(), kWidth, kHeight, PngEncoding{}, png, problem)) << problem;
        for (int n = 0; n < count; ++n)
            ASSERT_TRUE(WriteFileAtomically(Path("in_" + std::to_string(n) + ".png"), png.data(), png.size(),
                                            problem))
                << problem;
    }

    RenderOutcome Render(int frames)
    {
        RenderRequest r;
        r.in = Path("in_%d.png");
        r.out = Path("out_%d.png");
        r.framesGiven = true;
        r.frames = FrameRange{0, frames - 1};
        r.jobs = 2;
        return RunRender(r, console_);
    }

    bool Written(int n) const { return fs::exists(dir_ / ("out_" + std::to_string(n) + ".png")); }

    fs::path dir_;
    HMODULE module_ = nullptr;
    CapturingConsole console_;
};

TEST_F(FrameFailures, MessageBoxIsAnsweredReportedAndFailsOnlyItsFrame)
{
    ImportPatch patch(module_, "kernel32.dll", "GlobalAlloc", reinterpret_cast<const void*>(&FailingGlobalAlloc));
    ASSERT_TRUE(patch.ok()) << "VELMARK.FLT no longer imports GlobalAlloc";
    gRealGlobalAlloc = patch.original<void*>();
    WriteFrames(3);

    // One frame to count the calls a frame makes; the second frame's first call fails.
    ASSERT_EQ(Render(1).status, kExitOk) << console_.Text();
    const int callsPerFrame = gGlobalAllocCalls;
    ASSERT_GT(callsPerFrame, 0);
    gGlobalAllocCalls = 0;
    gFailGlobalAllocCall = callsPerFrame;

    const RenderOutcome outcome = Render(3);
    EXPECT_EQ(outcome.status, kExitFramesFailed);
    EXPECT_EQ(outcome.written, 2);
    EXPECT_EQ(outcome.failed, 1);
    EXPECT_TRUE(Written(0));
    EXPECT_FALSE(Written(1));
    EXPECT_TRUE(Written(2));
    for (const fs::directory_entry& e : fs::directory_iterator(dir_))
        EXPECT_NE(e.path().extension(), ".tmp") << e.path();
    const std::string text = console_.Text();
    EXPECT_NE(text.find("frame 1: filter 1 (the plug-in's defaults) showed a message box, answered: "
                        "\"Memory Error\": Unable to allocate memory."),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("frame 0:"), std::string::npos) << text;
    EXPECT_EQ(text.find("frame 2:"), std::string::npos) << text;
}

TEST_F(FrameFailures, FrameTheFilterCannotProcessIsNotWritten)
{
    ImportPatch patch(module_, "msvcrt.dll", "calloc", reinterpret_cast<const void*>(&FailingCalloc));
    ASSERT_TRUE(patch.ok()) << "VELMARK.FLT no longer imports calloc";
    gRealCalloc = patch.original<void*>();
    WriteFrames(2);
    gFailCallocBytes = size_t(kWidth) * kHeight * sizeof(BMM_Color_64);

    const RenderOutcome outcome = Render(2);
    EXPECT_EQ(outcome.status, kExitFramesFailed);
    EXPECT_EQ(outcome.failed, 2);
    EXPECT_FALSE(Written(0));
    EXPECT_FALSE(Written(1));
    EXPECT_NE(console_.Text().find("frame 0: filter 1 (the plug-in's defaults) could not process the frame"),
              std::string::npos)
        << console_.Text();
    EXPECT_NE(console_.Text().find("2 of 2 frames failed"), std::string::npos) << console_.Text();
}

}  // namespace
