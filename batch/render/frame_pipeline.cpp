#include "batch/render/frame_pipeline.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "batch/common/batch_error.h"
#include "batch/common/message_text.h"
#include "batch/common/worker_pool.h"
#include "batch/render/posix_files.h"

namespace fp = frame_protocol;

std::atomic<int> gFramesWritten{0};

namespace {

class FreeSlots {
public:
    int Acquire()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        available_.wait(lock, [this] { return !free_.empty(); });
        const int slot = free_.back();
        free_.pop_back();
        return slot;
    }
    bool TryAcquire(int& slot)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (free_.empty())
            return false;
        slot = free_.back();
        free_.pop_back();
        return true;
    }
    void Release(int slot)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            free_.push_back(slot);
        }
        available_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable available_;
    std::vector<int> free_;
};

struct FrameState {
    int slot = -1;
    bool decoded = false;  ///< guarded by the pipeline's mutex
    bool readable = false;
    std::string problem;
    uint32_t width = 0;
    uint32_t height = 0;
};

}  // namespace

/// The frames of a run through the pipeline: decoded into slots on the pool,
/// stamped one at a time in order by the frame server, encoded on the pool.
/// It owns the slots in flight and one finish step that every frame ends in,
/// whatever became of it.
class FramePipeline {
public:
    FramePipeline(const RenderPlan& plan, SlotFile& slots, WorkerPool& pool, FrameServer& server,
                  const PipelineSettings& settings, Console& console)
        : plan_(plan), slots_(slots), pool_(pool), server_(server), console_(console),
          frameTimeLimit_(settings.frameTimeLimit), progress_(settings.progress), jobs_(std::max(settings.jobs, 1)),
          state_(plan.frames.size()), extras_(size_t(slots.Count())),
          meter_(console, int(plan.frames.size()), settings.progress)
    {
    }
    /// The pool's tasks use the pipeline: none outlives it, however the run ends.
    ~FramePipeline()
    {
        stopReserving_ = true;
        if (reserver_.joinable())
            reserver_.join();
        pool_.WaitIdle();
    }

    /// See RenderPipeline::Start.
    void Start();
    /// Runs every frame; the exit status (see RenderPipeline::Run).
    int Run();

private:
    /// Submits the decode of the next frame into `slot`.
    void SubmitDecode(int slot);
    std::string Prefix(size_t i) const { return FramePrefix(plan_.frames[i].number); }
    void Decode(size_t i);
    void Encode(size_t i);
    /// The one end of every frame: its slot given back, counted, shown.
    void Finish(size_t i, bool ok);
    /// Stamps frame i through the server; false when the run must stop
    /// (`stopped_` says why, or the run was interrupted).
    bool Stamp(size_t i);

    const RenderPlan& plan_;
    SlotFile& slots_;
    WorkerPool& pool_;
    FrameServer& server_;
    Console& console_;
    const double frameTimeLimit_;
    const bool progress_;  ///< progress on stderr, and the closing summary line
    const int jobs_;
    std::vector<FrameState> state_;
    size_t submitted_ = 0;  ///< frames whose decode was submitted, in order
    std::thread reserver_;  ///< reserves the slots past the first two
    std::atomic<bool> stopReserving_{false};
    std::vector<FrameExtras> extras_;  ///< by slot: what each frame's input keeps beside its pixels
    std::mutex mutex_;
    std::condition_variable decodedSignal_;
    FreeSlots freeSlots_;
    std::atomic<int> written_{0};
    std::atomic<int> failed_{0};
    ProgressMeter meter_;
    std::string stopped_;  ///< why the run stopped before its last frame
    bool interrupted_ = false;
};

void FramePipeline::Start()
{
    const int count = slots_.Count();
    std::string problem;
    for (int slot = 0; slot < std::min(count, 2); ++slot) {
        if (!slots_.Reserve(slot, problem))
            throw BatchError(problem);
        freeSlots_.Release(slot);
    }
    // The others on a thread of their own: reserving is the kernel's work and
    // its own lock, which the decodes need not wait for.
    if (count > 2) {
        reserver_ = std::thread([this, count] {
            for (int slot = 2; slot < count && !stopReserving_; ++slot) {
                std::string why;
                if (!slots_.Reserve(slot, why)) {
                    console_.Warning(std::to_string(slot) + " frames in flight, not " + std::to_string(count) +
                                     ": " + why);
                    return;
                }
                freeSlots_.Release(slot);
            }
        });
    }
    int slot = -1;
    while (submitted_ < state_.size() && freeSlots_.TryAcquire(slot))
        SubmitDecode(slot);
}

void FramePipeline::SubmitDecode(int slot)
{
    const size_t j = submitted_++;
    state_[j].slot = slot;
    pool_.Submit([this, j] { Decode(j); });
}

void FramePipeline::Finish(size_t i, bool ok)
{
    freeSlots_.Release(state_[i].slot);
    if (ok) {
        ++written_;
        ++gFramesWritten;
    } else {
        ++failed_;
    }
    meter_.FrameDone();
}

void FramePipeline::Decode(size_t i)
{
    FrameState& f = state_[i];
    std::string problem;
    uint32_t w = 0, h = 0;
    bool ok = false;
    try {
        ok = ReadImage(plan_.frames[i].in, plan_.encoding, slots_.Pixels(f.slot), slots_.Capacity(),
                       extras_[size_t(f.slot)], w, h, problem);
    } catch (const std::bad_alloc&) {
        problem = "out of memory while reading the frame";
    } catch (const std::exception& e) {
        problem = std::string("cannot read the frame (") + e.what() + ")";
    } catch (...) {
        problem = "cannot read the frame";
    }
    std::lock_guard<std::mutex> lock(mutex_);
    f.problem = problem;
    f.readable = ok;
    f.width = w;
    f.height = h;
    f.decoded = true;
    decodedSignal_.notify_all();
}

void FramePipeline::Encode(size_t i)
{
    const FrameState& f = state_[i];
    const std::string& out = plan_.frames[i].out;
    std::string problem;
    bool ok = false;
    try {
        // Frames still to encode share the threads: the last few of a run,
        // or a run of fewer frames than threads, split their encoding.
        const size_t left = state_.size() - i;
        const CodecThreads threads{&pool_, int(std::max<size_t>(1, size_t(jobs_) / left))};
        TempOutput temp;
        ok = temp.Create(out, problem) &&
             WriteImage(temp.Path(), slots_.Pixels(f.slot), f.width, f.height, plan_.encoding,
                        extras_[size_t(f.slot)], problem, threads) &&
             !gInterrupted && temp.Commit(problem);
    } catch (const std::bad_alloc&) {
        problem = "out of memory while writing the frame";
    } catch (const std::exception& e) {
        problem = std::string("cannot write (") + e.what() + ")";
    } catch (...) {
        problem = "cannot write";
    }
    if (!ok && !gInterrupted)
        console_.Error(Prefix(i) + out + ": " + problem);
    Finish(i, ok);
}

bool FramePipeline::Stamp(size_t i)
{
    const FrameState& f = state_[i];
    const fp::Frame frame{plan_.frames[i].number, f.width, f.height, slots_.Offset(f.slot)};
    bool ok = false;
    std::vector<std::string> lines;
    std::string why;
    const FrameServer::Outcome outcome = server_.RunFrame(frame, frameTimeLimit_, ok, lines, why);
    for (const std::string& line : lines)
        console_.Error(line);
    if (outcome == FrameServer::Outcome::Answered) {
        if (ok)
            pool_.Submit([this, i] { Encode(i); }, true);
        else
            Finish(i, false);
        return true;
    }
    Finish(i, false);
    if (outcome == FrameServer::Outcome::Interrupted) {
        interrupted_ = true;
    } else {
        char limit[32];
        std::snprintf(limit, sizeof limit, "%g", frameTimeLimit_);
        stopped_ = outcome == FrameServer::Outcome::TimedOut
                       ? Prefix(i) + "the filters took more than " + limit +
                             " s over the frame (--frame-time-limit); the frame server was stopped"
                       : Prefix(i) + "the frame server ended while stamping the frame (" + why + ")";
    }
    return false;
}

int FramePipeline::Run()
{
    const size_t total = state_.size();
    {
        for (size_t i = 0; i < total; ++i) {
            while (submitted_ <= i)
                SubmitDecode(freeSlots_.Acquire());
            int slot = -1;
            while (submitted_ < total && freeSlots_.TryAcquire(slot))
                SubmitDecode(slot);
            {
                std::unique_lock<std::mutex> lock(mutex_);
                decodedSignal_.wait(lock, [&] { return state_[i].decoded; });
            }
            if (gInterrupted) {
                interrupted_ = true;
                break;
            }
            if (!state_[i].readable) {
                console_.Error(Prefix(i) + plan_.frames[i].in + ": " + state_[i].problem);
                Finish(i, false);
                continue;
            }
            if (!Stamp(i))
                break;
        }
        // Frames decoded ahead of a stop are dropped with their slots.
        pool_.WaitIdle();
    }
    if (interrupted_ || gInterrupted) {
        RemoveAllTempOutputs();
        meter_.Finish();
        console_.Error("interrupted; " + std::to_string(written_) + " frames written");
        return kExitInterrupted;
    }
    const double seconds = meter_.Finish();
    if (!stopped_.empty()) {
        console_.Error(stopped_);
        console_.Error("the run stopped: " + std::to_string(written_) + " of " + std::to_string(total) +
                       " frames written");
        return kExitFramesFailed;
    }
    if (failed_ > 0) {
        console_.Error(std::to_string(failed_) + " of " + std::to_string(total) +
                       " frames failed and were not written; " + std::to_string(written_) + " written");
        return kExitFramesFailed;
    }
    if (progress_) {
        char line[160];
        std::snprintf(line, sizeof line, "%d frames written in %.1f s (%.1f fps)", written_.load(), seconds,
                      seconds > 0 ? written_ / seconds : 0.0);
        console_.ErrorLine(line);
    }
    return kExitOk;
}

RenderPipeline::RenderPipeline(const RenderPlan& plan, SlotFile& slots, WorkerPool& pool, FrameServer& server,
                               const PipelineSettings& settings, Console& console)
    : pipeline_(std::make_unique<FramePipeline>(plan, slots, pool, server, settings, console))
{
}

RenderPipeline::~RenderPipeline() = default;

void RenderPipeline::Start() { pipeline_->Start(); }

int RenderPipeline::Run() { return pipeline_->Run(); }
