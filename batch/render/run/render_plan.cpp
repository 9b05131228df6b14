#include "batch/render/run/render_plan.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <set>

#include "batch/common/batch_error.h"
#include "batch/common/message_text.h"
#include "batch/common/scene_description.h"
#include "batch/common/tokens.h"
#include "batch/render/images/module/module_codec.h"
#include "batch/render/posix/posix_files.h"

namespace fp = frame_protocol;

namespace {

/// Of many inputs or outputs that cannot be used, the most named one by one.
constexpr int kMaxReportedProblems = 5;
/// The largest settings file a run reads, bytes (a scene file's is
/// kMaxSceneBytes). The frame server is sent them whole, with the scene, in
/// one message of at most frame_protocol::kMaxPayload.
constexpr size_t kMaxBlockFileBytes = 1u << 20;

std::string BaseName(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

/// "YYYY-MM-DD HH:MM:SS" as a calendar time, every field of its digits and
/// the day one its month has; false when it is not one.
bool ParseCalendar(const std::string& text, CalendarTime& c)
{
    static const char kShape[] = "dddd-dd-dd dd:dd:dd";
    if (text.size() != sizeof kShape - 1)
        return false;
    for (size_t i = 0; i < text.size(); ++i)
        if (kShape[i] == 'd' ? text[i] < '0' || text[i] > '9' : text[i] != kShape[i])
            return false;
    const auto field = [&text](size_t at, size_t digits) { return std::stoi(text.substr(at, digits)); };
    c.year = field(0, 4);
    c.month = field(5, 2);
    c.day = field(8, 2);
    c.hour = field(11, 2);
    c.minute = field(14, 2);
    c.second = field(17, 2);
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (c.year % 4 == 0 && c.year % 100 != 0) || c.year % 400 == 0;
    if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > kDays[c.month - 1] + (leap && c.month == 2 ? 1 : 0) ||
        c.hour > 23 || c.minute > 59 || c.second > 59)
        return false;
    // The day of the year from the same calendar as the epoch's.
    static const int kBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    c.yearDay = kBefore[c.month - 1] + c.day + (leap && c.month > 2 ? 1 : 0);
    return true;
}

/// The last second SOURCE_DATE_EPOCH may give: 9999-12-31 23:59:59 UTC, the
/// last that {date} writes in four digits.
constexpr long long kLastEpochSecond = 253402300799;

/// The run's date and time for {date} and {datetime}: --run-date as given, else
/// SOURCE_DATE_EPOCH (UTC, for runs that must give the same bytes again), else
/// this machine's local time now.
CalendarTime RunStarted(const NativeRenderRequest& r, std::vector<std::string>& problems)
{
    CalendarTime c;
    if (!r.runDate.empty()) {
        if (!ParseCalendar(r.runDate, c))
            problems.push_back("--run-date " + Quoted(r.runDate) + ": expected YYYY-MM-DD HH:MM:SS");
        return c;
    }
    if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch && *epoch) {
        const std::string digits = epoch;
        const long long seconds = digits.size() <= 12 && digits.find_first_not_of("0123456789") == std::string::npos
                                      ? std::stoll(digits)
                                      : -1;
        if (seconds < 0 || seconds > kLastEpochSecond)
            problems.push_back("SOURCE_DATE_EPOCH " + Quoted(epoch) +
                               ": expected seconds since 1970, up to the end of the year 9999");
        else
            c = CalendarOfEpoch(seconds);
        return c;
    }
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    c.year = local.tm_year + 1900;
    c.month = local.tm_mon + 1;
    c.day = local.tm_mday;
    c.hour = local.tm_hour;
    c.minute = local.tm_min;
    c.second = std::min(local.tm_sec, 59);
    c.yearDay = local.tm_yday + 1;
    return c;
}

/// What every frame's text shares, from the request and the plan.
TokenRun MakeTokenRun(const NativeRenderRequest& r, const RenderPlan& plan, std::vector<std::string>& problems)
{
    TokenRun run;
    run.frameStart = plan.run.First();
    run.frameEnd = plan.run.Last();
    run.frameCount = int(plan.run.Count());
    run.fps = r.fps > 0 ? r.fps : kDefaultFps;
    if (!plan.hello.sceneName.empty()) {
        try {
            const double sceneFps = ParseSceneDescription(plan.hello.sceneText, plan.hello.sceneName).fps;
            if (r.fps > 0 && r.fps != sceneFps)
                problems.push_back("--fps " + Quoted(std::to_string(r.fps)) + ": " + plan.hello.sceneName +
                                   " runs at " + std::to_string(sceneFps) +
                                   " frames a second; give the rate once, in the scene");
            run.fps = sceneFps;
        } catch (const BatchError&) {
            // The frame server names what is wrong with the scene.
        }
        run.scene = BaseName(plan.hello.sceneName);
    }
    // 00:00:00:00 at frame 0 unless --timecode-start says otherwise.
    std::string problem;
    int64_t timecode = 0;
    int atFrame = 0;
    if (!r.timecodeStart.empty() && !ParseTimecodeStart(r.timecodeStart, run.fps, timecode, atFrame, problem))
        problems.push_back("--timecode-start " + problem);
    SetTimecodeOf(run, timecode, atFrame);
    run.started = RunStarted(r, problems);
    run.vars = r.vars;
    return run;
}

void CheckNumbers(const NativeRenderRequest& r)
{
    if (r.compression != kPngAutoCompression && (r.compression < 0 || r.compression > 9))
        throw BatchError("--compression " + std::to_string(r.compression) + ": expected 0 to 9");
    if (r.jobs < 0 || r.jobs > 256)
        throw BatchError("--jobs " + std::to_string(r.jobs) + ": expected 1 to 256");
    if (!(r.frameTimeLimit > 0.0))
        throw BatchError("--frame-time-limit: expected a number of seconds above 0");
}

/// Appends `found` to `problems`: all of them when there are few, else the
/// first few, how many more, and `summary` ("3 of 40 input files ...").
void AddProblems(const std::vector<std::string>& found, const std::string& summary, std::vector<std::string>& problems)
{
    if (found.size() == 1) {
        problems.push_back(found[0]);
        return;
    }
    if (found.empty())
        return;
    for (size_t i = 0; i < found.size() && i < size_t(kMaxReportedProblems); ++i)
        problems.push_back(found[i]);
    if (found.size() > size_t(kMaxReportedProblems))
        problems.push_back("... and " + std::to_string(found.size() - kMaxReportedProblems) + " more");
    problems.push_back(summary);
}

struct InputHeader {
    std::string path;
    ImageHeader header;
};

/// The largest input frame in pixels; `headers` gets each usable input's header, in order,
/// with its attributes when `attributes` (per-frame text reads them).
uint64_t CheckInputs(const std::vector<FramePaths>& frames, bool attributes, const std::string& part,
                     std::set<std::string>& inputKeys, std::set<FileId>& inputIds, std::vector<InputHeader>& headers,
                     std::vector<std::string>& problems)
{
    uint64_t maxPixels = 0;
    std::vector<std::string> found;
    std::set<std::string> seen;
    for (const FramePaths& f : frames) {
        if (!seen.insert(f.in).second)
            continue;
        inputKeys.insert(PathKey(f.in));
        ImageHeader header;
        std::string problem;
        if (!ProbeImage(f.in, header, problem, attributes, part)) {
            // An input the image module would read, which cannot be had: the
            // module's one line says it for them all (MakePlan).
            std::string moduleProblem;
            if (!ImageModuleFailed(moduleProblem))
                found.push_back(f.in + ": " + problem);
            continue;
        }
        if (header.shownWidth > 0) {
            // The filters are given the display window, which the slot must hold too.
            const std::string shown = FrameSizeProblem(header.shownWidth, header.shownHeight);
            if (!shown.empty()) {
                const std::string lead = "unsupported: ";
                found.push_back(f.in + ": " + lead + "a display window (where text is placed) of " +
                                shown.substr(shown.rfind(lead, 0) == 0 ? lead.size() : 0));
                continue;
            }
            maxPixels = std::max<uint64_t>(maxPixels, uint64_t(header.shownWidth) * header.shownHeight);
        }
        headers.push_back(InputHeader{f.in, header});
        FileId id;
        if (IdentityOf(f.in, id))
            inputIds.insert(id);
        maxPixels = std::max<uint64_t>(maxPixels, uint64_t(header.width) * header.height);
    }
    AddProblems(found,
                std::to_string(found.size()) + " of " + std::to_string(seen.size()) +
                    " input files cannot be used; nothing was written",
                problems);
    return maxPixels;
}

/// What a file that is no regular file is, for messages ("a FIFO"); "" for a
/// regular file or nothing.
std::string SpecialFileAt(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))
        return std::string();
    return S_ISFIFO(st.st_mode)   ? "a FIFO"
           : S_ISCHR(st.st_mode)  ? "a character device"
           : S_ISBLK(st.st_mode)  ? "a block device"
           : S_ISSOCK(st.st_mode) ? "a socket"
                                  : "not a regular file";
}

/// The longest file name the file system of directory `dir` takes, bytes.
size_t NameMaxOf(const std::string& dir)
{
    const long most = pathconf(dir.c_str(), _PC_NAME_MAX);
    return most > 0 ? size_t(most) : size_t(NAME_MAX);
}

void CheckOutputs(const std::vector<FramePaths>& frames, const std::set<std::string>& inputKeys,
                  const std::set<FileId>& inputIds, std::vector<std::string>& problems)
{
    std::vector<std::string> found;
    std::map<std::string, size_t> nameMax;  // by directory
    for (const FramePaths& f : frames) {
        const std::string dir = ParentDirectory(f.out);
        auto most = nameMax.find(dir);
        if (most == nameMax.end())
            most = nameMax.emplace(dir, NameMaxOf(dir.empty() ? "." : dir)).first;
        // Written under a temporary name beside it first, which is longer.
        const size_t nameBytes = BaseName(f.out).size();
        if (nameBytes + kTempNameExtraBytes > most->second) {
            found.push_back(f.out + ": the file name is too long: " + std::to_string(nameBytes) +
                            " bytes, and its temporary name " + std::to_string(kTempNameExtraBytes) +
                            " more; the file system takes names of at most " + std::to_string(most->second) + " bytes");
            continue;
        }
        if (f.out.size() + kTempNameExtraBytes >= size_t(PATH_MAX)) {
            found.push_back(f.out + ": the path is too long: " + std::to_string(f.out.size()) +
                            " bytes, and its temporary name " + std::to_string(kTempNameExtraBytes) +
                            " more; a path is at most " + std::to_string(PATH_MAX - 1) + " bytes");
            continue;
        }
        if (inputKeys.count(PathKey(f.out))) {
            found.push_back(f.out + ": the output is an input; choose another --out");
            continue;
        }
        switch (ProbePath(f.out)) {
        case PathKind::Directory: found.push_back(f.out + ": cannot write: is a directory"); break;
        case PathKind::File: {
            FileId id;
            if (IdentityOf(f.out, id) && inputIds.count(id)) {
                found.push_back(f.out + ": the output is an input (the same file); choose another --out");
                break;
            }
            // An output takes the place of what is there: never of a device, a FIFO or a socket.
            const std::string special = SpecialFileAt(f.out);
            if (!special.empty())
                found.push_back(f.out + ": cannot write over " + special + "; an output is a regular file");
            break;
        }
        case PathKind::Missing: break;
        }
    }
    AddProblems(found,
                std::to_string(found.size()) + " of " + std::to_string(frames.size()) +
                    " output files cannot be written",
                problems);
    for (const auto& entry : nameMax) {
        const std::string shown = entry.first.empty() ? "." : entry.first;
        switch (ProbePath(shown)) {
        case PathKind::Missing: problems.push_back(shown + ": output directory does not exist"); continue;
        case PathKind::File: problems.push_back(shown + ": output directory is a file"); continue;
        case PathKind::Directory: break;
        }
        TempOutput probe;
        std::string problem;
        if (!probe.Create(JoinPath(shown, ".vellumark-write-test"), problem))
            problems.push_back(shown + ": output directory is not writable (" + problem + ")");
    }
}

/// The whole of the `what` at `path`; one larger than `limit` bytes (a whole
/// number of MiB) is refused, never cut. False with a line in `problems`.
bool ReadInput(const std::string& path, size_t limit, const std::string& what, std::string& text,
               std::vector<std::string>& problems)
{
    std::vector<uint8_t> data;
    std::string problem;
    if (!ReadFileBytes(path, limit + 1, data, problem)) {
        problems.push_back(path + ": " + problem);
        return false;
    }
    if (data.size() > limit) {
        problems.push_back(path + ": too large: a " + what + " is at most " + std::to_string(limit >> 20) + " MiB");
        return false;
    }
    text.assign(data.begin(), data.end());
    return true;
}

}  // namespace

RenderPlan MakePlan(const NativeRenderRequest& r, std::vector<std::string>& problems,
                    const std::function<void()>& whileModuleLoads)
{
    CheckNumbers(r);
    RenderPlan plan;
    plan.frames = PlanFramePaths(r.in, r.out, r.framesGiven, r.frames, r.outFirst);
    plan.run = r.runGiven ? r.run : r.framesGiven ? r.frames : FrameList();
    plan.inPattern = r.in;
    if (r.runGiven) {
        for (const FramePaths& f : plan.frames)
            if (plan.run.IndexOf(f.number) < 0)
                throw BatchError("--frames: frame " + std::to_string(f.number) + " is not one of --run-frames " +
                                 plan.run.Text());
    }
    plan.encoding.format = FormatOfOutput(r.out);
    plan.encoding.compression = r.compression;
    plan.encoding.part = r.part;
    plan.encoding.samples = r.depthGiven ? r.depth : RowOf(plan.encoding.format).defaultSamples;
    std::string problem;
    if (!FormatTakes(plan.encoding.format, plan.encoding.samples, problem))
        throw BatchError("--depth " + std::string(SampleTypeName(plan.encoding.samples)) + ": " + problem + " (--out " +
                         Quoted(r.out) + ")");

    // The formats the image module reads and writes need it: it loads from
    // now on, beside the work up to the first probe or read that waits for
    // it. A sequence that the host reads and writes itself does not (an
    // OpenEXR one into OpenEXR of its own sample type, but for its attributes,
    // for per-frame text): the module loads only for an input that then needs it.
    const ModuleUse module = ModuleUseOfRun(plan.frames.empty() ? std::string() : plan.frames.front().in,
                                            plan.encoding.format, r.depthGiven ? &r.depth : nullptr, r.tokens);
    const bool outputNeedsModule = module.output;
    if (module.output || module.inputs) {
        StartLoadingImageModule();
        if (whileModuleLoads)
            whileModuleLoads();
    }

    std::set<std::string> inputKeys;
    std::set<FileId> inputIds;
    std::vector<InputHeader> headers;
    const size_t inputProblemsAt = problems.size();
    plan.maxPixels = CheckInputs(plan.frames, r.tokens, r.part, inputKeys, inputIds, headers, problems);
    std::string moduleProblem;
    if ((outputNeedsModule && !ImageModule(moduleProblem)) || ImageModuleFailed(moduleProblem))
        problems.insert(problems.begin() + std::ptrdiff_t(inputProblemsAt), moduleProblem);
    if (!headers.empty()) {
        const ImageHeader& first = headers.front().header;
        // A TIFF or OpenEXR sequence into its own format keeps its compression;
        // half or float plates keep their sample type where the output stores
        // it, 10- and 12-bit ones theirs into their own format.
        if (first.format == plan.encoding.format)
            plan.encoding.fileCompression = first.compression;
        const bool codes = first.samples == SampleType::Uint10 || first.samples == SampleType::Uint12;
        if (!r.depthGiven && (first.floatSamples || (codes && first.format == plan.encoding.format)) &&
            FormatTakes(plan.encoding.format, first.samples, problem))
            plan.encoding.samples = first.samples;
    }
    for (const InputHeader& h : headers)
        plan.maxKeptBytes = std::max(plan.maxKeptBytes, KeptBytes(h.header, plan.encoding));
    std::map<std::string, const ImageHeader*> headerOf;
    for (const InputHeader& h : headers)
        headerOf[h.path] = &h.header;
    for (const InputHeader& h : headers) {
        if (h.header.shownWidth == 0)
            continue;
        plan.shown.resize(plan.frames.size());
        for (size_t i = 0; i < plan.frames.size(); ++i) {
            const auto it = headerOf.find(plan.frames[i].in);
            if (it != headerOf.end())
                plan.shown[i] = RenderPlan::Shown{it->second->shownX, it->second->shownY, it->second->shownWidth,
                                                  it->second->shownHeight};
        }
        break;
    }
    // What the output leaves out of its inputs: each kind said once, of the
    // first input it holds for ("" from a kind: nothing left out).
    const ImageFormat output = plan.encoding.format;
    const std::function<std::string(const ImageHeader&)> leftOut[] = {
        [output](const ImageHeader& h) { return ChannelsNotWritten(h, output); },
        [output](const ImageHeader& h) { return PartsNotWritten(h, output); },
        [](const ImageHeader& h) { return ImagesNotWritten(h); },
        [output](const ImageHeader& h) { return TagsNotCarried(h, output); },
        [](const ImageHeader& h) {
            return h.notKept.empty() ? std::string()
                                     : h.notKept + " are not kept: written as scan lines of its full-resolution "
                                                   "level, without the texture attributes that held for them";
        },
    };
    for (const auto& kind : leftOut) {
        for (const InputHeader& h : headers) {
            const std::string dropped = kind(h.header);
            if (!dropped.empty()) {
                plan.warnings.push_back(h.path + ": " + dropped);
                break;
            }
        }
    }
    CheckOutputs(plan.frames, inputKeys, inputIds, problems);

    // What cannot be read is left out of the Hello: the frame server checks
    // the rest.
    fp::Hello& hello = plan.hello;
    if (!r.sceneFile.empty() && ReadInput(r.sceneFile, kMaxSceneBytes, "scene file", hello.sceneText, problems))
        hello.sceneName = r.sceneFile;
    for (const std::string& file : r.settingsFiles) {
        fp::Block block{file, std::string()};
        if (ReadInput(file, kMaxBlockFileBytes, "settings file", block.bytes, problems))
            hello.blocks.push_back(block);
    }
    hello.plugin = r.pluginPath;
    hello.codePage = r.codePage;
    hello.firstFrame = plan.frames.front().number;
    hello.lastFrame = plan.frames.back().number;
    hello.literal = r.literal;
    if (r.tokens) {
        hello.tokens = true;
        hello.run = MakeTokenRun(r, plan, problems);
        for (const FramePaths& f : plan.frames) {
            TokenFrame t;
            t.frame = f.number;
            t.index = plan.run.IndexOf(f.number);
            t.input = BaseName(f.in);
            t.output = BaseName(f.out);
            if (const auto it = headerOf.find(f.in); it != headerOf.end()) {
                t.width = it->second->width;
                t.height = it->second->height;
                t.meta = it->second->attributes;
            }
            plan.tokenFrames.push_back(std::move(t));
        }
    }
    if (r.skipExisting) {
        // An output under its final name was renamed there whole.
        std::vector<FramePaths> rendered;
        std::vector<TokenFrame> tokenFrames;
        for (size_t i = 0; i < plan.frames.size(); ++i) {
            const bool there = ProbePath(plan.frames[i].out) == PathKind::File;
            (there ? plan.skipped : rendered).push_back(std::move(plan.frames[i]));
            if (!there && r.tokens)
                tokenFrames.push_back(std::move(plan.tokenFrames[i]));
        }
        plan.frames = std::move(rendered);
        plan.tokenFrames = std::move(tokenFrames);
    }
    return plan;
}
