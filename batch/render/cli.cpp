#include "batch/render/cli.h"

#include "batch/common/batch_error.h"
#include "batch/common/code_page.h"
#include "batch/common/command_line.h"
#include "batch/common/message_text.h"
#include "batch/render/demo.h"
#include "batch/render/frame_pipeline.h"
#include "batch/render/frame_server_client.h"
#include "batch/render/render_command.h"

namespace {

const char* const kRenderHelp =
    "usage: vellumark render --in IN --out OUT [--frames A-B] [--settings FILE]...\n"
    "                        [--scene SCENE.json] [--depth 8|16|half|float] [--compression 0-9]\n"
    "                        [--jobs N] [--plugin PATH] [--frame-time-limit SECONDS]\n"
    "                        [--codepage N] [--progress | --no-progress]\n"
    "\n"
    "  --in IN            input image (PNG, TIFF, OpenEXR, DPX, JPEG), or a frame\n"
    "                     pattern such as plate_%04d.png\n"
    "  --out OUT          output image, or a frame pattern; never one of the inputs.\n"
    "                     The extension picks the format: .tif .tiff .exr .dpx .jpg\n"
    "                     .jpeg, PNG for any other\n"
    "  --frames A-B       frame numbers (N alone for N-N); a single file is frame 0\n"
    "                     without this option\n"
    "  --settings FILE    one filter with this settings block; repeat for a queue,\n"
    "                     applied in order (default: one filter, plug-in defaults)\n"
    "  --scene FILE       scene JSON: fps, camera and the nodes labels follow\n"
    "  --depth D          samples of the output: 8 or 16 bits (default 16; JPEG 8),\n"
    "                     half or float (OpenEXR; default half)\n"
    "  --compression N    PNG deflate level, 0 to 9 (default 6)\n"
    "  --jobs N           threads decoding and encoding (default: the processors\n"
    "                     this process may run on)\n"
    "  --plugin PATH      the filter module (default: VELMARK.FLT beside vmbatch.exe)\n"
    "  --frame-time-limit SECONDS\n"
    "                     longest the filters may take over one frame (default 60);\n"
    "                     past it the run stops with status 1\n"
    "  --codepage N       the Windows code page the blocks' text is in, as the host\n"
    "                     that saved them ran (default 1252; 932 Japanese, 936\n"
    "                     Simplified Chinese, 949 Korean, 950 Traditional Chinese,\n"
    "                     874 Thai, 1250 to 1258)\n"
    "  --progress, --no-progress\n"
    "                     show progress on stderr (default: when it is a terminal)\n"
    "\n"
    "Every problem found before the run is named, then the run stops with status 2\n"
    "and nothing written. Exit status: 0 every frame written, 1 some frame failed or\n"
    "the run stopped, 2 bad usage or unusable input, 130 interrupted.\n";

int RenderCommand(const std::vector<std::string>& args, Console& console)
{
    NativeRenderRequest request;
    CommandArgs options("render");
    bool progress = false, noProgress = false;
    std::string frames, depth, compression, jobs, limit, codePage;
    options.Option("--in", request.in);
    options.Option("--out", request.out);
    options.Repeated("--settings", request.settingsFiles);
    options.Option("--scene", request.sceneFile);
    options.Option("--frames", frames);
    options.Option("--depth", depth);
    options.Option("--compression", compression);
    options.Option("--jobs", jobs);
    options.Option("--plugin", request.pluginPath);
    options.Option("--frame-time-limit", limit);
    options.Option("--codepage", codePage);
    options.Flag("--progress", progress);
    options.Flag("--no-progress", noProgress);
    if (!options.Parse(args)) {
        console.Output(kRenderHelp);
        return kExitOk;
    }
    if (options.Given("--frames")) {
        request.frames = ParseFrameRange(frames);
        request.framesGiven = true;
    }
    if (options.Given("--depth")) {
        request.depthGiven = true;
        if (depth == "8")
            request.depth = SampleType::Uint8;
        else if (depth == "16")
            request.depth = SampleType::Uint16;
        else if (depth == "half")
            request.depth = SampleType::Half;
        else if (depth == "float")
            request.depth = SampleType::Float;
        else
            options.Usage("--depth " + depth + ": expected 8 or 16 (or half or float for OpenEXR)");
    }
    if (options.Given("--compression"))
        request.compression = options.WholeNumber("--compression", compression, 0, 9);
    if (options.Given("--jobs"))
        request.jobs = options.WholeNumber("--jobs", jobs, 1, 256);
    if (options.Given("--frame-time-limit"))
        request.frameTimeLimit = options.WholeNumber("--frame-time-limit", limit, 1, 86400);
    if (options.Given("--codepage"))
        request.codePage = CodePageOption(options, codePage);
    if (progress || noProgress)
        request.progress = noProgress ? ProgressMode::Off : ProgressMode::On;
    if (request.in.empty())
        options.Usage("--in IN is required");
    if (request.out.empty())
        options.Usage("--out OUT is required");
    return RunNativeRender(request, console);
}

const char* const kDemoHelp =
    "usage: vellumark demo [DIR] [--jobs N] [--plugin PATH] [--progress | --no-progress]\n"
    "\n"
    "Makes a 48-frame 640 x 360 16-bit sequence of three moving balls, stamps it with\n"
    "a caption and a label following each ball, and writes into DIR (default: demo\n"
    "in the build, build/demo) the plates, the stamped frames, contact_sheet.png, the\n"
    "scene and the settings files.\n";

int DemoCommand(const std::vector<std::string>& args, Console& console)
{
    DemoRequest request;
    CommandArgs options("demo");
    bool progress = false, noProgress = false;
    std::string jobs;
    options.Option("--jobs", jobs);
    options.Option("--plugin", request.pluginPath);
    options.Flag("--progress", progress);
    options.Flag("--no-progress", noProgress);
    options.Operand("DIR", request.dir);
    if (!options.Parse(args)) {
        console.Output(kDemoHelp);
        return kExitOk;
    }
    if (request.dir.empty())
        request.dir = ProgramDirectory() + "/../demo";
    if (options.Given("--jobs"))
        request.jobs = options.WholeNumber("--jobs", jobs, 1, 256);
    if (progress || noProgress)
        request.progress = noProgress ? ProgressMode::Off : ProgressMode::On;
    return RunDemo(request, console);
}

const ProgramCommands kProgram = {
    "vmrender",
    "Vellumark's native batch host: reads and writes the frames, and stamps them\n"
    "through the VELMARK.FLT image filter, which its frame server (vmbatch.exe)\n"
    "holds under Wine.",
    "Exit status: 0 done, 1 some frame failed, 2 bad usage or unusable input,\n"
    "130 interrupted.\n",
    {
        {"render", "stamp a frame or a sequence through a queue of filters", RenderCommand},
        {"demo", "make and stamp a short demo sequence, with a contact sheet", DemoCommand},
    },
    {{"settings", "vmbatch.exe"}, {"setup", "vmbatch.exe"}, {"about", "vmbatch.exe"}},
};

}  // namespace

int RunNativeCommandLine(const std::vector<std::string>& args, Console& console)
{
    try {
        return RunProgramCommand(kProgram, args, console);
    } catch (...) {
        return ReportFailure(console, gFramesWritten > 0, gInterrupted);
    }
}
