// vmrender's render command: what it is asked, and the run.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "batch/common/code_page.h"
#include "batch/common/console.h"
#include "batch/common/frame_pattern.h"
#include "batch/render/images/image_io.h"

struct NativeRenderRequest {
    std::string in;                          ///< a file or a frame pattern
    std::string out;                         ///< a file or a frame pattern; its extension picks the format
    std::vector<std::string> settingsFiles;  ///< one filter each, in order; none: one with defaults
    std::string sceneFile;                   ///< empty: no scene
    bool framesGiven = false;
    FrameList frames;   ///< used when framesGiven; else frame 0
    int outFirst = -1;  ///< the output number of the first frame; -1: the frame's own
    bool runGiven = false;
    FrameList run;              ///< the whole run this one is part of, when runGiven; else `frames`
    bool skipExisting = false;  ///< frames whose output is there are not rendered again
    std::string recordFile;     ///< "": none; else each frame written or kept is recorded there (frame_record.h)
    bool tokens = false;        ///< the blocks' lines are per-frame text
    bool literal = false;       ///< without tokens: lines that hold tokens are stamped as written, unwarned
    std::map<std::string, std::string> vars;  ///< --var NAME=VALUE
    double fps = 0;                           ///< --fps; 0: the scene's, else 30
    std::string timecodeStart;  ///< TC or TC@FRAME: the timecode of frame 0 or FRAME; "": 00:00:00:00 at 0
    std::string runDate;        ///< "YYYY-MM-DD HH:MM:SS" for {date}; "": now (or SOURCE_DATE_EPOCH)
    std::string part;           ///< of multi-part OpenEXR inputs, the part drawn on; empty: the default part
    bool depthGiven = false;
    SampleType depth = SampleType::Uint16;  ///< used when depthGiven; else the format's default
    int compression = kPngAutoCompression;  ///< PNG deflate level, 0 to 9, or chosen by measured size
    int jobs = 0;                           ///< codec threads; 0: the machine's cores
    std::string pluginPath;                 ///< empty: VELMARK.FLT beside the frame server
    double frameTimeLimit = 60.0;           ///< seconds the filters may take over one frame
    ProgressMode progress = ProgressMode::Auto;
    uint32_t codePage = kDefaultCodePage;  ///< the ANSI code page the filters read their text in
};

/// Runs the request; the exit status: 0 every frame written, 1 some frame
/// failed or the run stopped (each named on the console), 130 interrupted.
/// Throws BatchError (status 2) before anything is written for bad usage, or
/// naming every problem of the run that this program and the frame server
/// find (inputs, outputs, the scene, the settings blocks, the plug-in).
int RunNativeRender(const NativeRenderRequest& request, Console& console);

struct RenderPlan;
/// The plan of `request`, checked as a run checks it before its first frame,
/// the frame server's checks included, without running it. Throws BatchError
/// (status 2) naming every problem, as RunNativeRender does. The plan's
/// warnings include the frame server's.
RenderPlan CheckRender(const NativeRenderRequest& request);
