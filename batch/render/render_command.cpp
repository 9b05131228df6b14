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

/// Frames whose text one Check message carries.
constexpr size_t kCheckBatch = 512;
/// The most problems of the frames' text named one by one.
constexpr size_t kMaxTextProblems = 10;

/// Has the server, which took the plan's Hello, check every frame's text;
/// appends the problems (the first few, then how many more) to `problems`.
void CheckFrameText(FrameServer& server, const RenderPlan& plan, std::vector<std::string>& problems)
{
    if (!plan.hello.tokens)
        return;
    std::vector<std::string> found;
    for (size_t i = 0; i < plan.tokenFrames.size(); i += kCheckBatch) {
        const size_t end = std::min(plan.tokenFrames.size(), i + kCheckBatch);
        server.Check(std::vector<TokenFrame>(plan.tokenFrames.begin() + long(i), plan.tokenFrames.begin() + long(end)),
                     kServerStartSeconds, found);
    }
    // A problem of many frames is named once, at its first frame.
    std::vector<std::pair<std::string, std::string>> distinct;  // (the problem without its frame, its first line)
    std::vector<size_t> more;
    for (const std::string& line : found) {
        const size_t colon = line.rfind("frame ", 0) == 0 ? line.find(": ") : std::string::npos;
        const std::string problem = colon == std::string::npos ? line : line.substr(colon + 2);
        size_t k = 0;
        while (k < distinct.size() && distinct[k].first != problem)
            ++k;
        if (k == distinct.size()) {
            distinct.emplace_back(problem, line);
            more.push_back(0);
        } else {
            ++more[k];
        }
    }
    for (size_t k = 0; k < distinct.size() && k < kMaxTextProblems; ++k)
        problems.push_back(distinct[k].second +
                           (more[k] ? " (and in " + std::to_string(more[k]) + " more frames)" : std::string()));
    if (distinct.size() > kMaxTextProblems)
        problems.push_back("... and " + std::to_string(distinct.size() - kMaxTextProblems) +
                           " more problems of the frames' text");
}

/// Has the frame server check the Hello of a run that will not go ahead (no
/// slot file: it takes no frames), and appends what it refuses to
/// `problems`, so that one run names every problem. Throws BatchError
/// (status 130) when interrupted.
void CheckWithServer(const RenderPlan& plan, std::vector<std::string>& problems)
{
    FrameServer server;
    std::vector<std::string> warnings;
    try {
        server.Start(ServerCommandFromEnvironment(), plan.hello, kServerStartSeconds, warnings);
        CheckFrameText(server, plan, problems);
    } catch (const BatchError& e) {
        if (e.status() == kExitInterrupted)
            throw;
        problems.insert(problems.end(), e.Lines().begin(), e.Lines().end());
    }
}

}  // namespace

RenderPlan CheckRender(const NativeRenderRequest& request)
{
    std::vector<std::string> problems;
    RenderPlan plan = MakePlan(request, problems);
    CheckWithServer(plan, problems);
    if (!problems.empty())
        throw BatchError(problems);
    return plan;
}

int RunNativeRender(const NativeRenderRequest& request, Console& console)
{
    std::vector<std::string> problems;
    const RenderPlan plan = MakePlan(request, problems);
    if (gInterrupted)
        throw BatchError("interrupted", kExitInterrupted);
    if (!problems.empty()) {
        CheckWithServer(plan, problems);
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
    settings.progress = request.progress;
    settings.frameTimeLimit = request.frameTimeLimit;
    const uint64_t frameBytes = std::max<uint64_t>(plan.maxPixels, 1) * sizeof(Pixel64);
    const uint64_t slotBytes = (frameBytes + fp::kSlotAlignment - 1) / fp::kSlotAlignment * fp::kSlotAlignment;
    settings.window = int(std::max<uint64_t>(
        2, std::min<uint64_t>({uint64_t(jobs) * 2 + 1, kInFlightBudget / (slotBytes + plan.maxKeptBytes),
                               plan.frames.size()})));

    SlotFile slots(settings.window, slotBytes);
    fp::Hello hello = plan.hello;
    hello.slotFile = slots.Path();
    hello.slotFileBytes = slots.Bytes();
    FrameServer server;
    std::vector<std::string> warnings;
    server.Start(ServerCommandFromEnvironment(), hello, kServerStartSeconds, warnings);
    slots.Unlink();
    CheckFrameText(server, plan, problems);
    if (!problems.empty())
        throw BatchError(problems);
    for (const std::string& w : plan.warnings)
        console.Warning(w);
    for (const std::string& w : warnings)
        console.Warning(w);
    return RunFramePipeline(plan, slots, *pool, server, settings, console);
}
