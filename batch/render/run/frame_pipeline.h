// The frames of a run through the pipeline: each decoded into a free slot on
// the worker pool, stamped in order by the frame server (the filters run one
// frame at a time, as in the host), and encoded on the pool, urgently, so
// that its slot comes free for the next frame.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "batch/common/console.h"
#include "batch/common/worker_pool.h"
#include "batch/render/run/frame_record.h"
#include "batch/render/servers/frame_server_client.h"
#include "batch/render/run/render_plan.h"
#include "batch/render/run/slot_file.h"

/// Frames written so far by this process, for the exit status of a run that
/// ends in an error after some frames were written.
extern std::atomic<int> gFramesWritten;

/// How the frames of a run go through the pipeline.
struct PipelineSettings {
    int jobs = 1;                                ///< the pool's threads
    ProgressMode progress = ProgressMode::Auto;  ///< progress and the closing summary (ProgressMeter)
    double frameTimeLimit = 60.0;                ///< seconds the filters may take over one frame
    /// Null, or where each frame written is recorded before its file is
    /// renamed into place (a frame that cannot be recorded fails, unwritten).
    FrameRecord* record = nullptr;
};

class FramePipeline;

/// The frames of `plan` through frame servers: decoded into the slots of
/// `slots` (frames in flight: its slots) on `pool`, stamped by the servers
/// (each its frames in order, taken in turn), encoded on the pool.
class RenderPipeline {
public:
    RenderPipeline(const RenderPlan& plan, SlotFile& slots, WorkerPool& pool, const PipelineSettings& settings,
                   Console& console);
    /// Waits for the pool's tasks, none of which outlives the pipeline.
    ~RenderPipeline();

    /// Reserves the first two slots (throws BatchError, status 2, when they
    /// cannot be had; the others are reserved on the pool meanwhile, and a run
    /// whose others cannot be had has fewer frames in flight, with a warning)
    /// and starts decoding, so that the first frames are read while the frame
    /// servers start.
    void Start();
    /// Runs every frame through `first` (a server that has taken the plan's
    /// Hello) and the lanes added meanwhile, each taking the next frame in
    /// order. Each failed frame is named on the console with its reason and
    /// is not written. The exit status: 0 every frame written; 1 some frame
    /// failed, or the run stopped (a server ended, or a frame passed the time
    /// limit; the frames already written stay); 130 interrupted (no temporary
    /// file is left).
    int Run(FrameServer& first);
    /// From any thread, before or while Run runs: another server (which has
    /// taken the plan's Hello and said its frames are independent; it must
    /// outlive the pipeline) stamps frames too, in a lane of its own. False,
    /// and the server is not used, once every frame has been taken or the run
    /// has ended.
    bool AddLane(FrameServer& server);

    RenderPipeline(const RenderPipeline&) = delete;
    RenderPipeline& operator=(const RenderPipeline&) = delete;

private:
    std::unique_ptr<FramePipeline> pipeline_;
};
