// The render command as it runs: the plan and its checks (render_plan.cpp),
// the file of frame slots (slot_file.cpp), the run's frame servers started
// with the plan's Hello (run_servers.cpp), then the frame pipeline
// (frame_pipeline.cpp).
#include "batch/render/run/render_command.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "batch/common/batch_error.h"
#include "batch/common/frame_protocol.h"
#include "batch/common/message_text.h"
#include "batch/common/worker_pool.h"
#include "batch/render/run/frame_pipeline.h"
#include "batch/render/run/frame_record.h"
#include "batch/render/servers/frame_server_client.h"
#include "batch/render/run/render_plan.h"
#include "batch/render/servers/run_servers.h"
#include "batch/render/run/slot_file.h"

namespace fp = frame_protocol;

namespace {

/// Memory for the frames in flight, bytes, whatever the thread count, but
/// never more than half the memory the machine has free; at least two frames
/// are always allowed. Past this, more frames in flight only add the
/// kernel's work of faulting in their pages, on one lock of the slot file:
/// 20 frames of 2160p OpenEXR half on 15 threads took 1.55 s with 22 frames
/// in flight (2.5 GB) and 1.25 s with 7 (1.1 GB).
constexpr uint64_t kInFlightBudget = 1024ull * 1024 * 1024;

/// The memory the kernel says it has for new work (MemAvailable), bytes; 0 when unknown.
uint64_t AvailableMemory()
{
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen("/proc/meminfo", "re"), &std::fclose);
    if (!f)
        return 0;
    char line[256];
    unsigned long long kb = 0;
    while (std::fgets(line, sizeof line, f.get()))
        if (std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1)
            break;
    return uint64_t(kb) * 1024;
}

/// Frames whose text one Check message carries.
constexpr size_t kCheckBatch = 512;
/// The most problems of the frames' text named one by one; the check stops
/// after the batch that finds more.
constexpr size_t kMaxTextProblems = 10;

/// Has the server, which took the plan's Hello, check every frame's text;
/// appends the problems (the first few, then how many more) to `problems`.
/// Its time and memory stay those of a batch of frames once there are more
/// problems than it names: a run of many frames whose every frame fails alike
/// is named at once.
void CheckFrameText(FrameServer& server, const RenderPlan& plan, std::vector<std::string>& problems)
{
    if (!plan.hello.tokens)
        return;
    // A problem of many frames is named once, at its first frame.
    struct Distinct {
        std::string first;  ///< the line of its first frame
        size_t more = 0;    ///< frames after it with the same problem
    };
    std::vector<Distinct> distinct;
    std::unordered_map<std::string, size_t> known;  // the problem without its frame -> its place in `distinct`
    std::unordered_set<std::string> others;         // problems past the ones named, of the last batch checked
    std::vector<std::string> found;
    size_t checked = 0;
    while (checked < plan.tokenFrames.size() && others.empty()) {
        const size_t end = std::min(plan.tokenFrames.size(), checked + kCheckBatch);
        found.clear();
        server.Check(std::vector<TokenFrame>(plan.tokenFrames.begin() + long(checked),
                                             plan.tokenFrames.begin() + long(end)),
                     kServerStartSeconds, found);
        checked = end;
        for (std::string& line : found) {
            const size_t colon = line.rfind("frame ", 0) == 0 ? line.find(": ") : std::string::npos;
            std::string problem = colon == std::string::npos ? line : line.substr(colon + 2);
            const auto it = known.find(problem);
            if (it != known.end())
                ++distinct[it->second].more;
            else if (distinct.size() < kMaxTextProblems) {
                known.emplace(std::move(problem), distinct.size());
                distinct.push_back(Distinct{std::move(line), 0});
            } else
                others.insert(std::move(problem));
        }
    }
    for (const Distinct& d : distinct)
        problems.push_back(d.first + (d.more ? " (and in " + std::to_string(d.more) + " more frames)" : std::string()));
    if (!others.empty())
        problems.push_back("... and " + std::to_string(others.size()) + " more problems of the frames' text" +
                           (checked < plan.tokenFrames.size()
                                ? " up to frame " + std::to_string(plan.tokenFrames[checked - 1].frame) +
                                      " (the frames after it were not checked)"
                                : std::string()));
}

/// Has `server` check the Hello of `plan` as a run that will not go ahead
/// (no slot file: it takes no frames), and the frames' text: `server` is
/// started here (or, spawned already, greeted). Throws BatchError naming
/// `problems` (those found before) and every problem the server finds, so
/// that one run names them all: status 2 when any was found before or is the
/// run's (the server's refusal, the frames' text), else the server's own
/// failure's (1 when it ended, broke the protocol or did not answer); 130
/// when interrupted. Returns when no problem was found at all, the server's
/// warnings (to be shown before the first frame) appended to `warnings`.
void CheckWithServer(const RenderPlan& plan, std::vector<std::string> problems, FrameServer& server,
                     std::vector<std::string>& warnings)
{
    const bool foundBefore = !problems.empty();
    int status = kExitUsage;
    try {
        server.Start(ServerCommandFromEnvironment(), plan.hello, kServerStartSeconds, warnings);
        CheckFrameText(server, plan, problems);
    } catch (const BatchError& e) {
        if (e.status() == kExitInterrupted)
            throw;
        problems.insert(problems.end(), e.Lines().begin(), e.Lines().end());
        status = e.status();
    }
    if (!problems.empty())
        throw BatchError(problems, foundBefore ? kExitUsage : status);
}

/// Frame servers for a run: each stamps a frame in tens of milliseconds (a
/// fifth of a thread's work of decoding and encoding it as PNG, half of it
/// as OpenEXR kept chunk by chunk), so that one for every three threads
/// keeps them busy; at most five, and one for every two frames.
int LaneCount(int jobs, size_t frames)
{
    return int(std::max<size_t>(1, std::min<size_t>({size_t(std::min(jobs / 3, 5)), frames / 2})));
}

/// The frames in flight: a frame decoding or encoding on each of `jobs`
/// threads, one stamping in each of `lanes` frame servers, two waiting; at
/// least two, at most the run's frames, and no more than the budget of
/// memory holds, each in a slot of `slotBytes` with `keptBytes` beside it.
int FramesInFlight(int jobs, int lanes, size_t frames, uint64_t slotBytes, uint64_t keptBytes)
{
    uint64_t budget = kInFlightBudget;
    if (const uint64_t available = AvailableMemory())
        budget = std::min(budget, available / 2);
    return int(std::max<uint64_t>(2, std::min<uint64_t>({uint64_t(jobs + lanes + 2), budget / (slotBytes + keptBytes),
                                                         uint64_t(frames)})));
}

/// The bytes of a slot for the largest frame of `plan`, in whole units of the slots' alignment.
uint64_t SlotBytes(const RenderPlan& plan)
{
    const uint64_t frameBytes = std::max<uint64_t>(plan.maxPixels, 1) * sizeof(Pixel64);
    return (frameBytes + fp::kSlotAlignment - 1) / fp::kSlotAlignment * fp::kSlotAlignment;
}

/// The record of `request` opened, when it asks for one; a problem appended to `problems` otherwise.
void OpenRecord(const NativeRenderRequest& request, FrameRecord& record, std::vector<std::string>& problems)
{
    std::string problem;
    if (!request.recordFile.empty() && !record.Open(request.recordFile, problem))
        problems.push_back(problem);
}

/// The worker threads; throws BatchError (status 2) when they cannot be had.
std::unique_ptr<WorkerPool> StartWorkers(int jobs)
{
    try {
        return std::make_unique<WorkerPool>(jobs);
    } catch (const std::system_error& e) {
        throw BatchError("cannot start " + std::to_string(jobs) + " worker threads (" + e.what() + ")");
    }
}

/// Records the frames left as they are, before any is written. Throws
/// BatchError naming the frame when one cannot be recorded.
void RecordSkipped(const RenderPlan& plan, FrameRecord& record)
{
    std::string problem;
    for (const FramePaths& f : plan.skipped)
        if (record.IsOpen() && !record.Add(RecordKind::Kept, f.number, f.out, f.out, problem))
            throw BatchError(FramePrefix(f.number) + f.out + ": " + problem);
}

}  // namespace

RenderPlan CheckRender(const NativeRenderRequest& request)
{
    std::vector<std::string> problems;
    RenderPlan plan = MakePlan(request, problems);
    FrameServer server;
    CheckWithServer(plan, problems, server, plan.warnings);
    return plan;
}

int RunNativeRender(const NativeRenderRequest& request, Console& console)
{
    RunServers servers(ServerCommandFromEnvironment(), request.codePage);
    // A run of the image module's formats waits some 0.2 s for the module at
    // its first probe: the first frame server is taken from the keeper, or
    // starts under Wine, meanwhile.
    std::vector<std::string> problems;
    const RenderPlan plan = MakePlan(request, problems, [&servers] { servers.PrepareFirst(); });
    if (gInterrupted)
        throw BatchError("interrupted", kExitInterrupted);
    FrameRecord record;
    OpenRecord(request, record, problems);
    if (!problems.empty()) {
        std::vector<std::string> unshown;  // the run stops with its problems
        CheckWithServer(plan, problems, servers.First(), unshown);
    }
    const int jobs = request.jobs > 0 ? request.jobs : MachineCores();
    // Before the frame servers, whose start under Wine takes seconds.
    const std::unique_ptr<WorkerPool> pool = StartWorkers(jobs);
    RecordSkipped(plan, record);

    const int lanes = LaneCount(jobs, plan.frames.size());
    const uint64_t slotBytes = SlotBytes(plan);
    SlotFile slots(FramesInFlight(jobs, lanes, plan.frames.size(), slotBytes, plan.maxKeptBytes), slotBytes);
    fp::Hello hello = plan.hello;
    hello.slotFile = slots.Path();
    hello.slotFileBytes = slots.Bytes();
    PipelineSettings settings;
    settings.record = record.IsOpen() ? &record : nullptr;
    settings.jobs = jobs;
    settings.progress = request.progress;
    settings.frameTimeLimit = request.frameTimeLimit;
    RenderPipeline pipeline(plan, slots, *pool, settings, console);

    // The slot file keeps its name until every server started has opened it.
    ServerStarts starts(
        servers, hello, lanes, [&pipeline](FrameServer& lane) { return pipeline.AddLane(lane); },
        [&slots] { slots.Unlink(); });
    // The first frames are read while Wine and the plug-in start.
    pipeline.Start();
    const std::vector<std::string> warnings = starts.AwaitFirst();
    // No lane stamps a frame before the frames' text is found right.
    CheckFrameText(servers.First(), plan, problems);
    if (!problems.empty())
        throw BatchError(problems);
    for (const std::string& w : plan.warnings)
        console.Warning(w);
    for (const std::string& w : warnings)
        console.Warning(w);
    const int status = pipeline.Run(servers.First());
    starts.AwaitAll();
    servers.Keep();
    return status;
}
