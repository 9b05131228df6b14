// The plan of a render run, made from the request before anything is written:
// the frames and their files, the output encoding, the largest frame, and
// what the frame server is told. Every check that can refuse the run with
// status 2 on this side is made here; the frame server makes its own (the
// plug-in, the blocks, the scene) when it answers the Hello.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "batch/common/frame_pattern.h"
#include "batch/common/frame_protocol.h"
#include "batch/render/images/image_io.h"
#include "batch/render/run/render_command.h"

struct RenderPlan {
    std::vector<FramePaths> frames;       ///< the frames to render, in order (none when every one is skipped)
    std::vector<FramePaths> skipped;      ///< frames whose output is there already (--skip-existing)
    FrameList run;                        ///< every frame of the run this one is part of (--run-frames)
    std::string inPattern;                ///< --in as given: the inputs of the run's other frames
    std::vector<TokenFrame> tokenFrames;  ///< with --tokens: each of `frames`' own values, in order
    OutputEncoding encoding;
    /// Where a frame's display window (the frame the user sees, which the
    /// filters are given) lies in the frame read: ImageHeader's shown*.
    struct Shown {
        int32_t x = 0, y = 0;
        uint32_t width = 0, height = 0;  ///< 0: the frame read itself
    };
    std::vector<Shown> shown;           ///< one for each of `frames`, or none when every frame is its own
    uint64_t maxPixels = 0;             ///< the largest input frame or display window, pixels
    uint64_t maxKeptBytes = 0;          ///< the most a frame keeps beside its slot (see KeptBytes)
    std::vector<std::string> warnings;  ///< for the console before the first frame
    frame_protocol::Hello hello;        ///< all but the slot file
};

/// The plan of `request`. Mistakes of usage end it at once: a BatchError
/// (status 2) for a bad option value, a bad frame pattern or range, or samples
/// the output format cannot store. Every other problem is a line appended to
/// `problems`, and the checks go on: inputs that cannot be used (of many, the
/// first few and a summary), outputs that cannot be written, scene and
/// settings files that cannot be read (left out of the Hello).
/// `whileModuleLoads`, when given, is called once the image module starts to
/// load for the run (TIFF, OpenEXR, DPX or JPEG): the work that can go on
/// beside the load, which the first probe waits for.
RenderPlan MakePlan(const NativeRenderRequest& request, std::vector<std::string>& problems,
                    const std::function<void()>& whileModuleLoads = nullptr);
