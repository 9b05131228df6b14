// The frame server's filter queue in-process, with VELMARK.FLT loaded as the
// server loads it and one of its imports made to fail: the frame fails alone,
// its pixels stay as they were, the queue goes on and never waits on the
// filter's message box.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "batch/common/batch_error.h"
#include "batch/common/code_page.h"
#include "batch/frameserver/files.h"
#include "batch/frameserver/filter_queue.h"
#include "batch/frameserver/plugin_host.h"
#include "tests/support/import_patch.h"

namespace {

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

constexpr BMM_Color_64 kPlate{1000, 2000, 3000, 65535};

class FrameFailures : public ::testing::Test {
protected:
    static constexpr int kWidth = 64;
    static constexpr int kHeight = 32;

    void SetUp() override
    {
        // Held for the whole test, so that the queue's LoadLibrary finds this
        // very module and its patched imports.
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
    }

    /// One frame of the plate colour through `queue`: whether it went through,
    /// its pixels after, and the lines it reported.
    struct Stamped {
        bool ok;
        std::vector<BMM_Color_64> pixels;
        std::vector<std::string> problems;
    };
    static Stamped Stamp(FilterQueue& queue, int frame)
    {
        Stamped s{false, std::vector<BMM_Color_64>(size_t(kWidth) * kHeight, kPlate), {}};
        s.ok = queue.Run(frame, s.pixels.data(), kWidth, kHeight, s.problems);
        return s;
    }
    static bool Untouched(const Stamped& s)
    {
        for (const BMM_Color_64& p : s.pixels)
            if (p.r != kPlate.r || p.g != kPlate.g || p.b != kPlate.b || p.a != kPlate.a)
                return false;
        return true;
    }

    HMODULE module_ = nullptr;
    std::vector<std::string> warnings_;
};

TEST_F(FrameFailures, MessageBoxIsAnsweredReportedAndFailsOnlyItsFrame)
{
    ImportPatch patch(module_, "kernel32.dll", "GlobalAlloc", reinterpret_cast<const void*>(&FailingGlobalAlloc));
    ASSERT_TRUE(patch.ok()) << "VELMARK.FLT no longer imports GlobalAlloc";
    gRealGlobalAlloc = patch.original<void*>();
    FilterQueue queue("", {}, nullptr, "", kDefaultCodePage, warnings_);

    // One frame to count the calls a frame makes; the second frame's first call fails.
    const Stamped first = Stamp(queue, 0);
    ASSERT_TRUE(first.ok);
    EXPECT_FALSE(Untouched(first));
    const int callsPerFrame = gGlobalAllocCalls;
    ASSERT_GT(callsPerFrame, 0);
    gFailGlobalAllocCall = callsPerFrame;

    const Stamped failed = Stamp(queue, 1);
    EXPECT_FALSE(failed.ok);
    ASSERT_EQ(failed.problems.size(), 1u);
    EXPECT_EQ(failed.problems[0], "frame 1: filter 1 (the plug-in's defaults) showed a message box, answered: "
                                  "\"Memory Error\": Unable to allocate memory.");

    const Stamped after = Stamp(queue, 2);
    EXPECT_TRUE(after.ok);
    EXPECT_TRUE(after.problems.empty());
    EXPECT_EQ(after.pixels.size(), first.pixels.size());
    EXPECT_EQ(0, std::memcmp(after.pixels.data(), first.pixels.data(), first.pixels.size() * sizeof(BMM_Color_64)));
}

TEST_F(FrameFailures, FrameTheFilterCannotProcessKeepsItsPixels)
{
    ImportPatch patch(module_, "msvcrt.dll", "calloc", reinterpret_cast<const void*>(&FailingCalloc));
    ASSERT_TRUE(patch.ok()) << "VELMARK.FLT no longer imports calloc";
    gRealCalloc = patch.original<void*>();
    FilterQueue queue("", {}, nullptr, "", kDefaultCodePage, warnings_);
    gFailCallocBytes = size_t(kWidth) * kHeight * sizeof(BMM_Color_64);

    for (int frame : {0, 1}) {
        const Stamped s = Stamp(queue, frame);
        EXPECT_FALSE(s.ok);
        EXPECT_TRUE(Untouched(s));
        ASSERT_EQ(s.problems.size(), 1u);
        EXPECT_EQ(s.problems[0],
                  "frame " + std::to_string(frame) + ": filter 1 (the plug-in's defaults) could not process the frame");
    }
}

TEST_F(FrameFailures, TheRowsTheFiltersChangeAreReportedAndNoOthers)
{
    // Two filters: the defaults' text at the top and a block's lower down,
    // which leaves rows between and below untouched (written back as they were).
    const OverlaySettings top = PluginModule(DefaultPluginPath()).DefaultSettings();
    OverlaySettings low = top;
    low.y = 20;
    low.size = 6;
    FilterQueue queue("", {SourcedBlock{top, "top"}, SourcedBlock{low, "low"}}, nullptr, "", kDefaultCodePage,
                      warnings_);
    std::vector<BMM_Color_64> pixels(size_t(kWidth) * kHeight, kPlate);
    std::vector<std::string> problems;
    std::vector<frame_protocol::RowRange> changed;
    ASSERT_TRUE(queue.Run(0, pixels.data(), kWidth, kHeight, problems, &changed));
    std::vector<frame_protocol::RowRange> want;
    for (int y = 0; y < kHeight; ++y) {
        bool differs = false;
        for (int x = 0; x < kWidth; ++x) {
            const BMM_Color_64& p = pixels[size_t(y) * kWidth + size_t(x)];
            differs = differs || p.r != kPlate.r || p.g != kPlate.g || p.b != kPlate.b || p.a != kPlate.a;
        }
        if (!differs)
            continue;
        if (!want.empty() && want.back().first + want.back().count == uint32_t(y))
            ++want.back().count;
        else
            want.push_back(frame_protocol::RowRange{uint32_t(y), 1});
    }
    ASSERT_GE(want.size(), 2u) << "the two blocks of text should leave rows between them";
    ASSERT_EQ(changed.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(changed[i].first, want[i].first) << "range " << i;
        EXPECT_EQ(changed[i].count, want[i].count) << "range " << i;
    }
}

// LibVersion as a module built for another interface version answers it: this
// program's GetProcAddress hands the host code a stand-in for that one export.
std::atomic<ULONG> gReportedVersion{0};
void* gRealGetProcAddress = nullptr;

ULONG ReportedVersion() { return gReportedVersion; }

FARPROC WINAPI VersionedGetProcAddress(HMODULE module, LPCSTR name)
{
    if (HIWORD(reinterpret_cast<ULONG_PTR>(name)) != 0 && std::strcmp(name, "LibVersion") == 0)
        return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&ReportedVersion));
    return reinterpret_cast<FARPROC(WINAPI*)(HMODULE, LPCSTR)>(gRealGetProcAddress)(module, name);
}

TEST(PluginModuleVersion, OnlyTheReleaseTwoInterfaceIsTaken)
{
    ImportPatch patch(GetModuleHandleW(nullptr), "kernel32.dll", "GetProcAddress",
                      reinterpret_cast<const void*>(&VersionedGetProcAddress));
    ASSERT_TRUE(patch.ok()) << "this program no longer imports GetProcAddress";
    gRealGetProcAddress = patch.original<void*>();
    const std::string path = DefaultPluginPath();
    struct Case {
        ULONG version;
        const char* shown;
    };
    for (const Case& c :
         {Case{VERSION_3DSMAX + 1, "0x07D00501"}, Case{VERSION_3DSMAX + 0x100, "0x07D00600"},
          Case{0x08000000, "0x08000000"}, Case{VERSION_3DSMAX - 1, "0x07D004FF"}, Case{0, "0x00000000"}}) {
        gReportedVersion = c.version;
        std::string message;
        try {
            PluginModule module(path);
        } catch (const BatchError& e) {
            message = e.what();
        }
        EXPECT_EQ(message, path + ": plug-in interface version " + c.shown + "; this host takes 0x07D00500");
    }
    gReportedVersion = VERSION_3DSMAX;
    EXPECT_NO_THROW(PluginModule module(path));
}

}  // namespace
