// The render command as it runs: the plan and its checks (render_plan.cpp),
// the file of frame slots (slot_file.cpp), the frame server started with the
// plan's Hello (frame_server_client.cpp), then the frame pipeline
// (frame_pipeline.cpp).
#include "batch/render/run/render_command.h"

#include <algorithm>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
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
#include "batch/render/servers/server_keeper.h"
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
    std::FILE* f = std::fopen("/proc/meminfo", "r");
    if (!f)
        return 0;
    char line[256];
    unsigned long long kb = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1)
            break;
    std::fclose(f);
    return uint64_t(kb) * 1024;
}
/// The frame server's start: Wine and the plug-in.
constexpr double kServerStartSeconds = 120.0;

/// The longest a server may take to rest after its run.
constexpr double kRestSeconds = 10.0;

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

/// Has the frame server check the Hello of a run that will not go ahead (no
/// slot file: it takes no frames), and appends what it refuses to
/// `problems`, so that one run names every problem. `server` is started here
/// (or, spawned already, greeted). Answers the status those problems call
/// for: kExitUsage, or the server's own failure's (kExitFramesFailed when it
/// ended, broke the protocol or did not answer). Throws BatchError (status
/// 130) when interrupted.
int CheckWithServer(const RenderPlan& plan, std::vector<std::string>& problems, FrameServer& server)
{
    std::vector<std::string> warnings;
    try {
        server.Start(ServerCommandFromEnvironment(), plan.hello, kServerStartSeconds, warnings);
        CheckFrameText(server, plan, problems);
    } catch (const BatchError& e) {
        if (e.status() == kExitInterrupted)
            throw;
        problems.insert(problems.end(), e.Lines().begin(), e.Lines().end());
        return e.status();
    }
    return kExitUsage;
}

/// Joins a thread, if it runs, however the scope ends.
struct JoinOnExit {
    std::thread& thread;
    ~JoinOnExit()
    {
        if (thread.joinable())
            thread.join();
    }
};

/// Frame servers for a run: each stamps a frame in tens of milliseconds (a
/// fifth of a thread's work of decoding and encoding it as PNG, half of it
/// as OpenEXR kept chunk by chunk), so that one for every three threads
/// keeps them busy; at most five, and one for every two frames.
int LaneCount(int jobs, size_t frames)
{
    return int(std::max<size_t>(1, std::min<size_t>({size_t(std::min(jobs / 3, 5)), frames / 2})));
}

/// The resting servers a run took from the keeper, handed to its servers as
/// they start; at the run's end, its servers rested and handed back with
/// those no lane took. Ends those it holds when the run ends otherwise.
class KeptStock {
public:
    /// The kind of the run's servers (ServerKind) is found on a thread of its
    /// own, while the run is planned: some tenths of a millisecond, most of
    /// them fontconfig's folders.
    KeptStock(const ServerCommand& command, uint32_t codePage)
    {
        try {
            finding_ = std::async(std::launch::async, [command, codePage] { return ServerKind(command, codePage); });
        } catch (const std::system_error&) {
            kind_ = ServerKind(command, codePage);
            found_ = true;
        }
    }
    ~KeptStock()
    {
        for (KeptServer& s : servers_)
            EndKept(s);
    }

    /// Takes up to `most` more from the keeper.
    void Take(int most)
    {
        std::vector<KeptServer> got = TakeKeptServers(Kind(), most);
        const std::lock_guard<std::mutex> hold(mutex_);
        servers_.insert(servers_.end(), got.begin(), got.end());
    }

    /// Gives `server` one of them: false when none is left.
    bool Give(FrameServer& server)
    {
        const std::lock_guard<std::mutex> hold(mutex_);
        if (servers_.empty())
            return false;
        server.Adopt(servers_.back());
        servers_.pop_back();
        return true;
    }

    /// Rests `servers` (those that kept the protocol) and hands them to the
    /// keeper; those it does not take are told Bye. Nothing when the run was
    /// interrupted or servers are not kept.
    void Keep(const std::vector<FrameServer*>& servers)
    {
        if (Kind().empty() || gInterrupted)
            return;
        std::vector<KeptServer> resting;
        for (FrameServer* s : servers) {
            KeptServer r;
            if (s->Rest(kRestSeconds, r))
                resting.push_back(r);
        }
        {
            const std::lock_guard<std::mutex> hold(mutex_);
            resting.insert(resting.end(), servers_.begin(), servers_.end());
            servers_.clear();
        }
        KeepServers(Kind(), ServerLingerSeconds(), resting);
        for (KeptServer& r : resting)
            EndKept(r);
    }

    KeptStock(const KeptStock&) = delete;
    KeptStock& operator=(const KeptStock&) = delete;

private:
    /// The kind, waited for the first time; empty (no server kept) when it
    /// could not be found.
    const std::string& Kind()
    {
        const std::lock_guard<std::mutex> hold(kindMutex_);
        if (!found_) {
            found_ = true;
            try {
                kind_ = finding_.get();
            } catch (const std::exception&) {
                kind_.clear();
            }
        }
        return kind_;
    }

    std::future<std::string> finding_;
    std::mutex kindMutex_;
    bool found_ = false;
    std::string kind_;
    std::mutex mutex_;
    std::vector<KeptServer> servers_;
};

}  // namespace

RenderPlan CheckRender(const NativeRenderRequest& request)
{
    std::vector<std::string> problems;
    RenderPlan plan = MakePlan(request, problems);
    const bool usage = !problems.empty();
    FrameServer server;
    const int status = CheckWithServer(plan, problems, server);
    if (!problems.empty())
        throw BatchError(problems, usage ? kExitUsage : status);
    return plan;
}

int RunNativeRender(const NativeRenderRequest& request, Console& console)
{
    std::vector<std::string> problems;
    const ServerCommand command = ServerCommandFromEnvironment();
    KeptStock kept(command, request.codePage);
    // A run of the image module's formats waits some 0.2 s for the module at
    // its first probe: the first frame server is taken from the keeper, or
    // starts under Wine, meanwhile. One that cannot start here is started
    // again in its turn, which then says why. Outlives the pipeline, which may
    // hold it as a lane.
    FrameServer first;
    const RenderPlan plan = MakePlan(request, problems, [&] {
        kept.Take(1);
        if (kept.Give(first))
            return;
        try {
            first.Spawn(command, request.codePage);
        } catch (const BatchError&) {
        }
    });
    if (gInterrupted)
        throw BatchError("interrupted", kExitInterrupted);
    FrameRecord record;
    std::string recordProblem;
    if (!request.recordFile.empty() && !record.Open(request.recordFile, recordProblem))
        problems.push_back(recordProblem);
    if (!problems.empty()) {
        CheckWithServer(plan, problems, first);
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
    // The frames left as they are, before any is written.
    for (const FramePaths& f : plan.skipped)
        if (record.IsOpen() && !record.Add(RecordKind::Kept, f.number, f.out, f.out, recordProblem))
            throw BatchError(FramePrefix(f.number) + f.out + ": " + recordProblem);
    PipelineSettings settings;
    settings.record = record.IsOpen() ? &record : nullptr;
    settings.jobs = jobs;
    settings.progress = request.progress;
    settings.frameTimeLimit = request.frameTimeLimit;
    const uint64_t frameBytes = std::max<uint64_t>(plan.maxPixels, 1) * sizeof(Pixel64);
    const uint64_t slotBytes = (frameBytes + fp::kSlotAlignment - 1) / fp::kSlotAlignment * fp::kSlotAlignment;
    // A frame decoding or encoding on each thread, one stamping in each
    // frame server, two waiting.
    const int mostLanes = LaneCount(jobs, plan.frames.size());
    uint64_t budget = kInFlightBudget;
    if (const uint64_t available = AvailableMemory())
        budget = std::min(budget, available / 2);
    const int window = int(std::max<uint64_t>(
        2, std::min<uint64_t>({uint64_t(jobs + mostLanes + 2), budget / (slotBytes + plan.maxKeptBytes),
                               plan.frames.size()})));

    SlotFile slots(window, slotBytes);
    fp::Hello hello = plan.hello;
    hello.slotFile = slots.Path();
    hello.slotFileBytes = slots.Bytes();
    RenderPipeline pipeline(plan, slots, *pool, settings, console);
    // Lanes past the first: started with it when no scene is given (no filter
    // can then follow a node: every frame is independent), else once the
    // first says the frames are; each joins the run as it answers. The slot
    // file keeps its name until they all have opened it.
    const int lanes = LaneCount(jobs, plan.frames.size());
    kept.Take(lanes - (first.HasProcess() ? 1 : 0));
    if (!first.HasProcess())
        kept.Give(first);
    std::vector<std::unique_ptr<FrameServer>> more(size_t(lanes - 1));
    std::thread starter;
    const JoinOnExit joinStarter{starter};
    // The slot file's name goes once every server started has opened it (or failed to).
    std::atomic<int> opening{1 + (lanes > 1 && hello.sceneName.empty() ? lanes - 1 : 0)};
    auto opened = [&] {
        if (--opening == 0)
            slots.Unlink();
    };
    auto startMore = [&] {
        starter = std::thread([&] {
            std::vector<std::thread> starts;
            for (auto& server : more) {
                starts.emplace_back([&] {
                    try {
                        server = std::make_unique<FrameServer>();
                        kept.Give(*server);
                        std::vector<std::string> ignored;  // the first server's warnings are theirs
                        server->Start(command, hello, kServerStartSeconds, ignored);
                        opened();
                        // One that joins no lane still rests at the end.
                        if (server->FramesIndependent())
                            pipeline.AddLane(*server);
                    } catch (const std::exception&) {
                        opened();
                        server.reset();  // the run goes on with the lanes it has
                    }
                });
            }
            for (std::thread& t : starts)
                t.join();
        });
    };
    if (lanes > 1 && hello.sceneName.empty())
        startMore();
    std::vector<std::string> warnings;
    {
        // Wine and the plug-in start while the first slots are reserved and
        // the first frames read.
        std::exception_ptr failed;
        std::thread start([&] {
            try {
                first.Start(command, hello, kServerStartSeconds, warnings);
                // With a scene, the others start once the first says the frames are independent.
                if (lanes > 1 && !hello.sceneName.empty() && first.FramesIndependent())
                    opening += lanes - 1;
            } catch (...) {
                failed = std::current_exception();
            }
            opened();
        });
        const JoinOnExit joinStart{start};
        pipeline.Start();
        start.join();
        if (failed)
            std::rethrow_exception(failed);
    }
    if (lanes > 1 && !hello.sceneName.empty() && first.FramesIndependent())
        startMore();
    // No lane stamps a frame before the frames' text is found right.
    CheckFrameText(first, plan, problems);
    if (!problems.empty())
        throw BatchError(problems);
    for (const std::string& w : plan.warnings)
        console.Warning(w);
    for (const std::string& w : warnings)
        console.Warning(w);
    const int status = pipeline.Run(first);
    if (starter.joinable())
        starter.join();
    std::vector<FrameServer*> servers{&first};
    for (const auto& server : more)
        if (server)
            servers.push_back(server.get());
    kept.Keep(servers);
    return status;
}
