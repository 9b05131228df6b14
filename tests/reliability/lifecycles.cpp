// Long lives: filters created, rendered and destroyed; the control dialog
// opened and closed from inside its modal loop; the module loaded, used and
// unloaded. After a warm-up, so that what is made once per process does not
// count, the process's counters are read before and after the cycles; growth
// beyond the tolerances below is a leak.
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "host/imagefilter.h"
#include "hostlib/hostlib.h"
#include "tests/reliability/campaign.h"
#include "tests/support/dialog_driver.h"
#include "tests/support/fault_watch.h"
#include "tests/support/plugin_module.h"
#include "tests/support/process_counters.h"

namespace campaign {
namespace {

// Growth allowed over a whole run of cycles, whatever their number: the
// platform's allocators keep some memory back, and grow their heaps in steps.
constexpr int64_t kPrivateBytesTolerance = 1 << 20;
constexpr int64_t kHeapBytesTolerance = 64 << 10;
constexpr int64_t kHeapBlocksTolerance = 32;
// Handles, GDI objects and windows: none.

constexpr int kFrameWidth = 160;
constexpr int kFrameHeight = 80;
constexpr int kFirstLineBox = 901;
const char kControlCaption[] = "Vellumark Control";

/// A block anchored to the scene's one node, so that every render projects.
OverlaySettings AnchoredBlock()
{
    OverlaySettings s = FiveLineBlock();
    std::strcpy(s.nodeName, "ball");
    return s;
}

/// A scene of one node in view and the render information of its camera.
struct Stage {
    Stage() : info(MakeRenderInfo(1600, Point3{0, -120, 30}, Point3{0, 0, 0}, 50.0f, kFrameWidth, kFrameHeight))
    {
        if (SceneNode* node = scene.AddNode("ball"))
            node->AddKey(0, Point3{-20, 0, 10});
        SetHostInterface(&scene);
    }
    ~Stage() { SetHostInterface(nullptr); }
    Scene scene;
    RenderInfo info;
};

/// Renders the anchored block with `filter` on a fresh frame; empty when the
/// render did what it should, else what went wrong.
std::string RenderOnce(ImageFilter* filter, Stage& stage, HWND owner)
{
    if (!Load(filter, AnchoredBlock()))
        return "the filter refused the block";
    MemoryStorage storage(kFrameWidth, kFrameHeight);
    storage.SetRenderInfo(&stage.info);
    Bitmap bitmap(&storage);
    filter->SetSource(&bitmap);
    const int answer = filter->RenderFrame(owner);
    filter->SetSource(nullptr);
    if (answer != 1)
        return "the render answered " + std::to_string(answer);
    int stamped = 0;
    for (int i = 0; i < kFrameWidth * kFrameHeight; ++i)
        stamped += storage.Pixels()[i].a == 65535;
    if (stamped == 0)
        return "nothing was drawn";
    const OverlaySettings saved = Saved(filter);
    if (saved.x == AnchoredBlock().x && saved.y == AnchoredBlock().y)
        return "the anchor was not projected";
    return "";
}

/// Growth of the counters between two readings.
struct Growth {
    int64_t privateBytes, heapBytes, heapBlocks, handles, gdi, user;
    Growth(const ProcessCounters& a, const ProcessCounters& b)
        : privateBytes(int64_t(b.privateBytes) - int64_t(a.privateBytes)),
          heapBytes(int64_t(b.heapBytes) - int64_t(a.heapBytes)),
          heapBlocks(int64_t(b.heapBlocks) - int64_t(a.heapBlocks)), handles(b.handles - a.handles),
          gdi(b.gdiObjects - a.gdiObjects), user(b.userObjects - a.userObjects)
    {
    }
    void Report(const std::string& prefix) const
    {
        ReportCount((prefix + "privatebytes").c_str(), privateBytes);
        ReportCount((prefix + "heapbytes").c_str(), heapBytes);
        ReportCount((prefix + "heapblocks").c_str(), heapBlocks);
        ReportCount((prefix + "handles").c_str(), handles);
        ReportCount((prefix + "gdi").c_str(), gdi);
        ReportCount((prefix + "user").c_str(), user);
    }
};

using Cycle = std::function<std::string(int)>;

/// Runs `cycle` for the warm-up, then order.to cycles between two readings of
/// the counters; reports the cycles, their failures, faults and the growth.
/// With a `baseline`, that is run as often in the same way afterwards, and
/// only growth beyond the baseline's counts as a leak.
int Cycles(const WorkOrder& order, const char* trial, const Cycle& cycle, const Cycle* baseline = nullptr)
{
    int64_t failures = 0, faults = 0;
    auto run = [&](const Cycle& c, int i) {
        FaultWatch watch;
        const std::string problem = c(i);
        if (watch.Faults()) {
            ++faults;
            ReportFinding(std::string(trial) + ": cycle " + std::to_string(i) + ": " + std::to_string(watch.Faults()) +
                          " faults raised");
        }
        if (!problem.empty()) {
            ++failures;
            if (failures <= 10)
                ReportFinding(std::string(trial) + ": cycle " + std::to_string(i) + ": " + problem);
        }
    };
    auto measure = [&](const Cycle& c, const std::string& what) {
        ReportCase(0, std::string(trial) + ", " + what + ", warm-up");
        for (int i = 0; i < order.warmUp; ++i)
            run(c, -1 - i);
        ReportCase(1, std::string(trial) + ", " + what + ", measured cycles");
        const ProcessCounters before = ReadProcessCounters();
        for (int64_t i = 0; i < order.to; ++i) {
            run(c, int(i));
            // A sign of life for the runner's watch: a thousand dialogs take
            // over a minute on a loaded machine. What it allocates is freed
            // before the counters are read again.
            if ((i + 1) % 50 == 0)
                ReportCase(1, std::string(trial) + ", " + what + ", measured cycles (" + std::to_string(i + 1) +
                                  " of " + std::to_string(order.to) + ")");
        }
        const ProcessCounters after = ReadProcessCounters();
        ReportCount(what == "the module" ? "handlesbefore" : "baseline.handlesbefore", before.handles);
        ReportCount(what == "the module" ? "gdibefore" : "baseline.gdibefore", before.gdiObjects);
        ReportCount(what == "the module" ? "userbefore" : "baseline.userbefore", before.userObjects);
        return Growth(before, after);
    };

    const Growth growth = measure(cycle, "the module");
    growth.Report("");
    Growth own = growth;
    if (baseline) {
        const Growth base = measure(*baseline, "the baseline");
        base.Report("baseline.");
        ReportCount("baseline.cycles", order.to);
        own.privateBytes -= base.privateBytes;
        own.heapBytes -= base.heapBytes;
        own.heapBlocks -= base.heapBlocks;
        own.handles -= base.handles;
        own.gdi -= base.gdi;
        own.user -= base.user;
    }
    int64_t leaks = 0;
    auto over = [&](const char* what, int64_t g, int64_t tolerance) {
        if (g > tolerance) {
            ++leaks;
            ReportFinding(std::string(trial) + ": " + what + " grew by " + std::to_string(g) + " over " +
                          std::to_string(order.to) + " cycles" + (baseline ? " beyond the baseline's" : "") +
                          " (tolerance " + std::to_string(tolerance) + ")");
        }
    };
    over("private bytes", own.privateBytes, kPrivateBytesTolerance);
    over("heap bytes", own.heapBytes, kHeapBytesTolerance);
    over("heap blocks", own.heapBlocks, kHeapBlocksTolerance);
    over("handles", own.handles, 0);
    over("GDI objects", own.gdi, 0);
    over("USER objects", own.user, 0);
    ReportCount("cycles", order.to);
    ReportCount("failures", failures);
    ReportCount("faults", faults);
    ReportCount("leaks", leaks);
    std::printf("method %s\n", CountersMethod().c_str());
    std::fflush(stdout);
    return 0;
}

/// A visible host window over which the dialogs open, on the program's own desktop.
struct HostWindow {
    HostWindow()
    {
        WNDCLASSA wc{};
        wc.lpfnWndProc = DefWindowProcA;
        wc.hInstance = GetModuleHandleA(nullptr);
        wc.lpszClassName = "VmCampaignHostWindow";
        RegisterClassA(&wc);
        window = CreateWindowExA(0, wc.lpszClassName, "host", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 150, 100, 700, 500,
                                 nullptr, nullptr, wc.hInstance, nullptr);
    }
    ~HostWindow()
    {
        if (window)
            DestroyWindow(window);
    }
    HWND window;
};

enum class Closing { Ok, Cancel, Escape, CloseBox };

/// Opens `filter`'s control dialog over `parent`, types a line, and ends it
/// the way `cycle` picks; empty when it answered and kept or restored the
/// settings as it should, and gave back every custom-control interface.
std::string DialogOnce(ImageFilter* filter, HWND parent, int cycle)
{
    const Closing how = Closing((cycle < 0 ? -cycle : cycle) % 4);
    const int held = CustomControlInterfacesHeld();
    const OverlaySettings before = Saved(filter);
    const std::string typed = "cycle " + std::to_string(cycle);
    DialogDriver driver;
    driver.ThenWhen(
        "the control dialog, open",
        [](HWND d) { return WindowText(d) == kControlCaption && IsWindowVisible(d) && GetDlgItem(d, kFirstLineBox); },
        [&](HWND d) {
            SetItemText(d, kFirstLineBox, typed);
            switch (how) {
            case Closing::Ok: PostClick(d, IDOK); break;
            case Closing::Cancel: PostClick(d, IDCANCEL); break;
            case Closing::Escape: PostKey(GetDlgItem(d, kFirstLineBox), VK_ESCAPE); break;
            case Closing::CloseBox: PostClose(d); break;
            }
        });
    const INT_PTR result = driver.Run([&] { return INT_PTR(filter->ShowControl(parent)); });
    if (!driver.Completed())
        return "the dialog was not driven to its end: " + driver.Describe();
    const INT_PTR expected = how == Closing::Ok ? 1 : 0;
    if (result != expected)
        return "the dialog answered " + std::to_string(result) + ", " + std::to_string(expected) + " expected";
    if (CustomControlInterfacesHeld() != held)
        return std::to_string(CustomControlInterfacesHeld() - held) + " custom-control interfaces not given back";
    if (!AcceleratorsEnabled())
        return "the host's shortcuts were left off";
    const OverlaySettings after = Saved(filter);
    if (how == Closing::Ok ? typed != after.lines[0] : std::memcmp(&before, &after, sizeof after) != 0)
        return how == Closing::Ok ? "OK did not keep the typed line" : "closing without OK changed the settings";
    return "";
}

}  // namespace

int RunFilterCycles(const WorkOrder& order)
{
    HMODULE module = LoadPlugin();
    if (!module) {
        ReportFinding("filter cycles: VELMARK.FLT cannot be loaded");
        return 1;
    }
    OwnerWindow owner;
    int result;
    {
        Stage stage;
        result = Cycles(order, "filter cycles", [&](int) -> std::string {
            std::unique_ptr<ImageFilter> filter(NewFilter(module));
            if (!filter)
                return "the module made no filter";
            return RenderOnce(filter.get(), stage, owner.window);
        });
    }
    FreeLibrary(module);
    return result;
}

int RunDialogCycles(const WorkOrder& order)
{
    HMODULE module = LoadPlugin();
    if (!module) {
        ReportFinding("dialog cycles: VELMARK.FLT cannot be loaded");
        return 1;
    }
    HostWindow host;
    int result;
    {
        Stage stage;
        std::unique_ptr<ImageFilter> filter(NewFilter(module));
        if (!filter || !host.window) {
            ReportFinding("dialog cycles: no filter or no host window");
            return 1;
        }
        Load(filter.get(), AnchoredBlock());
        result = Cycles(order, "dialog cycles", [&](int i) { return DialogOnce(filter.get(), host.window, i); });
    }
    FreeLibrary(module);
    return result;
}

int RunModuleCycles(const WorkOrder& order)
{
    HostWindow host;
    Stage stage;
    // The toolchain's bare C++ module, loaded and unloaded as often.
    const Cycle baseline = [](int) -> std::string {
        const std::string path = PluginModulePath();
        HMODULE module = LoadLibraryA((path.substr(0, path.find_last_of("\\/") + 1) + "RUNTIMEBASE.DLL").c_str());
        if (!module)
            return "RUNTIMEBASE.DLL cannot be loaded";
        const auto check = Export<int (*)(int)>(module, "BaselineCheck");
        const bool called = check && check(7) == 7;
        FreeLibrary(module);
        return called ? "" : "RUNTIMEBASE.DLL does not answer";
    };
    return Cycles(
        order, "module cycles",
        [&](int i) -> std::string {
            HMODULE module = LoadPlugin();
            if (!module)
                return "VELMARK.FLT cannot be loaded";
            std::string problem;
            {
                std::unique_ptr<ImageFilter> filter(NewFilter(module));
                if (!filter)
                    problem = "the module made no filter";
                else
                    problem = RenderOnce(filter.get(), stage, host.window);
                if (problem.empty())
                    problem = DialogOnce(filter.get(), host.window, i);
            }
            if (!FreeLibrary(module))
                return "FreeLibrary failed";
            if (GetModuleHandleA("VELMARK.FLT"))
                return "the module stayed loaded";
            return problem;
        },
        &baseline);
}

}  // namespace campaign
