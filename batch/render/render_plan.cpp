#include "batch/render/render_plan.h"

#include <algorithm>
#include <set>

#include "batch/common/batch_error.h"
#include "batch/common/message_text.h"
#include "batch/render/posix_files.h"

namespace fp = frame_protocol;

namespace {

constexpr int kMaxReportedInputProblems = 5;
/// The largest scene and settings files a run reads, bytes. The frame server
/// is sent them whole in one message of at most frame_protocol::kMaxPayload.
constexpr size_t kMaxSceneBytes = 32u << 20;
constexpr size_t kMaxBlockFileBytes = 1u << 20;

void CheckNumbers(const NativeRenderRequest& r)
{
    if (r.compression < 0 || r.compression > 9)
        throw BatchError("--compression " + std::to_string(r.compression) + ": expected 0 to 9");
    if (r.jobs < 0 || r.jobs > 256)
        throw BatchError("--jobs " + std::to_string(r.jobs) + ": expected 1 to 256");
    if (!(r.frameTimeLimit > 0.0))
        throw BatchError("--frame-time-limit: expected a number of seconds above 0");
}

/// The largest input frame in pixels; `first` gets the first input's header.
uint64_t CheckInputs(const std::vector<FramePaths>& frames, Console& console, std::set<std::string>& inputKeys,
                     std::set<FileId>& inputIds, ImageHeader& first)
{
    uint64_t maxPixels = 0;
    std::vector<std::string> problems;
    std::set<std::string> seen;
    for (const FramePaths& f : frames) {
        if (!seen.insert(f.in).second)
            continue;
        inputKeys.insert(PathKey(f.in));
        ImageHeader header;
        std::string problem;
        if (!ProbeImage(f.in, header, problem)) {
            problems.push_back(f.in + ": " + problem);
            continue;
        }
        if (seen.size() == 1)
            first = header;
        FileId id;
        if (IdentityOf(f.in, id))
            inputIds.insert(id);
        maxPixels = std::max<uint64_t>(maxPixels, uint64_t(header.width) * header.height);
    }
    if (problems.size() == 1)
        throw BatchError(problems[0]);
    if (!problems.empty()) {
        for (size_t i = 0; i < problems.size() && i < size_t(kMaxReportedInputProblems); ++i)
            console.Error(problems[i]);
        if (problems.size() > size_t(kMaxReportedInputProblems))
            console.Error("... and " + std::to_string(problems.size() - kMaxReportedInputProblems) + " more");
        throw BatchError(std::to_string(problems.size()) + " of " + std::to_string(seen.size()) +
                         " input files cannot be used; nothing was written");
    }
    return maxPixels;
}

void CheckOutputs(const std::vector<FramePaths>& frames, const std::set<std::string>& inputKeys,
                  const std::set<FileId>& inputIds)
{
    std::set<std::string> directories;
    for (const FramePaths& f : frames) {
        if (inputKeys.count(PathKey(f.out)))
            throw BatchError(f.out + ": the output is an input; choose another --out");
        switch (ProbePath(f.out)) {
        case PathKind::Directory:
            throw BatchError(f.out + ": cannot write: is a directory");
        case PathKind::File: {
            FileId id;
            if (IdentityOf(f.out, id) && inputIds.count(id))
                throw BatchError(f.out + ": the output is an input (the same file); choose another --out");
            break;
        }
        case PathKind::Missing:
            break;
        }
        directories.insert(ParentDirectory(f.out));
    }
    for (const std::string& dir : directories) {
        const std::string shown = dir.empty() ? "." : dir;
        switch (ProbePath(shown)) {
        case PathKind::Missing:
            throw BatchError(shown + ": output directory does not exist");
        case PathKind::File:
            throw BatchError(shown + ": output directory is a file");
        case PathKind::Directory:
            break;
        }
        TempOutput probe;
        std::string problem;
        if (!probe.Create(JoinPath(shown, ".vellumark-write-test"), problem))
            throw BatchError(shown + ": output directory is not writable (" + problem + ")");
    }
}

/// The whole of the `what` at `path`; one larger than `limit` bytes (a whole
/// number of MiB) is refused, never cut.
std::string ReadInput(const std::string& path, size_t limit, const std::string& what)
{
    std::vector<uint8_t> data;
    std::string problem;
    if (!ReadFileBytes(path, limit + 1, data, problem))
        throw BatchError(path + ": " + problem);
    if (data.size() > limit)
        throw BatchError(path + ": too large: a " + what + " is at most " + std::to_string(limit >> 20) + " MiB");
    return std::string(data.begin(), data.end());
}

}  // namespace

RenderPlan MakePlan(const NativeRenderRequest& r, Console& console)
{
    CheckNumbers(r);
    RenderPlan plan;
    plan.frames = PlanFramePaths(r.in, r.out, r.framesGiven, r.frames);
    plan.encoding.format = FormatOfOutput(r.out);
    plan.encoding.compression = r.compression;
    if (r.depthGiven)
        plan.encoding.samples = r.depth;
    else if (plan.encoding.format == ImageFormat::OpenExr)
        plan.encoding.samples = SampleType::Half;
    else if (plan.encoding.format == ImageFormat::Jpeg)
        plan.encoding.samples = SampleType::Uint8;
    std::string problem;
    if (!FormatTakes(plan.encoding.format, plan.encoding.samples, problem))
        throw BatchError("--depth " + std::string(SampleTypeName(plan.encoding.samples)) + ": " + problem +
                         " (--out " + Quoted(r.out) + ")");

    std::set<std::string> inputKeys;
    std::set<FileId> inputIds;
    ImageHeader first;
    plan.maxPixels = CheckInputs(plan.frames, console, inputKeys, inputIds, first);
    // A TIFF or OpenEXR sequence into its own format keeps its compression.
    if (first.format == plan.encoding.format)
        plan.encoding.fileCompression = first.compression;
    CheckOutputs(plan.frames, inputKeys, inputIds);

    fp::Hello& hello = plan.hello;
    if (!r.sceneFile.empty()) {
        hello.sceneName = r.sceneFile;
        hello.sceneText = ReadInput(r.sceneFile, kMaxSceneBytes, "scene file");
    }
    for (const std::string& file : r.settingsFiles)
        hello.blocks.push_back(fp::Block{file, ReadInput(file, kMaxBlockFileBytes, "settings file")});
    hello.plugin = r.pluginPath;
    hello.firstFrame = plan.frames.front().number;
    hello.lastFrame = plan.frames.back().number;
    return plan;
}
