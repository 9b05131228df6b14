// The render command as it runs: the plan and its checks (render_plan.cpp),
// the file of frame slots (slot_file.cpp), the frame server started with the
// plan's Hello (frame_server_client.cpp), then the frame pipeline
// (frame_pipeline.cpp).
#include "batch/render/render_command.h"

#include <algorithm>
#include <memory>
#include <system_error>

#include "batch/common/batch_error.h"

#include "batch/common/frame_protocol.h"
#include "batch/common/worker_pool.h"
#include "batch/render/frame_pipeline.h"
#include "batch/render/frame_server_client.h"
#include "batch/render/render_plan.h"
#include "batch/render/slot_file.h"

namespace fp = frame_protocol;

namespace {

/// Memory for the frames in flight, bytes; at least two frames are always allowed.
constexpr uint64_t kInFlightBudget = 1024ull * 1024 * 1024;
/// The frame server's start: Wine and the plug-in.
constexpr double kServerStartSeconds = 120.0;

/// Has the frame server check the Hello of a run that will not go ahead (no
/// slot file: it takes no frames), and appends what it refuses to
/// `problems`, so that one run names every problem. Throws BatchError
/// (status 130) when interrupted.
void CheckWithServer(const fp::Hello& hello, std::vector<std::string>& problems)
{
    FrameServer server;
    std::vector<std::string> warnings;
    try {
        server.Start(ServerCommandFromEnvironment(), hello, kServerStartSeconds, warnings);
    } catch (const BatchError& e) {
        if (e.status() == kExitInterrupted)
            throw;
        problems.insert(problems.end(), e.Lines().begin(), e.Lines().end());
    }
}

}  // namespace

int RunNativeRender(const NativeRenderRequest& request, Console& console)
{
    std::vector<std::string> problems;
    const RenderPlan plan = MakePlan(request, problems);
    if (gInterrupted)
        throw BatchError("interrupted", kExitInterrupted);
    if (!problems.empty()) {
        CheckWithServer(plan.hello, problems);
        throw BatchError(problems);
    }
    const int jobs = request.jobs > 0 ? request.jobs : MachineCores();
    // Before the frame server, whose start under Wine takes seconds.
    std::unique_ptr<WorkerPool> pool;
    try {
        pool = std::make_unique<WorkerPool>(jobs);
    } catch (const std::system_error& e) {
        throw BatchError("cannot start " + std::to_string(jobs) + " worker threads (" + e.what() + ")");
    }
    PipelineSettings settings;
    settings.progress = request.progress == ProgressMode::On ||
                        (request.progress == ProgressMode::Auto && console.Interactive());
    settings.frameTimeLimit = request.frameTimeLimit;
    const uint64_t frameBytes = std::max<uint64_t>(plan.maxPixels, 1) * sizeof(Pixel64);
    const uint64_t slotBytes = (frameBytes + fp::kSlotAlignment - 1) / fp::kSlotAlignment * fp::kSlotAlignment;
    settings.window = int(std::max<uint64_t>(
        2, std::min<uint64_t>({uint64_t(jobs) * 2 + 1, kInFlightBudget / slotBytes, plan.frames.size()})));

    SlotFile slots(settings.window, slotBytes);
    fp::Hello hello = plan.hello;
    hello.slotFile = slots.Path();
    hello.slotFileBytes = slots.Bytes();
    FrameServer server;
    std::vector<std::string> warnings;
    server.Start(ServerCommandFromEnvironment(), hello, kServerStartSeconds, warnings);
    slots.Unlink();
    for (const std::string& w : warnings)
        console.Warning(w);
    return RunFramePipeline(plan, slots, *pool, server, settings, console);
}
