#include "batch/render/run/frame_pipeline.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "batch/common/batch_error.h"
#include "batch/common/frame_pattern.h"
#include "batch/common/message_text.h"
#include "batch/common/worker_pool.h"
#include "batch/render/posix/posix_files.h"

namespace fp = frame_protocol;

std::atomic<int> gFramesWritten{0};

namespace {

using Shown = RenderPlan::Shown;

/// Puts into `pixels`, which hold a frame of `width` x `height` as read, its
/// display window `s` (s.width x s.height; pixels of it outside the frame read
/// are 0), keeping the frame as read in `read`.
void ToShown(Pixel64* pixels, uint32_t width, uint32_t height, const Shown& s, std::vector<Pixel64>& read)
{
    read.assign(pixels, pixels + size_t(width) * height);
    for (uint32_t sy = 0; sy < s.height; ++sy) {
        Pixel64* row = pixels + size_t(sy) * s.width;
        const int64_t y = int64_t(sy) + s.y;
        for (uint32_t sx = 0; sx < s.width; ++sx) {
            const int64_t x = int64_t(sx) + s.x;
            row[sx] =
                y >= 0 && y < height && x >= 0 && x < width ? read[size_t(y) * width + size_t(x)] : Pixel64{0, 0, 0, 0};
        }
    }
}

/// Undoes ToShown: the rows `changed` of the display window in `pixels` go
/// back into the frame as read (`read`), which `pixels` then hold again, and
/// `changed` becomes those rows of it (the display window's rows outside it dropped).
void FromShown(Pixel64* pixels, uint32_t width, uint32_t height, const Shown& s, std::vector<Pixel64>& read,
               std::vector<fp::RowRange>& changed)
{
    std::vector<fp::RowRange> rows;
    for (const fp::RowRange& r : changed) {
        const int64_t first = std::max<int64_t>(int64_t(r.first) + s.y, 0);
        const int64_t end = std::min<int64_t>(int64_t(std::min<uint64_t>(uint64_t(r.first) + r.count, s.height)) + s.y,
                                              int64_t(height));
        for (int64_t y = first; y < end; ++y) {
            const Pixel64* row = pixels + size_t(y - s.y) * s.width;
            const int64_t from = std::max<int64_t>(0, -int64_t(s.x));
            const int64_t to = std::min<int64_t>(int64_t(s.width), int64_t(width) - s.x);
            for (int64_t sx = from; sx < to; ++sx)
                read[size_t(y) * width + size_t(sx + s.x)] = row[sx];
        }
        if (first < end)
            rows.push_back(fp::RowRange{uint32_t(first), uint32_t(end - first)});
    }
    std::copy(read.begin(), read.end(), pixels);
    changed = std::move(rows);
}

class FreeSlots {
public:
    /// A free slot, waiting for one; -1 once Stop was called.
    int Acquire()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        available_.wait(lock, [this] { return !free_.empty() || stopped_; });
        if (stopped_)
            return -1;
        const int slot = free_.back();
        free_.pop_back();
        return slot;
    }
    /// Ends every wait in Acquire, now and later.
    void Stop()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopped_ = true;
        }
        available_.notify_all();
    }
    /// True once Stop was called.
    bool Stopped()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return stopped_;
    }
    /// A free slot without waiting; false when none is free or Stop was called.
    bool TryAcquire(int& slot)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (free_.empty() || stopped_)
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
    bool stopped_ = false;
};

struct FrameState {
    std::vector<fp::RowRange> changed;  ///< the rows the filters changed
    int slot = -1;
    std::atomic<bool> slotGivenBack{false};  ///< by GiveBackSlot
    bool decoded = false;                    ///< guarded by the pipeline's mutex
    bool readable = false;
    std::string problem;
    uint32_t width = 0;
    uint32_t height = 0;
};

}  // namespace

/// The frames of a run through the pipeline: decoded into slots on the pool,
/// stamped one at a time in order by each frame server (a lane: a thread of
/// this program driving one server), encoded on the pool. It owns the slots in
/// flight and one finish step that every frame ends in, whatever became of it.
class FramePipeline {
public:
    FramePipeline(const RenderPlan& plan, SlotFile& slots, WorkerPool& pool, const PipelineSettings& settings,
                  Console& console)
        : plan_(plan), slots_(slots), pool_(pool), console_(console), frameTimeLimit_(settings.frameTimeLimit),
          jobs_(std::max(settings.jobs, 1)), record_(settings.record), state_(plan.frames.size()),
          extras_(size_t(slots.Count())),
          meter_(console, int(plan.frames.size() + plan.skipped.size()), settings.progress)
    {
    }
    /// The pool's tasks use the pipeline: none outlives it, however the run ends.
    ~FramePipeline()
    {
        // Lanes added to a run that never ran, or that ended in an error.
        std::vector<std::thread> lanes;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            lanesClosed_ = true;
            lanes.swap(lanes_);
        }
        StopRun();
        for (std::thread& t : lanes)
            t.join();
        if (feeder_.joinable())
            feeder_.join();
        pool_.WaitIdle();
    }

    /// See RenderPipeline::Start.
    void Start();
    /// Runs every frame; the exit status (see RenderPipeline::Run).
    int Run(FrameServer& first);
    /// See RenderPipeline::AddLane.
    bool AddLane(FrameServer& server);

private:
    /// Submits the decode of the next frame without a slot into `slot`.
    void SubmitDecode(int slot);
    std::string Prefix(size_t i) const { return FramePrefix(plan_.frames[i].number); }
    void Decode(size_t i);
    void Encode(size_t i);
    /// Frame i's slot back to the frames after it, once (the frame's pixels
    /// and extras are not used again).
    void GiveBackSlot(size_t i);
    /// The one end of every frame: its slot given back, counted, shown.
    void Finish(size_t i, bool ok);
    /// Gives back the memory of a slot that no frame takes again.
    void Discard(int slot);
    /// Stamps frame i through `server` (`lastSent`: the run index of the last
    /// frame its filters saw); false when the run must stop (`stopped_` says
    /// why, or the run was interrupted).
    bool Stamp(size_t i, FrameServer& server, int& lastSent);
    /// Before frame i, when frames of the run before it were left out (a
    /// chunk's first frame, frames skipped): has `server` bring its filters
    /// to the state those frames would have left, nearest first. False when
    /// the run must stop (`stopped_` says why).
    bool WarmBefore(size_t i, FrameServer& server, int lastSent);
    /// One lane: takes the next frame in order, stamps it, until none is left or the run stops.
    void Lane(FrameServer& server);
    /// Ends the run after the frames being stamped: no frame is started after it.
    void StopRun();
    /// Frame i has its answer from the filters (or failed before them).
    void Stamped(size_t i);
    /// Waits until every frame before i has its answer; false when the run
    /// stopped at an earlier frame, so that the frames written are always
    /// those before the one it stopped at (lanes answer out of order).
    bool InOrderToCommit(size_t i);

    const RenderPlan& plan_;
    SlotFile& slots_;
    WorkerPool& pool_;
    Console& console_;
    const double frameTimeLimit_;
    const int jobs_;
    FrameRecord* const record_;
    std::vector<FrameState> state_;
    size_t submitted_ = 0;  ///< frames given a slot, in order (by Start, then the feeder)
    std::thread feeder_;    ///< submits the decodes as slots come free
    /// Set once every frame has its slot: a slot then comes free for no frame.
    std::atomic<bool> allSubmitted_{false};
    std::mutex discardMutex_;
    std::vector<int> toDiscard_;       ///< guarded by discardMutex_: slots to punch out
    bool discarding_ = false;          ///< guarded by discardMutex_: a thread is punching them
    std::vector<FrameExtras> extras_;  ///< by slot: what each frame's input keeps beside its pixels
    std::mutex mutex_;
    std::condition_variable decodedSignal_;
    FreeSlots freeSlots_;
    std::atomic<int> written_{0};
    std::atomic<int> failed_{0};
    ProgressMeter meter_;
    std::vector<std::thread> lanes_;                                   ///< guarded by mutex_: the lanes past the first
    bool lanesClosed_ = false;                                         ///< guarded by mutex_: no lane is added after it
    bool running_ = false;                                             ///< guarded by mutex_: Run has begun
    size_t nextToStamp_ = 0;                                           ///< guarded by mutex_
    std::vector<char> stamped_ = std::vector<char>(state_.size(), 0);  ///< guarded by mutex_: by frame, answered
    size_t stampedThrough_ = 0;    ///< guarded by mutex_: every frame before it is answered
    size_t stopFrame_ = SIZE_MAX;  ///< guarded by mutex_: the frame the run stopped at
    bool stopping_ = false;        ///< guarded by mutex_: no frame is taken after it
    std::string stopped_;          ///< guarded by mutex_: why the run stopped before its last frame
    std::atomic<bool> interrupted_{false};
};

void FramePipeline::Start()
{
    const int count = slots_.Count();
    std::string problem;
    for (int slot = 0; slot < std::min(count, 2); ++slot)
        if (!slots_.Reserve(slot, problem, &pool_, jobs_ - 1))
            throw BatchError(problem);
    if (state_.empty())
        allSubmitted_.store(true, std::memory_order_release);
    for (int slot = 0; slot < std::min(count, 2); ++slot) {
        if (submitted_ < state_.size())
            SubmitDecode(slot);
        else
            freeSlots_.Release(slot);
    }
    // Decodes in order, as slots come free, until every frame has a slot. A
    // slot that came free is taken before another is reserved, and the
    // feeder reserves them one at a time while the frames in slots are read:
    // reserving allocates pages of one shared file, whose locks threads
    // reserving at once would contend for while no frame is read.
    feeder_ = std::thread([this, count] {
        int unreserved = std::min(count, 2);
        while (!allSubmitted_.load(std::memory_order_acquire)) {
            int slot = -1;
            if (!freeSlots_.TryAcquire(slot) && unreserved < count && !freeSlots_.Stopped()) {
                std::string why;
                if (slots_.Reserve(unreserved, why)) {
                    slot = unreserved++;
                } else {
                    unreserved = count;
                    console_.Warning("fewer frames in flight than the " + std::to_string(count) + " planned: " + why);
                }
            }
            if (slot < 0)
                slot = freeSlots_.Acquire();
            if (slot < 0)
                return;
            SubmitDecode(slot);
        }
    });
}

void FramePipeline::Discard(int slot)
{
    extras_[size_t(slot)].ReleaseMemory();
    // One thread at a time punches slots out, taking those the others leave
    // it: each punch holds the slot file's lock, and threads waiting for it
    // would spin where they could be encoding the last frames.
    {
        std::lock_guard<std::mutex> lock(discardMutex_);
        toDiscard_.push_back(slot);
        if (discarding_)
            return;
        discarding_ = true;
    }
    for (;;) {
        int next;
        {
            std::lock_guard<std::mutex> lock(discardMutex_);
            if (toDiscard_.empty()) {
                discarding_ = false;
                return;
            }
            next = toDiscard_.back();
            toDiscard_.pop_back();
        }
        slots_.Discard(next);
    }
}

void FramePipeline::SubmitDecode(int slot)
{
    const size_t j = submitted_++;
    state_[j].slot = slot;
    if (submitted_ == state_.size())
        allSubmitted_.store(true, std::memory_order_release);
    pool_.Submit([this, j] { Decode(j); });
}

void FramePipeline::GiveBackSlot(size_t i)
{
    if (state_[i].slotGivenBack.exchange(true))
        return;
    const int slot = state_[i].slot;
    if (allSubmitted_.load(std::memory_order_acquire))
        Discard(slot);
    else
        freeSlots_.Release(slot);
}

void FramePipeline::Finish(size_t i, bool ok)
{
    GiveBackSlot(i);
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
        // Frames still to encode share the threads: the last few of a run,
        // or a run of fewer frames than threads, split their encoding (which
        // writes the same bytes on any number of them).
        const size_t left = state_.size() - i;
        const CodecThreads threads{&pool_, int(std::max<size_t>(1, size_t(jobs_) / left))};
        TempOutput temp;
        ok = temp.Create(out, problem) &&
             WriteImage(
                 temp.Path(), slots_.Pixels(f.slot), f.width, f.height, plan_.encoding, extras_[size_t(f.slot)],
                 problem, threads, &f.changed, [this, i] { GiveBackSlot(i); }, out);
        if (ok && !InOrderToCommit(i)) {
            // The run stopped at an earlier frame: the frames written stay
            // those before it.
            Finish(i, false);
            return;
        }
        // Recorded before the rename: a record names only the file this run
        // made, whatever another run renames over it meanwhile.
        ok = ok && !gInterrupted &&
             (!record_ || record_->Add(RecordKind::Written, plan_.frames[i].number, temp.Path(), out, problem)) &&
             temp.Commit(problem);
        // A message names the file as the output's name, never the path it was written through.
        for (size_t at; !ok && !temp.Path().empty() && (at = problem.find(temp.Path())) != std::string::npos;)
            problem.replace(at, temp.Path().size(), out);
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

bool FramePipeline::Stamp(size_t i, FrameServer& server, int& lastSent)
{
    FrameState& f = state_[i];
    // The filters place their text in the display window where it is not the frame read.
    const Shown* shown = i < plan_.shown.size() && plan_.shown[i].width > 0 ? &plan_.shown[i] : nullptr;
    std::vector<Pixel64> read;
    if (shown)
        ToShown(slots_.Pixels(f.slot), f.width, f.height, *shown, read);
    fp::Frame frame{plan_.frames[i].number, shown ? shown->width : f.width, shown ? shown->height : f.height,
                    slots_.Offset(f.slot), TokenFrame()};
    if (plan_.hello.tokens)
        frame.tokens = plan_.tokenFrames[i];
    bool ok = false;
    std::vector<std::string> lines;
    std::string why;
    const FrameServer::Outcome outcome = server.RunFrame(frame, frameTimeLimit_, ok, lines, state_[i].changed, why);
    if (shown && outcome == FrameServer::Outcome::Answered)
        FromShown(slots_.Pixels(f.slot), f.width, f.height, *shown, read, state_[i].changed);
    if (outcome == FrameServer::Outcome::Answered)
        lastSent = plan_.run.IndexOf(frame.number);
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
        const std::string reason = outcome == FrameServer::Outcome::TimedOut
                                       ? Prefix(i) + "the filters took more than " + limit +
                                             " s over the frame (--frame-time-limit); the frame server was stopped"
                                       : Prefix(i) + "the frame server ended while stamping the frame (" + why + ")";
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_.empty())
            stopped_ = reason;
    }
    return false;
}

bool FramePipeline::WarmBefore(size_t i, FrameServer& server, int lastSent)
{
    // Frames read in a batch of the warm-up, nearest first.
    constexpr size_t kWarmBatch = 8;
    const int k = plan_.run.IndexOf(plan_.frames[i].number);
    // Independent frames (several lanes) leave the filters as they were.
    if (plan_.hello.sceneName.empty() || k <= lastSent + 1 || server.FramesIndependent())
        return true;
    bool warmed = true;
    std::string why;
    try {
        const FramePattern in = FramePattern::Parse(plan_.inPattern, "--in");
        std::vector<fp::WarmFrame> batch;
        for (int j = k - 1; j > lastSent; --j) {
            const int number = plan_.run.Numbers()[size_t(j)];
            ImageHeader header;
            std::string problem;
            // A frame whose input cannot be read was stamped by no run.
            if (ProbeImage(in.PathOf(number), header, problem, false, plan_.encoding.part))
                batch.push_back(fp::WarmFrame{number, header.shownWidth > 0 ? header.shownWidth : header.width,
                                              header.shownWidth > 0 ? header.shownHeight : header.height});
            if (batch.size() == kWarmBatch || (j == lastSent + 1 && !batch.empty())) {
                bool done = false;
                warmed = server.Warm(batch, frameTimeLimit_ * double(batch.size()), done, why);
                if (!warmed || done)
                    break;
                batch.clear();
            }
        }
    } catch (const BatchError& e) {
        warmed = false;
        why = e.what();
    }
    if (warmed)
        return true;
    if (gInterrupted) {
        interrupted_ = true;
    } else {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_.empty())
            stopped_ = Prefix(i) + why;
    }
    return false;
}

void FramePipeline::StopRun()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    decodedSignal_.notify_all();
    freeSlots_.Stop();
}

void FramePipeline::Stamped(size_t i)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stamped_[i] = 1;
        while (stampedThrough_ < stamped_.size() && stamped_[stampedThrough_])
            ++stampedThrough_;
    }
    decodedSignal_.notify_all();
}

bool FramePipeline::InOrderToCommit(size_t i)
{
    std::unique_lock<std::mutex> lock(mutex_);
    decodedSignal_.wait(lock, [&] { return stampedThrough_ >= i || stopFrame_ < i; });
    return stopFrame_ > i;
}

void FramePipeline::Lane(FrameServer& server)
{
    const size_t total = state_.size();
    int lastSent = -1;  ///< the run index of the last frame this lane's filters saw
    {
        // A lane added before the run goes ahead stamps nothing until it does.
        std::unique_lock<std::mutex> lock(mutex_);
        decodedSignal_.wait(lock, [&] { return running_ || stopping_; });
    }
    for (;;) {
        size_t i = 0;
        bool dropped = false;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (stopping_ || nextToStamp_ >= total)
                return;
            i = nextToStamp_++;
            decodedSignal_.wait(lock, [&] { return state_[i].decoded || stopping_; });
            if (!state_[i].decoded) {
                // The run stopped: the frame is dropped with its slot, and so
                // are the frames after it.
                stopFrame_ = std::min(stopFrame_, i);
                dropped = true;
            }
        }
        if (dropped) {
            decodedSignal_.notify_all();
            return;
        }
        if (gInterrupted) {
            interrupted_ = true;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                stopFrame_ = std::min(stopFrame_, i);
            }
            StopRun();
            return;
        }
        if (!state_[i].readable) {
            console_.Error(Prefix(i) + plan_.frames[i].in + ": " + state_[i].problem);
            Finish(i, false);
            Stamped(i);
            continue;
        }
        if (!WarmBefore(i, server, lastSent) || !Stamp(i, server, lastSent)) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                stopFrame_ = std::min(stopFrame_, i);
            }
            StopRun();
            return;
        }
        Stamped(i);
    }
}

bool FramePipeline::AddLane(FrameServer& server)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (lanesClosed_ || stopping_ || nextToStamp_ >= state_.size())
        return false;
    lanes_.emplace_back([this, &server] { Lane(server); });
    return true;
}

int FramePipeline::Run(FrameServer& first)
{
    for (const FramePaths& f : plan_.skipped)
        meter_.FrameDone(f.number, FrameEnd::Skipped, f.out);
    const size_t total = state_.size();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = true;
    }
    decodedSignal_.notify_all();
    {
        Lane(first);
        std::vector<std::thread> lanes;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            lanesClosed_ = true;
            lanes.swap(lanes_);
        }
        for (std::thread& t : lanes)
            t.join();
        // Every lane has ended: the feeder waits for no slot any more.
        freeSlots_.Stop();
        feeder_.join();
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
                       " frames failed and were not written; " + std::to_string(written_) + " written" + skippedText);
        status = kExitFramesFailed;
    }
    meter_.Summary(written_, failed_, skipped, status);
    return status;
}

RenderPipeline::RenderPipeline(const RenderPlan& plan, SlotFile& slots, WorkerPool& pool,
                               const PipelineSettings& settings, Console& console)
    : pipeline_(std::make_unique<FramePipeline>(plan, slots, pool, settings, console))
{
}

RenderPipeline::~RenderPipeline() = default;

void RenderPipeline::Start() { pipeline_->Start(); }

int RenderPipeline::Run(FrameServer& first) { return pipeline_->Run(first); }

bool RenderPipeline::AddLane(FrameServer& server) { return pipeline_->AddLane(server); }
