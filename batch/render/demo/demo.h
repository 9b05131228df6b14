// The demo: a short 16-bit sequence of a simple scene, drawn here, stamped
// through a queue of filters (a caption and one label following each object)
// by the same render as `vmrender render`, and a contact sheet to look at.
#pragma once

#include <string>

#include "batch/common/console.h"

struct DemoRequest {
    std::string dir;         ///< made if missing; the demo's files go into it
    std::string pluginPath;  ///< empty: VELMARK.FLT beside the frame server
    int jobs = 0;            ///< codec threads; 0: the machine's cores
    ProgressMode progress = ProgressMode::Auto;
};

constexpr int kDemoFrames = 48;
constexpr int kDemoWidth = 640;
constexpr int kDemoHeight = 360;

/// Writes into dir: scene.json, the settings files (caption.vmset and one
/// label_NAME.vmset per object, made by the Windows side's `settings new`),
/// plates/plate_NNNN.png (the frames before stamping), frames/frame_NNNN.png
/// (stamped) and contact_sheet.png; prints where they are on the console's
/// output. The exit status of the render. Throws BatchError when the directory
/// or a file cannot be made.
int RunDemo(const DemoRequest& request, Console& console);
