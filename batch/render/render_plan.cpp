#include "batch/render/render_plan.h"

#include <algorithm>
#include <set>

#include "batch/common/batch_error.h"
#include "batch/common/message_text.h"
#include "batch/common/scene_description.h"
#include "batch/render/posix_files.h"

namespace fp = frame_protocol;

namespace {

/// Of many inputs or outputs that cannot be used, the most named one by one.
constexpr int kMaxReportedProblems = 5;
/// The largest settings file a run reads, bytes (a scene file's is
/// kMaxSceneBytes). The frame server is sent them whole, with the scene, in
/// one message of at most frame_protocol::kMaxPayload.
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

/// Appends `found` to `problems`: all of them when there are few, else the
/// first few, how many more, and `summary` ("3 of 40 input files ...").
void AddProblems(const std::vector<std::string>& found, const std::string& summary,
                 std::vector<std::string>& problems)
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

/// The largest input frame in pixels; `first` gets the first input's header.
uint64_t CheckInputs(const std::vector<FramePaths>& frames, std::set<std::string>& inputKeys,
                     std::set<FileId>& inputIds, ImageHeader& first, std::vector<std::string>& problems)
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
        if (!ProbeImage(f.in, header, problem)) {
            found.push_back(f.in + ": " + problem);
            continue;
        }
        if (seen.size() == 1)
            first = header;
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

void CheckOutputs(const std::vector<FramePaths>& frames, const std::set<std::string>& inputKeys,
                  const std::set<FileId>& inputIds, std::vector<std::string>& problems)
{
    std::vector<std::string> found;
    std::set<std::string> directories;
    for (const FramePaths& f : frames) {
        directories.insert(ParentDirectory(f.out));
        if (inputKeys.count(PathKey(f.out))) {
            found.push_back(f.out + ": the output is an input; choose another --out");
            continue;
        }
        switch (ProbePath(f.out)) {
        case PathKind::Directory:
            found.push_back(f.out + ": cannot write: is a directory");
            break;
        case PathKind::File: {
            FileId id;
            if (IdentityOf(f.out, id) && inputIds.count(id))
                found.push_back(f.out + ": the output is an input (the same file); choose another --out");
            break;
        }
        case PathKind::Missing:
            break;
        }
    }
    AddProblems(found,
                std::to_string(found.size()) + " of " + std::to_string(frames.size()) +
                    " output files cannot be written",
                problems);
    for (const std::string& dir : directories) {
        const std::string shown = dir.empty() ? "." : dir;
        switch (ProbePath(shown)) {
        case PathKind::Missing:
            problems.push_back(shown + ": output directory does not exist");
            continue;
        case PathKind::File:
            problems.push_back(shown + ": output directory is a file");
            continue;
        case PathKind::Directory:
            break;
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

RenderPlan MakePlan(const NativeRenderRequest& r, std::vector<std::string>& problems)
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
    plan.maxPixels = CheckInputs(plan.frames, inputKeys, inputIds, first, problems);
    // A TIFF or OpenEXR sequence into its own format keeps its compression.
    if (first.format == plan.encoding.format)
        plan.encoding.fileCompression = first.compression;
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
    hello.firstFrame = plan.frames.front().number;
    hello.lastFrame = plan.frames.back().number;
    return plan;
}
