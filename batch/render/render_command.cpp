#include "batch/render/render_command.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <system_error>

#include "batch/common/batch_error.h"
#include "batch/common/frame_protocol.h"
#include "batch/common/message_text.h"
#include "batch/common/worker_pool.h"
#include "batch/render/frame_server_client.h"
#include "batch/render/posix_files.h"

namespace fp = frame_protocol;

std::atomic<int> gFramesWritten{0};

namespace {

constexpr int kExitInterrupted = 130;
/// Memory for the frames in flight, bytes; at least two frames are always allowed.
constexpr uint64_t kInFlightBudget = 1024ull * 1024 * 1024;
constexpr int kMaxReportedInputProblems = 5;
/// Slots start at multiples of this, the platform's mapping granularity.
constexpr uint64_t kSlotAlignment = 65536;
/// The frame server's start: Wine and the plug-in.
constexpr double kServerStartSeconds = 120.0;
constexpr size_t kMaxSceneBytes = 64u << 20;
constexpr size_t kMaxBlockFileBytes = 1u << 20;

/// The file of frame slots that this program and the frame server both map:
/// the same pages, so that no pixel is copied between them.
class SlotFile {
public:
    /// Makes `count` slots of `slotBytes` each in /dev/shm (or $TMPDIR, /tmp).
    /// Throws BatchError when the file or its memory cannot be had.
    SlotFile(int count, uint64_t slotBytes) : slotBytes_(slotBytes), bytes_(uint64_t(count) * slotBytes)
    {
        const char* tmp = std::getenv("TMPDIR");
        const std::string dir = ProbePath("/dev/shm") == PathKind::Directory && access("/dev/shm", W_OK) == 0
                                    ? std::string("/dev/shm")
                                    : std::string(tmp && *tmp ? tmp : "/tmp");
        for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
            path_ = dir + "/vellumark-frames-" + std::to_string(getpid()) + "-" + std::to_string(attempt) + "-" +
                    std::to_string(uint64_t(std::rand()));
            fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd_ < 0 && errno != EEXIST)
                break;
        }
        if (fd_ < 0)
            throw BatchError(dir + ": cannot make the file of frame slots (" + ErrorText(errno) + ")");
        // Reserved now, so that running out of memory is an error here and
        // not a fault on first touch.
        const int rc = posix_fallocate(fd_, 0, off_t(bytes_));
        if (rc != 0) {
            Release();
            throw BatchError(dir + ": no room for " + std::to_string(count) + " frames in flight (" +
                             std::to_string(bytes_ >> 20) + " MiB: " + ErrorText(rc) + "); lower --jobs");
        }
        void* base = mmap(nullptr, size_t(bytes_), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        if (base == MAP_FAILED) {
            const int code = errno;
            Release();
            throw BatchError("cannot map the frame slots (" + ErrorText(code) + ")");
        }
        base_ = static_cast<uint8_t*>(base);
    }
    ~SlotFile() { Release(); }

    const std::string& Path() const { return path_; }
    uint64_t Bytes() const { return bytes_; }
    uint64_t Offset(int slot) const { return uint64_t(slot) * slotBytes_; }
    Pixel64* Pixels(int slot) const { return reinterpret_cast<Pixel64*>(base_ + Offset(slot)); }
    size_t Capacity() const { return size_t(slotBytes_ / sizeof(Pixel64)); }
    /// Removes the name once the server holds the file open; the pages stay.
    void Unlink()
    {
        if (!path_.empty())
            unlink(path_.c_str());
        path_.clear();
    }

    SlotFile(const SlotFile&) = delete;
    SlotFile& operator=(const SlotFile&) = delete;

private:
    void Release()
    {
        if (base_)
            munmap(base_, size_t(bytes_));
        base_ = nullptr;
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
        Unlink();
    }

    uint64_t slotBytes_;
    uint64_t bytes_;
    std::string path_;
    int fd_ = -1;
    uint8_t* base_ = nullptr;
};

/// Slot numbers free for a frame to be decoded into.
class FreeSlots {
public:
    explicit FreeSlots(int count)
    {
        for (int i = count - 1; i >= 0; --i)
            free_.push_back(i);
    }
    int Acquire()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        available_.wait(lock, [this] { return !free_.empty(); });
        const int slot = free_.back();
        free_.pop_back();
        return slot;
    }
    bool TryAcquire(int& slot)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (free_.empty())
            return false;
        slot = free_.back();
        free_.pop_back();
        return true;
    }
    void Release(int slot)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            free_.push_back(slot);
        }
        available_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable available_;
    std::vector<int> free_;
};

struct Plan {
    std::vector<FramePaths> frames;
    OutputEncoding encoding;
    uint64_t maxPixels = 0;
    uint64_t maxKeptBytes = 0;  ///< the most a frame keeps beside its slot (see KeptBytes)
    fp::Hello hello;
};

void CheckNumbers(const NativeRenderRequest& r)
{
    if (r.compression < 0 || r.compression > 9)
        throw BatchError("--compression " + std::to_string(r.compression) + ": expected 0 to 9");
    if (r.jobs < 0 || r.jobs > 256)
        throw BatchError("--jobs " + std::to_string(r.jobs) + ": expected 1 to 256");
    if (!(r.frameTimeLimit > 0.0))
        throw BatchError("--frame-time-limit: expected a number of seconds above 0");
}

struct InputHeader {
    std::string path;
    ImageHeader header;
};

/// The largest input frame in pixels; `headers` gets each input's header, in order.
uint64_t CheckInputs(const std::vector<FramePaths>& frames, Console& console, std::set<std::string>& inputKeys,
                     std::set<FileId>& inputIds, std::vector<InputHeader>& headers)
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
        headers.push_back(InputHeader{f.in, header});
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

std::string ReadInput(const std::string& path, size_t limit)
{
    std::vector<uint8_t> data;
    std::string problem;
    if (!ReadFileBytes(path, limit, data, problem))
        throw BatchError(path + ": " + problem);
    return std::string(data.begin(), data.end());
}

Plan MakePlan(const NativeRenderRequest& r, Console& console)
{
    CheckNumbers(r);
    Plan plan;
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
    std::vector<InputHeader> headers;
    plan.maxPixels = CheckInputs(plan.frames, console, inputKeys, inputIds, headers);
    const ImageHeader& first = headers.front().header;
    // A TIFF or OpenEXR sequence into its own format keeps its compression;
    // half or float plates keep their sample type where the output stores it.
    if (first.format == plan.encoding.format)
        plan.encoding.fileCompression = first.compression;
    if (!r.depthGiven && first.floatSamples && FormatTakes(plan.encoding.format, first.samples, problem))
        plan.encoding.samples = first.samples;
    for (const InputHeader& h : headers)
        plan.maxKeptBytes = std::max(plan.maxKeptBytes, KeptBytes(h.header, plan.encoding));
    std::string dropped;  // of the first input whose extra channels the output cannot hold
    for (size_t i = 0; i < headers.size() && dropped.empty(); ++i) {
        dropped = ChannelsNotWritten(headers[i].header, plan.encoding.format);
        if (!dropped.empty())
            dropped = headers[i].path + ": " + dropped;
    }
    CheckOutputs(plan.frames, inputKeys, inputIds);

    fp::Hello& hello = plan.hello;
    if (!r.sceneFile.empty()) {
        hello.sceneName = r.sceneFile;
        hello.sceneText = ReadInput(r.sceneFile, kMaxSceneBytes);
    }
    for (const std::string& file : r.settingsFiles)
        hello.blocks.push_back(fp::Block{file, ReadInput(file, kMaxBlockFileBytes)});
    hello.plugin = r.pluginPath;
    hello.firstFrame = plan.frames.front().number;
    hello.lastFrame = plan.frames.back().number;
    if (!dropped.empty())
        console.Warning(dropped);
    return plan;
}

struct FrameState {
    int slot = -1;
    bool decoded = false;  ///< guarded by the pipeline's mutex
    bool readable = false;
    std::string problem;
    uint32_t width = 0;
    uint32_t height = 0;
};

/// The frames of a run through the pipeline: decoded into slots on the pool,
/// stamped one at a time in order by the frame server, encoded on the pool.
/// It owns the pool, the slots in flight and one finish step that every frame
/// ends in, whatever became of it.
class FramePipeline {
public:
    FramePipeline(const Plan& plan, SlotFile& slots, int window, FrameServer& server, Console& console,
                  int jobs, bool progress, double frameTimeLimit)
        : plan_(plan), slots_(slots), server_(server), console_(console), jobs_(jobs),
          frameTimeLimit_(frameTimeLimit), progress_(progress), state_(plan.frames.size()), extras_(size_t(window)),
          freeSlots_(window),
          meter_(console, int(plan.frames.size()), progress)
    {
    }

    /// Runs every frame; the exit status (see RunNativeRender).
    int Run();

private:
    std::string Label(size_t i) const { return "frame " + std::to_string(plan_.frames[i].number); }
    void Decode(size_t i);
    void Encode(size_t i);
    /// The one end of every frame: its slot given back, counted, shown.
    void Finish(size_t i, bool ok);
    /// Stamps frame i through the server; false when the run must stop
    /// (`stopped_` says why, or the run was interrupted).
    bool Stamp(size_t i, WorkerPool& pool);

    const Plan& plan_;
    SlotFile& slots_;
    FrameServer& server_;
    Console& console_;
    const int jobs_;
    const double frameTimeLimit_;
    const bool progress_;  ///< progress on stderr, and the closing summary line
    std::vector<FrameState> state_;
    std::vector<FrameExtras> extras_;  ///< by slot: what each frame's input keeps beside its pixels
    std::mutex mutex_;
    std::condition_variable decodedSignal_;
    FreeSlots freeSlots_;
    std::atomic<int> written_{0};
    std::atomic<int> failed_{0};
    ProgressMeter meter_;
    std::string stopped_;  ///< why the run stopped before its last frame
    bool interrupted_ = false;
};

void FramePipeline::Finish(size_t i, bool ok)
{
    freeSlots_.Release(state_[i].slot);
    if (ok) {
        ++written_;
        ++gFramesWritten;
    } else {
        ++failed_;
    }
    meter_.FrameDone();
}

void FramePipeline::Decode(size_t i)
{
    FrameState& f = state_[i];
    std::string problem;
    uint32_t w = 0, h = 0;
    bool ok = false;
    try {
        ok = ReadImage(plan_.frames[i].in, plan_.encoding, slots_.Pixels(f.slot), slots_.Capacity(),
                       extras_[size_t(f.slot)], w, h, problem);
    } catch (const std::bad_alloc&) {
        problem = "out of memory while reading the frame";
    } catch (const std::exception& e) {
        problem = std::string("cannot read the frame (") + e.what() + ")";
    } catch (...) {
        problem = "cannot read the frame";
    }
    std::lock_guard<std::mutex> lock(mutex_);
    f.problem = problem;
    f.readable = ok;
    f.width = w;
    f.height = h;
    f.decoded = true;
    decodedSignal_.notify_all();
}

void FramePipeline::Encode(size_t i)
{
    const FrameState& f = state_[i];
    const std::string& out = plan_.frames[i].out;
    std::string problem;
    bool ok = false;
    try {
        TempOutput temp;
        ok = temp.Create(out, problem) &&
             WriteImage(temp.Path(), slots_.Pixels(f.slot), f.width, f.height, plan_.encoding,
                        extras_[size_t(f.slot)], problem) &&
             !gInterrupted && temp.Commit(problem);
    } catch (const std::bad_alloc&) {
        problem = "out of memory while writing the frame";
    } catch (const std::exception& e) {
        problem = std::string("cannot write (") + e.what() + ")";
    } catch (...) {
        problem = "cannot write";
    }
    if (!ok && !gInterrupted)
        console_.Error(Label(i) + ": " + out + ": " + problem);
    Finish(i, ok);
}

bool FramePipeline::Stamp(size_t i, WorkerPool& pool)
{
    const FrameState& f = state_[i];
    const fp::Frame frame{plan_.frames[i].number, f.width, f.height, slots_.Offset(f.slot)};
    bool ok = false;
    std::vector<std::string> lines;
    std::string why;
    const FrameServer::Outcome outcome = server_.RunFrame(frame, frameTimeLimit_, ok, lines, why);
    for (const std::string& line : lines)
        console_.Error(line);
    if (outcome == FrameServer::Outcome::Answered) {
        if (ok)
            pool.Submit([this, i] { Encode(i); }, true);
        else
            Finish(i, false);
        return true;
    }
    Finish(i, false);
    if (outcome == FrameServer::Outcome::Interrupted) {
        interrupted_ = true;
    } else {
        char limit[32];
        std::snprintf(limit, sizeof limit, "%g", frameTimeLimit_);
        stopped_ = outcome == FrameServer::Outcome::TimedOut
                       ? Label(i) + ": the filters took more than " + limit +
                             " s over the frame (--frame-time-limit); the frame server was stopped"
                       : Label(i) + ": the frame server ended while stamping the frame (" + why + ")";
    }
    return false;
}

int FramePipeline::Run()
{
    const size_t total = state_.size();
    size_t submitted = 0;
    {
        std::unique_ptr<WorkerPool> pool;
        try {
            pool = std::make_unique<WorkerPool>(jobs_);
        } catch (const std::system_error& e) {
            throw BatchError("cannot start " + std::to_string(jobs_) + " worker threads (" + e.what() + ")");
        }
        auto submitDecode = [&](int slot) {
            const size_t j = submitted++;
            state_[j].slot = slot;
            pool->Submit([this, j] { Decode(j); });
        };
        for (size_t i = 0; i < total; ++i) {
            while (submitted <= i)
                submitDecode(freeSlots_.Acquire());
            int slot = -1;
            while (submitted < total && freeSlots_.TryAcquire(slot))
                submitDecode(slot);
            {
                std::unique_lock<std::mutex> lock(mutex_);
                decodedSignal_.wait(lock, [&] { return state_[i].decoded; });
            }
            if (gInterrupted) {
                interrupted_ = true;
                break;
            }
            if (!state_[i].readable) {
                console_.Error(Label(i) + ": " + plan_.frames[i].in + ": " + state_[i].problem);
                Finish(i, false);
                continue;
            }
            if (!Stamp(i, *pool))
                break;
        }
        // Frames decoded ahead of a stop are dropped with their slots.
        pool->WaitIdle();
    }
    if (interrupted_ || gInterrupted) {
        RemoveAllTempOutputs();
        meter_.Finish();
        console_.Error("interrupted; " + std::to_string(written_) + " frames written");
        return kExitInterrupted;
    }
    const double seconds = meter_.Finish();
    if (!stopped_.empty()) {
        console_.Error(stopped_);
        console_.Error("the run stopped: " + std::to_string(written_) + " of " + std::to_string(total) +
                       " frames written");
        return kExitFramesFailed;
    }
    if (failed_ > 0) {
        console_.Error(std::to_string(failed_) + " of " + std::to_string(total) +
                       " frames failed and were not written; " + std::to_string(written_) + " written");
        return kExitFramesFailed;
    }
    if (progress_) {
        char line[160];
        std::snprintf(line, sizeof line, "%d frames written in %.1f s (%.1f fps)", written_.load(), seconds,
                      seconds > 0 ? written_ / seconds : 0.0);
        console_.ErrorLine(line);
    }
    return kExitOk;
}

}  // namespace

int RunNativeRender(const NativeRenderRequest& request, Console& console)
{
    const Plan plan = MakePlan(request, console);
    const int jobs = request.jobs > 0 ? request.jobs : MachineCores();
    const uint64_t frameBytes = std::max<uint64_t>(plan.maxPixels, 1) * sizeof(Pixel64);
    const uint64_t slotBytes = (frameBytes + kSlotAlignment - 1) / kSlotAlignment * kSlotAlignment;
    const int window = int(std::max<uint64_t>(
        2, std::min<uint64_t>({uint64_t(jobs) * 2 + 1, kInFlightBudget / (slotBytes + plan.maxKeptBytes),
                               plan.frames.size()})));

    SlotFile slots(window, slotBytes);
    fp::Hello hello = plan.hello;
    hello.slotFile = slots.Path();
    hello.slotFileBytes = slots.Bytes();
    FrameServer server;
    std::vector<std::string> warnings;
    server.Start(ServerCommandFromEnvironment(), hello, kServerStartSeconds, warnings);
    slots.Unlink();
    for (const std::string& w : warnings)
        console.Warning(w);

    const bool progress = request.progress == ProgressMode::On ||
                          (request.progress == ProgressMode::Auto && console.Interactive());
    FramePipeline pipeline(plan, slots, window, server, console, jobs, progress, request.frameTimeLimit);
    return pipeline.Run();
}
