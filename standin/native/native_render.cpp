#include "standin/native/native_render.h"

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

#include "standin/batch/batch_error.h"
#include "standin/batch/frame_protocol.h"
#include "standin/batch/message_text.h"
#include "standin/batch/worker_pool.h"
#include "standin/native/frame_server_client.h"
#include "standin/native/posix_files.h"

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

uint64_t CheckInputs(const std::vector<FramePaths>& frames, Console& console, std::set<std::string>& inputKeys,
                     std::set<FileId>& inputIds)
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
    plan.maxPixels = CheckInputs(plan.frames, console, inputKeys, inputIds);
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
    return plan;
}

struct FrameState {
    int slot = -1;
    bool decoded = false;  ///< guarded by the run's mutex
    bool readable = false;
    std::string problem;
    uint32_t width = 0;
    uint32_t height = 0;
};

}  // namespace

int RunNativeRender(const NativeRenderRequest& request, Console& console)
{
    const Plan plan = MakePlan(request, console);
    const int jobs = request.jobs > 0 ? request.jobs : MachineCores();
    const uint64_t frameBytes = std::max<uint64_t>(plan.maxPixels, 1) * sizeof(Pixel64);
    const uint64_t slotBytes = (frameBytes + kSlotAlignment - 1) / kSlotAlignment * kSlotAlignment;
    const int window = int(std::max<uint64_t>(
        2, std::min<uint64_t>({uint64_t(jobs) * 2 + 1, kInFlightBudget / slotBytes, plan.frames.size()})));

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

    const bool showProgress = request.progress == ProgressMode::On ||
                              (request.progress == ProgressMode::Auto && console.Interactive());
    const size_t total = plan.frames.size();
    std::vector<FrameState> state(total);
    std::mutex mutex;
    std::condition_variable decodedSignal;
    FreeSlots freeSlots(window);
    std::atomic<int> written{0};
    std::atomic<int> failed{0};
    ProgressMeter meter(console, int(total), showProgress);
    const auto frameLabel = [&plan](size_t i) { return "frame " + std::to_string(plan.frames[i].number); };

    // The one end of every frame: its slot given back, counted, shown.
    auto finish = [&](size_t i, bool ok) {
        freeSlots.Release(state[i].slot);
        if (ok) {
            ++written;
            ++gFramesWritten;
        } else {
            ++failed;
        }
        meter.FrameDone();
    };
    auto decode = [&](size_t i) {
        FrameState& f = state[i];
        std::string problem;
        uint32_t w = 0, h = 0;
        bool ok = false;
        try {
            ok = ReadImage(plan.frames[i].in, slots.Pixels(f.slot), slots.Capacity(), w, h, problem);
        } catch (const std::bad_alloc&) {
            problem = "out of memory while reading the frame";
        } catch (const std::exception& e) {
            problem = std::string("cannot read the frame (") + e.what() + ")";
        } catch (...) {
            problem = "cannot read the frame";
        }
        std::lock_guard<std::mutex> lock(mutex);
        f.problem = problem;
        f.readable = ok;
        f.width = w;
        f.height = h;
        f.decoded = true;
        decodedSignal.notify_all();
    };
    auto encode = [&](size_t i) {
        const FrameState& f = state[i];
        const std::string& out = plan.frames[i].out;
        std::string problem;
        bool ok = false;
        try {
            TempOutput temp;
            ok = temp.Create(out, problem) &&
                 WriteImage(temp.Path(), slots.Pixels(f.slot), f.width, f.height, plan.encoding, problem) &&
                 !gInterrupted && temp.Commit(problem);
        } catch (const std::bad_alloc&) {
            problem = "out of memory while writing the frame";
        } catch (const std::exception& e) {
            problem = std::string("cannot write (") + e.what() + ")";
        } catch (...) {
            problem = "cannot write";
        }
        if (!ok && !gInterrupted)
            console.Error(frameLabel(i) + ": " + out + ": " + problem);
        finish(i, ok);
    };

    std::string stopped;  ///< why the run stopped before its last frame
    bool interrupted = false;
    size_t submitted = 0;
    {
        std::unique_ptr<WorkerPool> pool;
        try {
            pool = std::make_unique<WorkerPool>(jobs);
        } catch (const std::system_error& e) {
            throw BatchError("cannot start " + std::to_string(jobs) + " worker threads (" + e.what() + ")");
        }
        auto submitDecode = [&](int slot) {
            const size_t j = submitted++;
            state[j].slot = slot;
            pool->Submit([&decode, j] { decode(j); });
        };
        for (size_t i = 0; i < total; ++i) {
            while (submitted <= i)
                submitDecode(freeSlots.Acquire());
            int slot = -1;
            while (submitted < total && freeSlots.TryAcquire(slot))
                submitDecode(slot);
            {
                std::unique_lock<std::mutex> lock(mutex);
                decodedSignal.wait(lock, [&] { return state[i].decoded; });
            }
            if (gInterrupted) {
                interrupted = true;
                break;
            }
            FrameState& f = state[i];
            if (!f.readable) {
                console.Error(frameLabel(i) + ": " + plan.frames[i].in + ": " + f.problem);
                finish(i, false);
                continue;
            }
            const fp::Frame frame{plan.frames[i].number, f.width, f.height, slots.Offset(f.slot)};
            bool ok = false;
            std::vector<std::string> lines;
            std::string why;
            const FrameServer::Outcome outcome = server.RunFrame(frame, request.frameTimeLimit, ok, lines, why);
            for (const std::string& line : lines)
                console.Error(line);
            if (outcome == FrameServer::Outcome::Answered) {
                if (ok)
                    pool->Submit([&encode, i] { encode(i); }, true);
                else
                    finish(i, false);
                continue;
            }
            finish(i, false);
            if (outcome == FrameServer::Outcome::Interrupted) {
                interrupted = true;
            } else {
                char limit[32];
                std::snprintf(limit, sizeof limit, "%g", request.frameTimeLimit);
                stopped = outcome == FrameServer::Outcome::TimedOut
                              ? frameLabel(i) + ": the filters took more than " + limit +
                                    " s over the frame (--frame-time-limit); the frame server was stopped"
                              : frameLabel(i) + ": the frame server ended while stamping the frame (" + why + ")";
            }
            break;
        }
        // Frames decoded ahead of a stop are dropped with their slots.
        pool->WaitIdle();
    }
    if (interrupted || gInterrupted) {
        RemoveAllTempOutputs();
        meter.Finish();
        console.Error("interrupted; " + std::to_string(written) + " frames written");
        return kExitInterrupted;
    }

    const double seconds = meter.Finish();
    if (!stopped.empty()) {
        console.Error(stopped);
        console.Error("the run stopped: " + std::to_string(written) + " of " + std::to_string(total) +
                      " frames written");
        return kExitFramesFailed;
    }
    if (failed > 0) {
        console.Error(std::to_string(failed) + " of " + std::to_string(total) +
                      " frames failed and were not written; " + std::to_string(written) + " written");
        return kExitFramesFailed;
    }
    if (showProgress) {
        char line[160];
        std::snprintf(line, sizeof line, "%d frames written in %.1f s (%.1f fps)", written.load(), seconds,
                      seconds > 0 ? written / seconds : 0.0);
        console.ErrorLine(line);
    }
    return kExitOk;
}
