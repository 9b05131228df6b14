// The render command as it runs: the plan and its checks (render_plan.cpp),
// the file of frame slots (slot_file.cpp), the frame server started with the
// plan's Hello (frame_server_client.cpp), then the frame pipeline
// (frame_pipeline.cpp).
#include "batch/render/render_command.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>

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

/// Frame servers for a run: each stamps a frame in tens of milliseconds
/// (about one thread's work of decoding and encoding at 1080p, four at 2160p),
/// so that one for every four threads keeps them busy; at most four, and one
/// for every two frames.
int LaneCount(int jobs, size_t frames)
{
    return int(std::max<size_t>(1, std::min<size_t>({size_t(std::min((jobs + 3) / 4, 4)), frames / 2})));
}

}  // namespace

int RunNativeRender(const NativeRenderRequest& request, Console& console)
{
    std::vector<std::string> problems;
    const RenderPlan plan = MakePlan(request, problems);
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
    settings.jobs = jobs;
    settings.progress = request.progress == ProgressMode::On ||
                        (request.progress == ProgressMode::Auto && console.Interactive());
    settings.frameTimeLimit = request.frameTimeLimit;
    const uint64_t frameBytes = std::max<uint64_t>(plan.maxPixels, 1) * sizeof(Pixel64);
    const uint64_t slotBytes = (frameBytes + fp::kSlotAlignment - 1) / fp::kSlotAlignment * fp::kSlotAlignment;
    // A frame decoding or encoding on each thread, one stamping, two waiting.
    const int window = int(std::max<uint64_t>(
        2, std::min<uint64_t>({uint64_t(jobs) + 3, kInFlightBudget / (slotBytes + plan.maxKeptBytes),
                               plan.frames.size()})));

    SlotFile slots(window, slotBytes);
    fp::Hello hello = plan.hello;
    hello.slotFile = slots.Path();
    hello.slotFileBytes = slots.Bytes();
    RenderPipeline pipeline(plan, slots, *pool, settings, console);
    // The first frames are read while Wine and the plug-in start.
    pipeline.Start();
    const ServerCommand command = ServerCommandFromEnvironment();
    FrameServer first;
    std::vector<std::string> warnings;
    first.Start(command, hello, kServerStartSeconds, warnings);
    // More lanes when the frames are independent: started while the first
    // stamps, each joining as it answers. The slot file keeps its name until
    // they have opened it.
    const int lanes = first.FramesIndependent() ? LaneCount(jobs, plan.frames.size()) : 1;
    std::vector<std::unique_ptr<FrameServer>> more(size_t(lanes - 1));
    std::thread starter;
    // However the run ends, the starts end before the servers are gone.
    struct Join {
        std::thread& t;
        ~Join()
        {
            if (t.joinable())
                t.join();
        }
    } joinStarter{starter};
    if (lanes > 1) {
        starter = std::thread([&] {
            std::vector<std::thread> starts;
            for (auto& server : more) {
                starts.emplace_back([&] {
                    try {
                        server = std::make_unique<FrameServer>();
                        std::vector<std::string> ignored;  // the first server's warnings are theirs
                        server->Start(command, hello, kServerStartSeconds, ignored);
                        if (!server->FramesIndependent() || !pipeline.AddLane(*server))
                            server.reset();
                    } catch (const std::exception&) {
                        server.reset();  // the run goes on with the lanes it has
                    }
                });
            }
            for (std::thread& t : starts)
                t.join();
            slots.Unlink();
        });
    } else {
        slots.Unlink();
    }
    for (const std::string& w : plan.warnings)
        console.Warning(w);
    for (const std::string& w : warnings)
        console.Warning(w);
    return pipeline.Run(first);
}
