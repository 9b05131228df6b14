// A batch render: frames read, stamped by a queue of filters, written.
//
// Decoding and encoding run on a pool of worker threads; the filters run on
// the calling thread, frame after frame in order, as in the host, each filter
// instance keeping its state from one frame to the next.
#pragma once

#include <string>
#include <vector>

#include "batch/common/console.h"
#include "batch/common/frame_pattern.h"

struct RenderRequest {
    std::string in;                          ///< a file or a frame pattern
    std::string out;                         ///< a file or a frame pattern
    std::vector<std::string> settingsFiles;  ///< one filter each, in order; none: one with defaults
    std::string sceneFile;                   ///< empty: no scene (labels are not anchored)
    bool framesGiven = false;
    FrameRange frames;                       ///< used when framesGiven; else frame 0
    int depth = 16;                          ///< bits a sample of the output, 8 or 16
    std::string pluginPath;                  ///< empty: VELMARK.FLT beside the program
    int jobs = 0;                            ///< codec threads; 0: the machine's cores
    int compression = 6;                     ///< zlib level of the output, 0 to 9
    ProgressMode progress = ProgressMode::Auto;  ///< Auto: when stderr is a terminal
};

struct RenderOutcome {
    int status = 0;  ///< kExitOk, or kExitFramesFailed when some frame failed
    int written = 0;
    int failed = 0;
    double seconds = 0.0;
};

/// Runs the request. Each failed frame is named on the console with its
/// reason; a failed frame is not written. Throws BatchError, before anything is
/// written, for bad usage or unusable input: a bad pattern or range, a missing,
/// unreadable or unsupported input, an output that is an input or cannot be
/// written, a bad scene, a settings file the filter refuses, a filter module
/// that cannot be used.
RenderOutcome RunRender(const RenderRequest& request, Console& console);
