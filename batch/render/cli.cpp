#include "batch/render/cli.h"

#include <cstdlib>

#include "batch/common/batch_error.h"
#include "batch/common/code_page.h"
#include "batch/common/command_line.h"
#include "batch/common/message_text.h"
#include "batch/render/demo/demo.h"
#include "batch/render/farm/farm.h"
#include "batch/render/run/frame_pipeline.h"
#include "batch/render/servers/frame_server_client.h"
#include "batch/render/run/render_command.h"

namespace {

const char* const kRenderHelp =
    "usage: vellumark render --in IN --out OUT [--frames LIST] [--settings FILE]...\n"
    "                        [--scene SCENE.json] [--depth 8|16|half|float] [--compression 0-9]\n"
    "                        [--jobs N] [--plugin PATH] [--frame-time-limit SECONDS]\n"
    "                        [--out-first N] [--skip-existing] [--run-frames LIST] [--record FILE]\n"
    "                        [--tokens [--var NAME=VALUE]... [--fps N] [--timecode-start TC]]\n"
    "                        [--codepage N] [--progress [json] | --no-progress]\n"
    "\n"
    "  --in IN            input image (PNG, TIFF, OpenEXR, DPX, JPEG), or a frame\n"
    "                     pattern such as plate_%04d.png\n"
    "  --out OUT          output image, or a frame pattern; never one of the inputs.\n"
    "                     The extension picks the format: .tif .tiff .exr .dpx .jpg\n"
    "                     .jpeg, PNG for any other\n"
    "  --frames LIST      frame numbers: N, A-B, A-BxS (every S-th), or a list of\n"
    "                     those, ascending (1-10,20,30-40); a single file is frame 0\n"
    "                     without this option\n"
    "  --out-first N      number the outputs from N (plates 1001... as 0001...)\n"
    "  --skip-existing    leave frames whose output is there already (written whole\n"
    "                     by a rename); the filters still see the run as one\n"
    "  --run-frames LIST  these frames are part of a longer run (a farm chunk): the\n"
    "                     filters start as that run has them at the first frame\n"
    "  --record FILE      append a line to FILE for each frame written, or left by\n"
    "                     --skip-existing, stamping its file (how a farm chunk\n"
    "                     tells its job what it wrote)\n"
    "  --tokens           the blocks' lines are per-frame text: {frame:04},\n"
    "                     {timecode}, {date}, {input}, {var.NAME}, {meta.KEY} ...\n"
    "                     (the README has the table); {{ and }} for braces\n"
    "  --var NAME=VALUE   a value for {var.NAME}; repeat for more\n"
    "  --fps N            the rate of {time}, {timecode} and {fps} without a scene\n"
    "                     (default 30; with a scene, the scene's)\n"
    "  --timecode-start TC  the timecode of the run's first frame (HH:MM:SS:FF)\n"
    "  --run-date \"YYYY-MM-DD HH:MM:SS\"  {date} and {datetime} (default: now, or\n"
    "                     SOURCE_DATE_EPOCH in UTC)\n"
    "  --settings FILE    one filter with this settings block; repeat for a queue,\n"
    "                     applied in order (default: one filter, plug-in defaults)\n"
    "  --scene FILE       scene JSON: fps, camera and the nodes labels follow\n"
    "  --depth D          samples of the output: 8 or 16 bits (default 16; JPEG 8),\n"
    "                     half or float (OpenEXR; default half)\n"
    "  --compression N    PNG deflate level, 0 to 9 (default: chosen per frame, as\n"
    "                     small as level 6 within 1%, see the README)\n"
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
    "  --progress [json], --no-progress\n"
    "                     show progress on stderr (default: when it is a terminal);\n"
    "                     json: one JSON object a frame and a summary on stdout\n"
    "\n"
    "Every problem found before the run is named, then the run stops with status 2\n"
    "and nothing written. Exit status: 0 every frame written, 1 some frame failed or\n"
    "the run stopped, 2 bad usage or unusable input, 130 interrupted.\n";

/// Reads render's options (for `command`: "render", "farm render") into
/// `request`; false when they ask for help. Throws BatchError for a mistake.
bool ReadRenderOptions(const std::string& command, const std::vector<std::string>& args, NativeRenderRequest& request)
{
    CommandArgs options(command);
    bool noProgress = false;
    std::string frames, depth, compression, jobs, limit, outFirst, runFrames, progress, fps, codePage;
    std::vector<std::string> vars;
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
    options.Option("--out-first", outFirst);
    options.Option("--run-frames", runFrames);
    options.Option("--record", request.recordFile);
    options.Flag("--skip-existing", request.skipExisting);
    options.Flag("--tokens", request.tokens);
    options.Repeated("--var", vars);
    options.Option("--fps", fps);
    options.Option("--timecode-start", request.timecodeStart);
    options.Option("--run-date", request.runDate);
    options.Option("--codepage", codePage);
    options.OptionalValue("--progress", progress);
    options.Flag("--no-progress", noProgress);
    if (!options.Parse(args))
        return false;
    if (options.Given("--frames")) {
        request.frames = FrameList::Parse(frames, "--frames");
        request.framesGiven = true;
    }
    if (options.Given("--run-frames")) {
        request.run = FrameList::Parse(runFrames, "--run-frames");
        request.runGiven = true;
    }
    for (const std::string& v : vars) {
        const size_t eq = v.find('=');
        if (eq == std::string::npos || eq == 0 ||
            v.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-") < eq)
            options.Usage("--var " + Quoted(v) + ": expected NAME=VALUE, the name of letters, digits, _ and -");
        request.vars[v.substr(0, eq)] = v.substr(eq + 1);
    }
    if (options.Given("--fps")) {
        char* end = nullptr;
        request.fps = std::strtod(fps.c_str(), &end);
        if (fps.empty() || *end != '\0' || !(request.fps > 0 && request.fps <= 10000))
            options.Usage("--fps " + Quoted(fps) + ": expected frames a second, above 0 and at most 10000");
    }
    for (const char* name : {"--var", "--fps", "--timecode-start", "--run-date"})
        if (options.Given(name) && !request.tokens)
            options.Usage(std::string(name) + " gives a value to per-frame text: it needs --tokens");
    if (options.Given("--out-first"))
        request.outFirst = options.WholeNumber("--out-first", outFirst, 0, 999999999);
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
    if (options.Given("--progress")) {
        if (!progress.empty() && progress != "json")
            options.Usage("--progress " + Quoted(progress) + ": expected json, or no value");
        request.progress = progress == "json" ? ProgressMode::Json : ProgressMode::On;
    }
    if (noProgress)
        request.progress = ProgressMode::Off;
    if (request.in.empty())
        options.Usage("--in IN is required");
    if (request.out.empty())
        options.Usage("--out OUT is required");
    return true;
}

int RenderCommand(const std::vector<std::string>& args, Console& console)
{
    NativeRenderRequest request;
    if (!ReadRenderOptions("render", args, request)) {
        console.Output(kRenderHelp);
        return kExitOk;
    }
    return RunNativeRender(request, console);
}

const char* const kFarmHelp =
    "usage: vellumark farm render RENDER-OPTIONS... --chunk N [--partition P] [--time-limit T]\n"
    "                             [--cpus-per-task C] [--job-dir DIR] [--sbatch OPTION]... [--wait]\n"
    "       vellumark farm status JOB\n"
    "       vellumark farm wait JOB\n"
    "       vellumark farm cancel JOB\n"
    "\n"
    "Renders as `render` does, split into chunks of N frames run as a Slurm job array,\n"
    "byte for byte the one-machine result. render plans and checks everything first\n"
    "(status 2 before anything is submitted), writes a job folder (on storage the\n"
    "cluster shares), submits the chunks and a check job after them, and prints their\n"
    "ids. JOB is the job's folder or its id.\n"
    "\n"
    "  --chunk N          frames a chunk (a Slurm array task); default 10\n"
    "  --partition P      the Slurm partition (default: the cluster's)\n"
    "  --time-limit T     Slurm's time limit of a chunk (default: the partition's)\n"
    "  --cpus-per-task C  CPUs of a chunk, its threads (default 1)\n"
    "  --job-dir DIR      the job folder (default: .vellumark-farm/TIME-PID beside\n"
    "                     the outputs)\n"
    "  --sbatch OPTION    one more sbatch option for the chunks, as it is; repeat\n"
    "  --wait             wait for the job's end, as `farm wait` does\n"
    "\n"
    "Frames count as written when the chunks' own records say so (the job folder's\n"
    "records/), never because a file is at an output.\n"
    "\n"
    "Exit status: 0 submitted (wait: every frame written; status: no chunk failed),\n"
    "1 frames not written, a chunk failed, or one Slurm holds or cannot start (wait\n"
    "ends on it), 2 bad usage, unusable input or a cluster that refuses the job or\n"
    "does not answer, 130 interrupted (the job goes on).\n";

/// Takes the value of option `name` out of args[i] ("--name=V") or args[i+1];
/// an empty value is a mistake (Usage).
bool TakeValue(const std::vector<std::string>& args, size_t& i, const std::string& name, std::string& value,
               const CommandArgs& usage)
{
    const std::string& a = args[i];
    if (a == name) {
        if (i + 1 >= args.size())
            usage.Usage(name + " needs a value");
        value = args[++i];
    } else if (a.rfind(name + "=", 0) == 0) {
        value = a.substr(name.size() + 1);
    } else {
        return false;
    }
    // As every command words it (CommandArgs): never taken as not given.
    if (value.empty())
        usage.Usage(name + ": the value is empty");
    return true;
}

int FarmRender(const std::vector<std::string>& args, Console& console)
{
    FarmRequest request;
    CommandArgs usage("farm render");
    std::vector<std::string> renderArgs;
    std::string value;
    for (size_t i = 0; i < args.size(); ++i) {
        if (TakeValue(args, i, "--chunk", value, usage))
            request.chunk = usage.WholeNumber("--chunk", value, 1, kMaxFrames);
        else if (TakeValue(args, i, "--cpus-per-task", value, usage))
            request.cpusPerTask = usage.WholeNumber("--cpus-per-task", value, 1, 256);
        else if (TakeValue(args, i, "--partition", request.partition, usage) ||
                 TakeValue(args, i, "--time-limit", request.timeLimit, usage) ||
                 TakeValue(args, i, "--job-dir", request.jobDir, usage))
            continue;
        else if (TakeValue(args, i, "--sbatch", value, usage))
            request.sbatch.push_back(value);
        else if (args[i] == "--wait")
            request.wait = true;
        else
            renderArgs.push_back(args[i]);
    }
    if (!ReadRenderOptions("farm render", renderArgs, request.render)) {
        console.Output(kFarmHelp);
        return kExitOk;
    }
    // Each chunk gives its own frames, threads, progress and record.
    for (size_t i = 0; i < renderArgs.size(); ++i) {
        const std::string& a = renderArgs[i];
        if (a == "--frames" || a == "--jobs" || a == "--run-frames" || a == "--record") {
            ++i;
        } else if (a == "--progress") {
            if (i + 1 < renderArgs.size() && renderArgs[i + 1] == "json")
                ++i;
        } else if (a.rfind("--frames=", 0) != 0 && a.rfind("--jobs=", 0) != 0 && a.rfind("--run-frames=", 0) != 0 &&
                   a.rfind("--record=", 0) != 0 && a.rfind("--progress=", 0) != 0 && a != "--no-progress") {
            request.renderArgs.push_back(a);
        }
    }
    return RunFarmRender(request, console);
}

/// farm status|wait|cancel JOB, and the check job's own `farm check DIR`.
int FarmJobCommand(const std::string& sub, const std::vector<std::string>& args, Console& console)
{
    CommandArgs options("farm " + sub);
    std::string job;
    options.Operand("JOB", job);
    if (!options.Parse(args)) {
        console.Output(kFarmHelp);
        return kExitOk;
    }
    if (job.empty())
        options.Usage("give the job: its folder or its id");
    if (sub == "status")
        return RunFarmStatus(job, console);
    if (sub == "wait")
        return RunFarmWait(job, console);
    if (sub == "cancel")
        return RunFarmCancel(job, console);
    return RunFarmCheck(job, console);
}

int FarmCommand(const std::vector<std::string>& args, Console& console)
{
    const std::string sub = args.empty() ? std::string() : args[0];
    const std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
    if (sub == "render")
        return FarmRender(rest, console);
    if (sub == "status" || sub == "wait" || sub == "cancel" || sub == "check")
        return FarmJobCommand(sub, rest, console);
    if (sub == "-h" || sub == "--help" || sub == "help") {
        console.Output(kFarmHelp);
        return kExitOk;
    }
    const std::string closest = ClosestName(sub, {"render", "status", "wait", "cancel"});
    throw BatchError("farm: " +
                     (sub.empty()       ? std::string("give render, status, wait or cancel")
                      : closest.empty() ? "unknown subcommand " + Quoted(sub) + "; expected render, status, wait or cancel"
                                        : "unknown subcommand " + Quoted(sub) + "; did you mean " + Quoted(closest) + "?") +
                     " (see 'vellumark farm --help')");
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
        {"farm", "the same render split over a Slurm cluster (render, status, wait, cancel)", FarmCommand},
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
