#include "batch/render/cli.h"

#include <cerrno>
#include <cstdlib>
#include <new>

#include <CLI/CLI.hpp>

#include "batch/common/batch_error.h"
#include "batch/common/message_text.h"
#include "batch/render/frame_pipeline.h"
#include "batch/render/render_command.h"

namespace {

const char* const kRenderHelp =
    "usage: vellumark render --in IN --out OUT [--frames A-B] [--settings FILE]...\n"
    "                        [--scene SCENE.json] [--depth 8|16|half|float] [--compression 0-9]\n"
    "                        [--jobs N] [--plugin PATH] [--frame-time-limit SECONDS]\n"
    "                        [--progress | --no-progress]\n"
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
    "  --jobs N           threads decoding and encoding (default: all cores)\n"
    "  --plugin PATH      the filter module (default: VELMARK.FLT beside vmbatch.exe)\n"
    "  --frame-time-limit SECONDS\n"
    "                     longest the filters may take over one frame (default 60);\n"
    "                     past it the run stops with status 1\n"
    "  --progress, --no-progress\n"
    "                     show progress on stderr (default: when it is a terminal)\n";

[[noreturn]] void Usage(const std::string& problem)
{
    throw BatchError("render: " + problem + " (see 'vellumark render --help')");
}

int WholeNumber(const std::string& option, const std::string& text, long lo, long hi)
{
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno == ERANGE)
        Usage(option + " " + Quoted(text) + ": expected a whole number");
    if (v < lo || v > hi)
        Usage(option + " " + Quoted(text) + ": expected " + std::to_string(lo) + " to " + std::to_string(hi));
    return int(v);
}

int RenderCommand(std::vector<std::string> args, Console& console)
{
    NativeRenderRequest request;
    CLI::App app("render");
    app.set_help_flag();
    app.allow_extras();
    bool help = false, progress = false, noProgress = false;
    std::string frames, depth, compression, jobs, limit;
    app.add_flag("-h,--help", help);
    app.add_option("--in", request.in)->take_last();
    app.add_option("--out", request.out)->take_last();
    app.add_option("--settings", request.settingsFiles)->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option("--scene", request.sceneFile)->take_last();
    app.add_option("--frames", frames)->take_last();
    app.add_option("--depth", depth)->take_last();
    app.add_option("--compression", compression)->take_last();
    app.add_option("--jobs", jobs)->take_last();
    app.add_option("--plugin", request.pluginPath)->take_last();
    app.add_option("--frame-time-limit", limit)->take_last();
    app.add_flag("--progress", progress);
    app.add_flag("--no-progress", noProgress);
    std::reverse(args.begin(), args.end());
    try {
        app.parse(args);
    } catch (const CLI::ArgumentMismatch& e) {
        Usage(std::string(e.what()).substr(0, std::string(e.what()).find(':')) + " needs a value");
    } catch (const CLI::ParseError& e) {
        Usage(e.what());
    }
    if (help) {
        console.Output(kRenderHelp);
        return kExitOk;
    }
    const std::vector<std::string> extras = app.remaining();
    if (!extras.empty()) {
        const std::string& a = extras.front();
        Usage(a.size() > 1 && a[0] == '-' ? "unknown option " + a.substr(0, a.find('=')) : "unexpected argument " + Quoted(a));
    }
    if (!frames.empty() || app.count("--frames")) {
        request.frames = ParseFrameRange(frames);
        request.framesGiven = true;
    }
    if (app.count("--depth")) {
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
            Usage("--depth " + depth + ": expected 8 or 16 (or half or float for OpenEXR)");
    }
    if (app.count("--compression"))
        request.compression = WholeNumber("--compression", compression, 0, 9);
    if (app.count("--jobs"))
        request.jobs = WholeNumber("--jobs", jobs, 1, 256);
    if (app.count("--frame-time-limit"))
        request.frameTimeLimit = WholeNumber("--frame-time-limit", limit, 1, 86400);
    if (progress || noProgress)
        request.progress = noProgress ? ProgressMode::Off : ProgressMode::On;
    if (request.in.empty())
        Usage("--in IN is required");
    if (request.out.empty())
        Usage("--out OUT is required");
    return RunNativeRender(request, console);
}

}  // namespace

int RunNativeCommandLine(const std::vector<std::string>& args, Console& console)
{
    try {
        const std::string command = args.empty() ? "" : args[0];
        if (command == "render")
            return RenderCommand(std::vector<std::string>(args.begin() + 1, args.end()), console);
        throw BatchError("unknown command " + Quoted(command) +
                         "; this program runs render (settings and demo run in vmbatch.exe)");
    } catch (...) {
        return ReportFailure(console, gFramesWritten > 0, gInterrupted);
    }
}
