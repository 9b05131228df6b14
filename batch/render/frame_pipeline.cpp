#include "batch/render/frame_pipeline.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "batch/common/batch_error.h"
#include "batch/common/frame_pattern.h"
#include "batch/common/message_text.h"
#include "batch/common/worker_pool.h"
#include "batch/render/posix_files.h"

namespace fp = frame_protocol;

std::atomic<int> gFramesWritten{0};

namespace {

class FreeSlots {
public:
    explicit FreeSlots(int count)
    {
        for (int i = count - 1; i >= 0; --i)
            free_.push_back(i);
    }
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

/// The frames of a run through the pipeline: decoded into slots on the pool,
/// stamped one at a time in order by the frame server, encoded on the pool.
/// It owns the slots in flight and one finish step that every frame ends in,
/// whatever became of it.
class FramePipeline {
public:
    FramePipeline(const RenderPlan& plan, SlotFile& slots, WorkerPool& pool, FrameServer& server,
                  const PipelineSettings& settings, Console& console)
        : plan_(plan), slots_(slots), pool_(pool), server_(server), console_(console),
          frameTimeLimit_(settings.frameTimeLimit), state_(plan.frames.size()),
          extras_(size_t(settings.window)), freeSlots_(settings.window), meter_(console, int(plan.frames.size() + plan.skipped.size()), settings.progress)
    {
    }
    /// The pool's tasks use the pipeline: none outlives it, however the run ends.
    ~FramePipeline() { pool_.WaitIdle(); }

    /// Runs every frame; the exit status (see RunFramePipeline).
    int Run();

private:
    std::string Prefix(size_t i) const { return FramePrefix(plan_.frames[i].number); }
    void Decode(size_t i);
    void Encode(size_t i);
    /// The one end of every frame: its slot given back, counted, shown.
    void Finish(size_t i, bool ok);
    /// Stamps frame i through the server; false when the run must stop
    /// (`stopped_` says why, or the run was interrupted).
    bool Stamp(size_t i);
    /// Before frame i, when frames of the run before it were left out (a
    /// chunk's first frame, frames skipped): has the server bring its filters
    /// to the state those frames would have left, nearest first. False when
    /// the run must stop (`stopped_` says why).
    bool WarmBefore(size_t i);

    const RenderPlan& plan_;
    SlotFile& slots_;
    WorkerPool& pool_;
    FrameServer& server_;
    Console& console_;
    const double frameTimeLimit_;
    std::vector<FrameState> state_;
    std::vector<FrameExtras> extras_;  ///< by slot: what each frame's input keeps beside its pixels
    std::mutex mutex_;
    std::condition_variable decodedSignal_;
    FreeSlots freeSlots_;
    std::atomic<int> written_{0};
    std::atomic<int> failed_{0};
    ProgressMeter meter_;
    std::string stopped_;  ///< why the run stopped before its last frame
    int lastSent_ = -1;    ///< the run index of the last frame the filters saw
    bool interrupted_ = false;
};

void FramePipeline::Finish(size_t i, bool ok)
{
    freeSlots_.Release(state_[i].slot);
    if (ok) {
        ++written_;
        ++gFramesWritten;
    } else {
        ++failed_;
    }
    meter_.FrameDone(plan_.frames[i].number, ok ? FrameEnd::Written : FrameEnd::Failed, plan_.frames[i].out);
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
        TempOutput temp;
        ok = temp.Create(out, problem) &&
             WriteImage(temp.Path(), slots_.Pixels(f.slot), f.width, f.height, plan_.encoding,
                        extras_[size_t(f.slot)], problem) &&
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
    fp::Frame frame{plan_.frames[i].number, f.width, f.height, slots_.Offset(f.slot), TokenFrame()};
    if (plan_.hello.tokens)
        frame.tokens = plan_.tokenFrames[i];
    bool ok = false;
    std::vector<std::string> lines;
    std::string why;
    const FrameServer::Outcome outcome = server_.RunFrame(frame, frameTimeLimit_, ok, lines, why);
    if (outcome == FrameServer::Outcome::Answered)
        lastSent_ = plan_.run.IndexOf(frame.number);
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

bool FramePipeline::WarmBefore(size_t i)
{
    // Frames read in a batch of the warm-up, nearest first.
    constexpr size_t kWarmBatch = 8;
    const int k = plan_.run.IndexOf(plan_.frames[i].number);
    if (plan_.hello.sceneName.empty() || k <= lastSent_ + 1)
        return true;
    try {
        const FramePattern in = FramePattern::Parse(plan_.inPattern, "--in");
        std::vector<fp::WarmFrame> batch;
        for (int j = k - 1; j > lastSent_; --j) {
            const int number = plan_.run.Numbers()[size_t(j)];
            ImageHeader header;
            std::string problem;
            // A frame whose input cannot be read was stamped by no run.
            if (ProbeImage(in.PathOf(number), header, problem))
                batch.push_back(fp::WarmFrame{number, header.width, header.height});
            if (batch.size() == kWarmBatch || (j == lastSent_ + 1 && !batch.empty())) {
                if (server_.Warm(batch, frameTimeLimit_ * double(batch.size())))
                    break;
                batch.clear();
            }
        }
    } catch (const BatchError& e) {
        if (e.status() == kExitInterrupted) {
            interrupted_ = true;
        } else {
            stopped_ = Prefix(i) + e.what();
        }
        return false;
    }
    return true;
}

int FramePipeline::Run()
{
    for (const FramePaths& f : plan_.skipped)
        meter_.FrameDone(f.number, FrameEnd::Skipped, f.out);
    const size_t total = state_.size();
    size_t submitted = 0;
    {
        auto submitDecode = [&](int slot) {
            const size_t j = submitted++;
            state_[j].slot = slot;
            pool_.Submit([this, j] { Decode(j); });
        };
        for (size_t i = 0; i < total; ++i) {
            while (submitted <= i)
                submitDecode(freeSlots_.Acquire());
            int slot = -1;
            while (submitted < total && freeSlots_.TryAcquire(slot))
                submitDecode(slot);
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
            if (!WarmBefore(i) || !Stamp(i))
                break;
        }
        // Frames decoded ahead of a stop are dropped with their slots.
        pool_.WaitIdle();
    }
    const int skipped = int(plan_.skipped.size());
    const std::string skippedText = skipped ? " (" + std::to_string(skipped) + " already there, skipped)" : "";
    int status = kExitOk;
    meter_.Finish();
    if (interrupted_ || gInterrupted) {
        RemoveAllTempOutputs();
        console_.Error("interrupted; " + std::to_string(written_) + " frames written");
        status = kExitInterrupted;
    } else if (!stopped_.empty()) {
        console_.Error(stopped_);
        console_.Error("the run stopped: " + std::to_string(written_) + " of " + std::to_string(total) +
                       " frames written" + skippedText);
        status = kExitFramesFailed;
    } else if (failed_ > 0) {
        console_.Error(std::to_string(failed_) + " of " + std::to_string(total) +
                       " frames failed and were not written; " + std::to_string(written_) + " written" +
                       skippedText);
        status = kExitFramesFailed;
    }
    meter_.Summary(written_, failed_, skipped, status);
    return status;
}

}  // namespace

int RunFramePipeline(const RenderPlan& plan, SlotFile& slots, WorkerPool& pool, FrameServer& server,
                     const PipelineSettings& settings, Console& console)
{
    FramePipeline pipeline(plan, slots, pool, server, settings, console);
    return pipeline.Run();
}
