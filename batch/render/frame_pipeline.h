// The frames of a run through the pipeline: each decoded into a free slot on
// the worker pool, stamped in order by the frame server (the filters run one
// frame at a time, as in the host), and encoded on the pool, urgently, so
// that its slot comes free for the next frame.
#pragma once

#include <atomic>

#include "batch/common/console.h"
#include "batch/common/worker_pool.h"
#include "batch/render/frame_server_client.h"
#include "batch/render/render_plan.h"
#include "batch/render/slot_file.h"

/// Frames written so far by this process, for the exit status of a run that
/// ends in an error after some frames were written.
extern std::atomic<int> gFramesWritten;

/// How the frames of a run go through the pipeline.
struct PipelineSettings {
    int window = 2;                ///< frames in flight: the slots of `slots`
    ProgressMode progress = ProgressMode::Auto;  ///< progress and the closing summary (ProgressMeter)
    double frameTimeLimit = 60.0;  ///< seconds the filters may take over one frame
};

/// Runs every frame of `plan` through the server, which has taken the plan's
/// Hello, decoding and encoding on `pool`. Each failed frame is named on the console with its reason and is not
/// written. The exit status: 0 every frame written; 1 some frame failed, or
/// the run stopped (the server ended, or a frame passed the time limit; the
/// frames already written stay); 130 interrupted (no temporary file is left).
int RunFramePipeline(const RenderPlan& plan, SlotFile& slots, WorkerPool& pool, FrameServer& server,
                     const PipelineSettings& settings, Console& console);
