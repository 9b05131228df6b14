// VELMARK.FLT as the host sees it: loaded with LoadLibrary, discovered through
// its four exports, filters made and destroyed through its class descriptor.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "host/classdesc.h"
#include "host/imagefilter.h"
#include "module/module_state.h"
#include "host/plugin_discovery.h"
#include "module/plugin_exports.h"
#include "hostlib/hostlib.h"
#include "tests/support/glyph_oracle.h"
#include "tests/support/import_patch.h"
#include "tests/support/plugin_module.h"
#include "tests/support/process_counters.h"

namespace {

/// The plug-in, loaded for one test and unloaded after it.
class Plugin : public ::testing::Test {
protected:
    void SetUp() override
    {
        module = LoadLibraryA(PluginModulePath().c_str());
        ASSERT_NE(nullptr, module) << PluginModulePath() << " error " << GetLastError();
        description = Export<LibDescriptionFn>(module, "LibDescription");
        numberClasses = Export<LibNumberClassesFn>(module, "LibNumberClasses");
        classDesc = Export<LibClassDescFn>(module, "LibClassDesc");
        version = Export<LibVersionFn>(module, "LibVersion");
        ASSERT_TRUE(description && numberClasses && classDesc && version);
    }
    void TearDown() override
    {
        if (module)
            FreeLibrary(module);
    }

    HMODULE module = nullptr;
    LibDescriptionFn description = nullptr;
    LibNumberClassesFn numberClasses = nullptr;
    LibClassDescFn classDesc = nullptr;
    LibVersionFn version = nullptr;
};

TEST_F(Plugin, ExportsDescribeOneImageFilterClass)
{
    EXPECT_EQ(0x07D00500u, version()) << "answered before any filter exists";
    EXPECT_EQ(1, numberClasses());
    EXPECT_EQ(0, std::strncmp(description(), "Vellumark, ", 11)) << description();
    ClassDesc* d = classDesc(0);
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(d, classDesc(0));
    const struct {
        const char* label;
        int index;
    } outside[] = {
        {"one past the only class", 1}, {"minus one", -1},         {"two", 2},
        {"largest int", INT_MAX},       {"smallest int", INT_MIN},
    };
    for (const auto& c : outside)
        EXPECT_EQ(nullptr, classDesc(c.index)) << c.label;
}

TEST_F(Plugin, DescriptorAnswersEveryQueryTheSameWay)
{
    ClassDesc* d = classDesc(0);
    ASSERT_NE(nullptr, d);
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(1, d->IsPublic());
        EXPECT_EQ(0, d->BeginCreate(nullptr));
        EXPECT_EQ(0, d->EndCreate(nullptr));
        EXPECT_STREQ("Vellumark", d->ClassName());
        EXPECT_EQ(0xE00u, d->SuperClassID());
        EXPECT_EQ(Class_ID(0x6FE90E10, 0x47311C41), d->ClassID());
        EXPECT_EQ(0x6FE90E10u, d->ClassID().PartA());
        EXPECT_EQ(0x47311C41u, d->ClassID().PartB());
        EXPECT_STREQ("Image Filter", d->Category());
        EXPECT_EQ(1, d->OkToCreate(nullptr));
        EXPECT_EQ(0, d->HasClassParams());
        d->EditClassParams(nullptr);
        d->ResetClassParams(TRUE);
        EXPECT_EQ(0, d->HostQuery());
        EXPECT_EQ(0, d->HostOperation1(7));
        EXPECT_EQ(0, d->HostOperation2(7));
    }
}

TEST_F(Plugin, FilterIsCreatedRenderedSavedAndDestroyedThroughTheDescriptor)
{
    auto* f = static_cast<ImageFilter*>(classDesc(0)->Create(FALSE));
    ASSERT_NE(nullptr, f);
    EXPECT_STREQ("Vellumark", f->DescriptionText());
    EXPECT_EQ(0x6FE90E10u, f->VersionNumber());
    EXPECT_EQ(6u, f->CapabilityFlags());
    EXPECT_EQ(1628u, f->EvaluateConfigure());

    MemoryStorage storage(80, 24);
    const FramePixels before = PatternFrame(80, 24);
    std::copy(before.pixels.begin(), before.pixels.end(), storage.Pixels());
    Bitmap bitmap(&storage);
    f->SetSource(&bitmap);
    EXPECT_EQ(1, f->RenderFrame(nullptr));
    LOGFONTA arial = TestFont("Arial", 10);
    const FramePixels expected =
        Stamp(before, GlyphCoverage(arial, 0, 0, "Orvantic"), BMM_Color_64{65535, 65535, 65535, 65535});
    EXPECT_EQ("", FirstDifferences(expected, storage.Pixels()));

    std::vector<unsigned char> block(1628);
    EXPECT_EQ(1, f->SaveConfigure(block.data()));
    EXPECT_EQ((std::vector<unsigned char>{0x10, 0x0E, 0xE9, 0x6F}),
              std::vector<unsigned char>(block.begin(), block.begin() + 4));
    delete f;
}

TEST_F(Plugin, UnloadsAndLoadsAgain)
{
    auto* f = static_cast<ImageFilter*>(classDesc(0)->Create(FALSE));
    ASSERT_NE(nullptr, f);
    delete f;
    ASSERT_TRUE(FreeLibrary(module));
    module = LoadLibraryA(PluginModulePath().c_str());
    ASSERT_NE(nullptr, module);
    auto again = Export<LibClassDescFn>(module, "LibClassDesc");
    ASSERT_NE(nullptr, again);
    auto* g = static_cast<ImageFilter*>(again(0)->Create(FALSE));
    ASSERT_NE(nullptr, g);
    EXPECT_STREQ("Vellumark", g->DescriptionText());
    delete g;
}

// The host may load and unload the module any number of times in one
// process: what a load takes from the heap, the unload gives back.
TEST(ModuleLoads, UnloadGivesBackTheHeapMemoryOfTheLoad)
{
    auto cycle = [] {
        HMODULE m = LoadLibraryA(PluginModulePath().c_str());
        ASSERT_NE(nullptr, m);
        ASSERT_TRUE(FreeLibrary(m));
        ASSERT_EQ(nullptr, GetModuleHandleA("VELMARK.FLT"));
    };
    for (int i = 0; i < 3; ++i)
        cycle();  // what the process makes once, at the first load
    constexpr int kCycles = 20;
    const ProcessCounters before = ReadProcessCounters();
    for (int i = 0; i < kCycles; ++i)
        cycle();
    const ProcessCounters after = ReadProcessCounters();
    EXPECT_LT(int64_t(after.heapBytes) - int64_t(before.heapBytes), kCycles * 1024)
        << kCycles << " loads and unloads: " << DescribeGrowth(before, after);
}

void* __cdecl NoMemory(size_t) { return nullptr; }

TEST_F(Plugin, CreateAnswersNullWhenMemoryCannotBeHad)
{
    ImageFilter* f;
    {
        ImportPatch patch(module, "msvcrt.dll", "malloc", reinterpret_cast<const void*>(&NoMemory));
        ASSERT_TRUE(patch.ok());
        f = static_cast<ImageFilter*>(classDesc(0)->Create(FALSE));
    }
    EXPECT_EQ(nullptr, f);
    auto* g = static_cast<ImageFilter*>(classDesc(0)->Create(FALSE));
    EXPECT_NE(nullptr, g) << "creation works again once memory is there";
    delete g;
}

// The entry protocol, driven directly: the module's own DllMain forwards here.
std::vector<std::string> gInitCalls;

int __cdecl RecordInitCustomControls(HINSTANCE instance)
{
    gInitCalls.push_back("custom " + std::to_string(reinterpret_cast<uintptr_t>(instance)));
    return 1;
}

void WINAPI RecordInitCommonControls() { gInitCalls.push_back("common"); }

TEST(ModuleEntry, RecordsOneInstanceAndInitialisesControlsOncePerLoad)
{
    ImportPatch custom(GetModuleHandleA(nullptr), "VMHOST.DLL", "_Z18InitCustomControlsP11HINSTANCE__",
                       reinterpret_cast<const void*>(&RecordInitCustomControls));
    ImportPatch common(GetModuleHandleA(nullptr), "comctl32.dll", "InitCommonControls",
                       reinterpret_cast<const void*>(&RecordInitCommonControls));
    ASSERT_TRUE(custom.ok());
    ASSERT_TRUE(common.ok());
    gInitCalls.clear();
    const auto first = reinterpret_cast<HINSTANCE>(0x10000000);
    const auto second = reinterpret_cast<HINSTANCE>(0x20000000);
    ASSERT_EQ(nullptr, gModule.instance);

    EXPECT_EQ(TRUE, ModuleEntry(first, DLL_PROCESS_ATTACH));
    EXPECT_EQ(first, gModule.instance);
    EXPECT_EQ(1, gModule.controlsInitialised);
    EXPECT_EQ((std::vector<std::string>{"custom 268435456", "common"}), gInitCalls);

    EXPECT_EQ(FALSE, ModuleEntry(second, DLL_PROCESS_ATTACH));
    EXPECT_EQ(first, gModule.instance);
    EXPECT_EQ(1, gModule.controlsInitialised);
    EXPECT_EQ(2u, gInitCalls.size());

    const struct {
        const char* label;
        DWORD reason;
    } threadReasons[] = {{"thread attach", DLL_THREAD_ATTACH}, {"thread detach", DLL_THREAD_DETACH}};
    for (const auto& c : threadReasons) {
        EXPECT_EQ(TRUE, ModuleEntry(second, c.reason)) << c.label;
        EXPECT_EQ(first, gModule.instance) << c.label;
        EXPECT_EQ(1, gModule.controlsInitialised) << c.label;
    }

    EXPECT_EQ(TRUE, ModuleEntry(first, DLL_PROCESS_DETACH));
    EXPECT_EQ(nullptr, gModule.instance);
    EXPECT_EQ(0, gModule.controlsInitialised);

    EXPECT_EQ(TRUE, ModuleEntry(second, DLL_PROCESS_ATTACH));
    EXPECT_EQ(second, gModule.instance);
    EXPECT_EQ(4u, gInitCalls.size()) << "a new load initialises the controls again";
    ModuleEntry(second, DLL_PROCESS_DETACH);
}

}  // namespace
