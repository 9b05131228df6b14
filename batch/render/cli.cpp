#include "batch/render/cli.h"

#include <cstdlib>

#include "batch/common/batch_error.h"
#include "batch/common/code_page.h"
#include "batch/common/command_line.h"
#include "batch/common/message_text.h"
#include "batch/common/option_table.h"
#include "batch/render/demo/demo.h"
#include "batch/render/farm/farm.h"
#include "batch/render/images/formats.h"
#include "batch/render/run/frame_pipeline.h"
#include "batch/render/servers/frame_server_client.h"
#include "batch/render/run/render_command.h"

namespace {

/// Reads render's options, as `options` has read them from the command line,
/// into `request`. Throws BatchError for a mistake.
void ReadRenderOptions(const CommandArgs& options, NativeRenderRequest& request)
{
    request.in = options.Value("--in");
    request.out = options.Value("--out");
    request.settingsFiles = options.Values("--settings");
    request.sceneFile = options.Value("--scene");
    request.pluginPath = options.Value("--plugin");
    request.recordFile = options.Value("--record");
    request.skipExisting = options.Flag("--skip-existing");
    request.tokens = options.Flag("--tokens");
    request.literal = options.Flag("--literal");
    if (request.tokens && request.literal)
        options.Usage("--literal stamps the lines as written: it cannot go with --tokens");
    request.timecodeStart = options.Value("--timecode-start");
    request.runDate = options.Value("--run-date");
    if (options.Given("--frames")) {
        request.frames = FrameList::Parse(options.Value("--frames"), "--frames");
        request.framesGiven = true;
    }
    if (options.Given("--run-frames")) {
        request.run = FrameList::Parse(options.Value("--run-frames"), "--run-frames");
        request.runGiven = true;
    }
    for (const std::string& v : options.Values("--var")) {
        const size_t eq = v.find('=');
        if (eq == std::string::npos || eq == 0 ||
            v.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-") < eq)
            options.Usage("--var " + Quoted(v) + ": expected NAME=VALUE, the name of letters, digits, _ and -");
        request.vars[v.substr(0, eq)] = v.substr(eq + 1);
    }
    if (options.Given("--fps")) {
        const std::string& fps = options.Value("--fps");
        char* end = nullptr;
        request.fps = std::strtod(fps.c_str(), &end);
        if (fps.empty() || *end != '\0' || !(request.fps > 0 && request.fps <= 10000))
            options.Usage("--fps " + Quoted(fps) + ": expected frames a second, above 0 and at most 10000");
    }
    for (const char* name : {"--var", "--fps", "--timecode-start", "--run-date"})
        if (options.Given(name) && !request.tokens)
            options.Usage(std::string(name) + " gives a value to per-frame text: it needs --tokens");
    if (options.Given("--out-first"))
        request.outFirst = options.Number("--out-first");
    if (options.Given("--part"))
        request.part = options.Value("--part");
    if (options.Given("--depth")) {
        const std::string& depth = options.Value("--depth");
        request.depthGiven = true;
        if (!SampleTypeOfName(depth, request.depth))
            options.Usage("--depth " + depth + ": expected " + SampleTypeChoices());
    }
    if (options.Given("--compression"))
        request.compression = options.Number("--compression");
    if (options.Given("--jobs"))
        request.jobs = options.Number("--jobs");
    if (options.Given("--frame-time-limit"))
        request.frameTimeLimit = options.Number("--frame-time-limit");
    if (options.Given("--codepage"))
        request.codePage = CodePageOption(options, options.Value("--codepage"));
    if (options.Given("--progress")) {
        const std::string& progress = options.Value("--progress");
        if (!progress.empty() && progress != "json")
            options.Usage("--progress " + Quoted(progress) + ": expected json, or no value");
        request.progress = progress == "json" ? ProgressMode::Json : ProgressMode::On;
    }
    if (options.Flag("--no-progress"))
        request.progress = ProgressMode::Off;
    if (request.in.empty())
        options.Usage("--in IN is required");
    if (request.out.empty())
        options.Usage("--out OUT is required");
}

int RenderCommand(const std::vector<std::string>& args, Console& console)
{
    NativeRenderRequest request;
    CommandArgs options("render");
    if (!options.Parse(args)) {
        console.Output(options.Help());
        return kExitOk;
    }
    ReadRenderOptions(options, request);
    return RunNativeRender(request, console);
}

int FarmRender(const std::vector<std::string>& args, Console& console)
{
    FarmRequest request;
    CommandArgs options("farm render");
    const CommandRow& farm = *FindCommand("farm render");
    // Farm's own options take the next argument as their value whatever it
    // is ("--sbatch --requeue"); render's go on to the chunks as given.
    std::vector<std::string> normalized, renderArgs;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const OptionRow* own = nullptr;
        for (const OptionRow& o : farm.options)
            if (a == "--" + o.LongName() || a.rfind("--" + o.LongName() + "=", 0) == 0)
                own = &o;
        if (!own) {
            normalized.push_back(a);
            renderArgs.push_back(a);
        } else if (own->kind != OptionKind::Flag && a.find('=') == std::string::npos) {
            if (i + 1 >= args.size())
                options.Usage(a + " needs a value");
            normalized.push_back(a + "=" + args[++i]);
        } else {
            normalized.push_back(a);
        }
    }
    if (!options.Parse(normalized)) {
        console.Output(CommandHelp("farm"));
        return kExitOk;
    }
    if (options.Given("--chunk"))
        request.chunk = options.Number("--chunk");
    if (options.Given("--cpus-per-task"))
        request.cpusPerTask = options.Number("--cpus-per-task");
    request.partition = options.Value("--partition");
    request.timeLimit = options.Value("--time-limit");
    request.jobDir = options.Value("--job-dir");
    request.sbatch = options.Values("--sbatch");
    request.wait = options.Flag("--wait");
    ReadRenderOptions(options, request.render);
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
    if (!options.Parse(args)) {
        console.Output(CommandHelp("farm"));
        return kExitOk;
    }
    const std::string job = options.Value("JOB");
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
        console.Output(CommandHelp("farm"));
        return kExitOk;
    }
    const std::string closest = ClosestName(sub, {"render", "status", "wait", "cancel"});
    throw BatchError("farm: " +
                     (sub.empty() ? std::string("give render, status, wait or cancel")
                      : closest.empty()
                          ? "unknown subcommand " + Quoted(sub) + "; expected render, status, wait or cancel"
                          : "unknown subcommand " + Quoted(sub) + "; did you mean " + Quoted(closest) + "?") +
                     " (see 'vellumark farm --help')");
}

int DemoCommand(const std::vector<std::string>& args, Console& console)
{
    DemoRequest request;
    CommandArgs options("demo");
    if (!options.Parse(args)) {
        console.Output(options.Help());
        return kExitOk;
    }
    request.dir = options.Value("DIR");
    request.pluginPath = options.Value("--plugin");
    if (request.dir.empty())
        request.dir = ProgramDirectory() + "/../demo";
    if (options.Given("--jobs"))
        request.jobs = options.Number("--jobs");
    const bool progress = options.Flag("--progress"), noProgress = options.Flag("--no-progress");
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
        {"render", RenderCommand},
        {"farm", FarmCommand},
        {"demo", DemoCommand},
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
