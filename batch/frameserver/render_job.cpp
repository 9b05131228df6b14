/*
 * Renders a batch in two stages: everything that can be refused is checked first, then the frames
 * go through a bounded pipeline. The checks go from numbers to input headers, output places,
 * scene, settings and filter modules, and they throw before a frame is decoded. In the pipeline
 * each FrameWork passes from a decoding worker to the calling thread for the filters and then to
 * an encoding worker. A permit taken before the decode and given back when the frame ends limits
 * how many frames hold memory at once. The mutex and its condition variable hand over decoded
 * frames, and atomic counters gather the totals.
 */
#include "batch/frameserver/render_job.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <system_error>

#include "batch/common/batch_error.h"
#include "batch/frameserver/files.h"
#include "batch/frameserver/filter_queue.h"
#include "batch/frameserver/plugin_host.h"
#include "batch/frameserver/png_codec.h"
#include "batch/frameserver/scene_file.h"
#include "batch/frameserver/settings_block.h"
#include "batch/frameserver/text.h"
#include "batch/common/worker_pool.h"

namespace {

/// Memory for the frames in flight, bytes; at least two frames are always allowed.
constexpr uint64_t kInFlightBudget = 1024ull * 1024 * 1024;
// Further problems are only counted: with 8 bad inputs, five are named and a last line says "...
// and 3 more".
constexpr int kMaxReportedInputProblems = 5;

// One frame's way through the run. The paths and number are set before the workers start, and the
// vector holding these entries must not be resized after that, since jobs reach their entry by
// index while others are in use.
struct FrameWork {
    int number = 0;
    std::string in;
    std::string out;
    bool decoded = false;  ///< guarded by the run's mutex
    std::string problem;   ///< why it could not be decoded
    // Null until the decode succeeds, and still null after it fails, which is how the calling
    // thread tells the two apart.
    std::unique_ptr<MemoryStorage> storage;
};

// Throws at the first output that cannot be used. Both sets must already be filled by CheckInputs.
// The path comparison catches an output spelled as an input, and the identity comparison catches
// the same file reached by a different path.
void CheckOutputs(const std::vector<FrameWork>& work, const std::set<std::wstring>& inputKeys,
                  const std::set<FileIdentity>& inputIds)
{
    std::set<std::string> directories;
    for (const FrameWork& f : work) {
        if (inputKeys.count(PathKey(f.out)))
            throw BatchError(f.out + ": the output is an input; choose another --out");
        switch (ProbePath(f.out)) {
        case PathKind::Directory:
            throw BatchError(f.out + ": cannot write: is a directory");
        case PathKind::File: {
            FileIdentity id;
            if (IdentityOf(f.out, id) && inputIds.count(id))
                throw BatchError(f.out + ": the output is an input (the same file); choose another --out");
            break;
        }
        case PathKind::Missing:
            break;
        }
        // Collected in a set so that a directory shared by a thousand frames is probed once.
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
        // A file made and removed at once tells whether outputs can be written there.
        const std::wstring probe = NativePath(JoinPath(shown, ".vellumark-write-test-" +
                                                                  std::to_string(GetCurrentProcessId())));
        // The process id in the name keeps two runs that write to one directory from using the
        // same probe file.
        HANDLE h = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (h == INVALID_HANDLE_VALUE)
            throw BatchError(shown + ": output directory is not writable (" +
                             SystemErrorText(GetLastError()) + ")");
        // Closing the only handle is what deletes the probe, because of FILE_FLAG_DELETE_ON_CLOSE.
        CloseHandle(h);
    }
}

// Reads only the head of each input and gathers the problems instead of stopping at the first one.
// Returns the largest pixel count found, from which RunRender works out how many frames may be in
// flight, and fills the two sets CheckOutputs compares against.
uint64_t CheckInputs(const std::vector<FrameWork>& work, Console& console,
                     std::set<std::wstring>& inputKeys, std::set<FileIdentity>& inputIds)
{
    uint64_t maxPixels = 0;
    std::vector<std::string> problems;
    std::set<std::string> seen;
    for (const FrameWork& f : work) {
        // Several frames may name the same input; it is checked and counted once, so the total in
        // the message below is of distinct files.
        if (!seen.insert(f.in).second)
            continue;
        inputKeys.insert(PathKey(f.in));
        std::vector<uint8_t> head;
        std::string problem;
        PngHeader header;
        if (!ReadFileHead(f.in, 64, head, problem) || !ProbePng(head.data(), head.size(), header, problem)) {
            problems.push_back(f.in + ": " + problem);
            continue;
        }
        FileIdentity id;
        if (IdentityOf(f.in, id))
            inputIds.insert(id);
        maxPixels = std::max<uint64_t>(maxPixels, uint64_t(header.width) * header.height);
    }
    // A single problem becomes the exception's own text; from two on they are printed and the
    // exception carries the count.
    if (problems.size() == 1)
        throw BatchError(problems[0]);
    if (!problems.empty()) {
        for (size_t i = 0; i < problems.size() && i < size_t(kMaxReportedInputProblems); ++i)
            console.Error(problems[i]);
        if (problems.size() > size_t(kMaxReportedInputProblems))
            console.Error("... and " + std::to_string(problems.size() - kMaxReportedInputProblems) +
                          " more");
        throw BatchError(std::to_string(problems.size()) + " of " + std::to_string(seen.size()) +
                         " input files cannot be used; nothing was written");
    }
    return maxPixels;
}

// The order of the planned paths is kept, and it is the order in which the filters later see the
// frames.
std::vector<FrameWork> PlanFrames(const RenderRequest& r)
{
    const std::vector<FramePaths> paths = PlanFramePaths(r.in, r.out, r.framesGiven, r.frames);
    std::vector<FrameWork> work(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        work[i].number = paths[i].number;
        work[i].in = paths[i].in;
        work[i].out = paths[i].out;
    }
    return work;
}

// A jobs value of 0 passes, because RunRender replaces it with the number of cores.
void CheckRequestNumbers(const RenderRequest& r)
{
    if (r.depth != 8 && r.depth != 16)
        throw BatchError("--depth " + std::to_string(r.depth) + ": expected 8 or 16");
    if (r.compression < 0 || r.compression > 9)
        throw BatchError("--compression " + std::to_string(r.compression) + ": expected 0 to 9");
    if (r.jobs < 0 || r.jobs > 256)
        throw BatchError("--jobs " + std::to_string(r.jobs) + ": expected 1 to 256");
}

}  // namespace

RenderOutcome RunRender(const RenderRequest& request, Console& console)
{
    CheckRequestNumbers(request);
    std::vector<FrameWork> work = PlanFrames(request);
    std::set<std::wstring> inputKeys;
    std::set<FileIdentity> inputIds;
    const uint64_t maxPixels = CheckInputs(work, console, inputKeys, inputIds);
    CheckOutputs(work, inputKeys, inputIds);

    std::unique_ptr<SceneFile> scene;
    if (!request.sceneFile.empty())
        scene = std::make_unique<SceneFile>(LoadScene(request.sceneFile));
    // The first and last entries stand for the whole range, which relies on at least one planned
    // frame.
    if (scene)
        CheckFrameTimes(*scene, work.front().number, work.back().number, request.sceneFile);

    std::vector<SourcedBlock> blocks;
    for (const std::string& file : request.settingsFiles)
        blocks.emplace_back(ReadSettingsFile(file), file);

    std::vector<std::string> warnings;
    // The queue receives a bare pointer to the scene, so the scene is declared earlier and is
    // destroyed after the queue.
    FilterQueue queue(request.pluginPath, blocks, scene.get(), request.sceneFile, warnings);
    for (const std::string& w : warnings)
        console.Warning(w);

    const int jobs = request.jobs > 0 ? request.jobs : MachineCores();
    // Counts two copies of the largest frame. The lower bound of one pixel keeps the division
    // below from dividing by zero.
    const uint64_t frameBytes = std::max<uint64_t>(maxPixels, 1) * sizeof(BMM_Color_64) * 2;
    // Two frames per worker and one for the filters, cut down to the memory budget but not below
    // two. With 8 jobs, 1920 x 1080 frames take 33177600 bytes each, so the budget allows 32 and
    // the window is 17. At 40 million pixels the budget allows 1, which is raised to 2.
    const int window_ = int(std::max<uint64_t>(2, std::min<uint64_t>(uint64_t(jobs) * 2 + 1,
                                                                      kInFlightBudget / frameBytes)));
    const bool showProgress = request.progress == ProgressMode::On ||
                              (request.progress == ProgressMode::Auto && console.Interactive());
    const PngEncoding encoding{request.depth, request.compression};

    RenderOutcome outcome;
    std::atomic<int> written{0};
    std::atomic<int> failed{0};
    std::mutex mutex;
    std::condition_variable decodedSignal;
    Permits permits(window_);
    ProgressMeter meter(console, int(work.size()), showProgress);
    const auto frameLabel = [](const FrameWork& f) { return "frame " + std::to_string(f.number); };

    // Runs on a worker. It must set `decoded` whatever happens, since the calling thread waits for
    // it without a time limit; that is why every exception is turned into a problem text.
    auto decode = [&](size_t i) {
        FrameWork& f = work[i];
        std::vector<uint8_t> bytes;
        std::string problem;
        std::unique_ptr<MemoryStorage> storage;
        bool ok = false;
        try {
            ok = ReadWholeFile(f.in, bytes, problem) &&
                 DecodePng(bytes.data(), bytes.size(),
                           [&storage](int w, int h) {
                               storage = std::make_unique<MemoryStorage>(w, h);
                               return storage->HasPixels() ? storage->Pixels() : nullptr;
                           },
                           problem);
        } catch (const std::bad_alloc&) {
            problem = "out of memory while reading the frame";
        } catch (...) {
            problem = "cannot read the frame";
        }
        std::lock_guard<std::mutex> lock(mutex);
        f.problem = problem;
        // A decode that fails halfway leaves its partly filled pixels in the local pointer, so
        // they are dropped and the frame's storage stays null.
        if (ok)
            f.storage = std::move(storage);
        f.decoded = true;
        decodedSignal.notify_all();
    };
    // Ends a frame that failed at any stage, on the calling thread or on a worker. Pixels are
    // freed before the permit is released, so a new frame is not let in while this one still holds
    // memory. A frame must end once only, here or at the end of encode, or the permit count
    // drifts.
    auto finishFailed = [&](FrameWork& f) {
        f.storage.reset();
        permits.Release();
        ++failed;
        meter.FrameDone();
    };
    // Runs on a worker once the filters are done with the frame. No lock is needed, as no other
    // thread uses the entry by then.
    auto encode = [&](size_t i) {
        FrameWork& f = work[i];
        std::vector<uint8_t> png;
        std::string problem;
        bool ok = false;
        try {
            ok = EncodePng(f.storage->Pixels(), f.storage->Width(), f.storage->Height(), encoding, png,
                           problem) &&
                 WriteFileAtomically(f.out, png.data(), png.size(), problem);
        } catch (const std::bad_alloc&) {
            problem = "out of memory while writing the frame";
        } catch (...) {
            problem = "cannot write the frame";
        }
        if (!ok) {
            console.Error(frameLabel(f) + ": " + f.out + ": " + problem);
            finishFailed(f);
            return;
        }
        f.storage.reset();
        permits.Release();
        ++written;
        meter.FrameDone();
    };

    {
        // Declared after everything the jobs capture, so that the pool is destroyed before those
        // objects if the filters throw.
        std::unique_ptr<WorkerPool> started;
        try {
            started = std::make_unique<WorkerPool>(jobs);
        } catch (const std::system_error& e) {
            throw BatchError("cannot start " + std::to_string(jobs) + " worker threads (" + e.what() + ")");
        }
        WorkerPool& pool = *started;
        size_t submitted = 0;
        // The caller must hold a permit for the frame. The index is copied into the job because
        // `submitted` moves on.
        auto submitDecode = [&] {
            const size_t j = submitted++;
            pool.Submit([&decode, j] { decode(j); });
        };
        for (size_t i = 0; i < work.size(); ++i) {
            // Makes sure frame i is on its way before waiting for it. When this blocks, the
            // earlier frames have all left the calling thread, so the permits are held by encodes
            // that release them without its help.
            while (submitted <= i) {
                permits.Acquire();
                submitDecode();
            }
            // Reads ahead without blocking: with a window of 17, frames 0 to 16 are submitted
            // while i is 0.
            while (submitted < work.size() && permits.TryAcquire())
                submitDecode();
            {
                std::unique_lock<std::mutex> lock(mutex);
                // Waits for this very frame even if later ones are ready, as the filters need them
                // in order. The predicate also covers a decode that finished before the wait
                // began.
                decodedSignal.wait(lock, [&] { return work[i].decoded; });
            }
            FrameWork& f = work[i];
            // The entry can be read without the lock from here on: `decoded` was seen true under
            // the mutex, and decode leaves the entry alone afterwards.
            if (!f.storage) {
                console.Error(frameLabel(f) + ": " + f.in + ": " + f.problem);
                finishFailed(f);
                continue;
            }
            std::vector<std::string> problems;
            const bool ok = queue.Run(f.number, f.storage->Pixels(), f.storage->Width(),
                                      f.storage->Height(), problems);
            // Lines from the filters are printed even when the frame succeeded.
            for (const std::string& line : problems)
                console.Error(line);
            if (!ok) {
                finishFailed(f);
                continue;
            }
            // Hands the frame over to the worker; the calling thread must not touch the entry
            // after this.
            pool.Submit([&encode, i] { encode(i); }, true);
        }
        // The totals below are final only when the last encodes have ended.
        pool.WaitIdle();
    }

    outcome.seconds = meter.Finish();
    outcome.written = written;
    outcome.failed = failed;
    outcome.status = outcome.failed > 0 ? kExitFramesFailed : kExitOk;
    if (outcome.failed > 0) {
        console.Error(std::to_string(outcome.failed) + " of " + std::to_string(work.size()) +
                      " frames failed and were not written; " + std::to_string(outcome.written) +
                      " written");
    } else if (showProgress) {
        char line[160];
        // The test for zero seconds avoids a division by zero. For example, 240 frames in 12
        // seconds show as 20.0 fps.
        std::snprintf(line, sizeof line, "%d frames written in %.1f s (%.1f fps)", outcome.written,
                      outcome.seconds, outcome.seconds > 0 ? outcome.written / outcome.seconds : 0.0);
        console.ErrorLine(line);
    }
    return outcome;
}
