#include "batch/render/farm/farm.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <sstream>
#include <thread>

#include "batch/common/batch_error.h"
#include "batch/common/message_text.h"
#include "batch/render/run/frame_record.h"
#include "batch/render/servers/frame_server_client.h"
#include "batch/render/posix/posix_files.h"
#include "batch/render/posix/processes.h"
#include "batch/render/run/render_plan.h"

namespace {

using Clock = std::chrono::steady_clock;

/// How often `farm wait` asks the cluster, seconds.
constexpr double kPollSeconds = 1.0;
/// How long a chunk must be seen held, or unable to start, before `farm
/// wait` gives up on it, seconds: a state Slurm shows for a moment is not taken for one.
constexpr double kStuckSeconds = 3.0;
/// How long `farm wait` goes on asking a cluster that does not answer, seconds.
constexpr double kSilentSeconds = 120.0;

std::string Absolute(const std::string& path)
{
    if (!path.empty() && path[0] == '/')
        return path;
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd))
        throw BatchError("cannot tell the current directory (" + ErrorText(errno) + ")");
    return PathKey(std::string(cwd) + "/" + path);
}

/// `text` as one word of a bash script.
std::string ShellQuoted(const std::string& text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

/// `path` in a file name option of sbatch, where % starts a pattern.
std::string SlurmFileName(const std::string& path)
{
    std::string out;
    for (char c : path)
        out += c == '%' ? std::string("%%") : std::string(1, c);
    return out;
}

/// `text` with every byte but letters, digits and / . _ - : , + @ written as
/// %XX: one word, as the cluster's one-line job records keep it.
std::string PercentEncoded(const std::string& text)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            std::string("/._-:,+@").find(char(c)) != std::string::npos) {
            out += char(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string PercentDecoded(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit((unsigned char)text[i + 1]) &&
            std::isxdigit((unsigned char)text[i + 2])) {
            out += char(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string ReadText(const std::string& path)
{
    std::vector<uint8_t> data;
    std::string problem;
    if (!ReadFileBytes(path, 64u << 20, data, problem))
        throw BatchError(path + ": " + problem);
    return std::string(data.begin(), data.end());
}

void WriteText(const std::string& path, const std::string& text, bool executable = false)
{
    std::string problem;
    if (!WriteFileAtomically(path, text.data(), text.size(), problem))
        throw BatchError(path + ": " + problem);
    if (executable && chmod(path.c_str(), 0755) != 0)
        throw BatchError(path + ": cannot make it executable (" + ErrorText(errno) + ")");
}

bool AllDigits(const std::string& text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

/// A chunk of the job: its frames, in run order, as render's --frames takes them.
struct Chunk {
    int index = 0;
    std::string frames;
};

/// One frame of the job and where it goes.
struct FrameOutput {
    int chunk = 0;
    int number = 0;
    std::string path;
};

/// A job folder as written by RunFarmRender.
struct JobFolder {
    std::string dir;
    std::vector<Chunk> chunks;
    std::vector<FrameOutput> outputs;
    std::string arrayJob;  ///< Slurm's id of the chunks' array job
    std::string checkJob;  ///< "" when it was not submitted

    /// Throws BatchError naming the folder and what is wrong with it.
    static JobFolder Read(const std::string& dir);
    std::string Log(int chunk) const { return dir + "/logs/chunk-" + std::to_string(chunk) + ".log"; }
};

JobFolder JobFolder::Read(const std::string& dirIn)
{
    JobFolder job;
    job.dir = Absolute(dirIn);
    if (ProbePath(job.dir + "/chunks.txt") != PathKind::File || ProbePath(job.dir + "/outputs.txt") != PathKind::File)
        throw BatchError(job.dir + ": not a farm job's folder (no chunks.txt and outputs.txt)");
    std::istringstream chunks(ReadText(job.dir + "/chunks.txt"));
    std::string line;
    while (std::getline(chunks, line)) {
        Chunk c;
        std::istringstream fields(line);
        if (!(fields >> c.index >> c.frames) || c.index != int(job.chunks.size()))
            throw BatchError(job.dir + "/chunks.txt: not a chunk line: " + Quoted(line));
        job.chunks.push_back(c);
    }
    std::istringstream outputs(ReadText(job.dir + "/outputs.txt"));
    while (std::getline(outputs, line)) {
        FrameOutput f;
        std::istringstream fields(line);
        if (!(fields >> f.chunk >> f.number) || !std::getline(fields >> std::ws, f.path) || f.chunk < 0 ||
            f.chunk >= int(job.chunks.size()))
            throw BatchError(job.dir + "/outputs.txt: not an output line: " + Quoted(line));
        job.outputs.push_back(f);
    }
    if (job.chunks.empty() || job.outputs.empty())
        throw BatchError(job.dir + ": not a farm job's folder (no chunks or outputs listed)");
    if (ProbePath(job.dir + "/jobs.txt") != PathKind::File)
        throw BatchError(job.dir + ": no job was submitted from this folder");
    std::istringstream ids(ReadText(job.dir + "/jobs.txt"));
    ids >> job.arrayJob >> job.checkJob;
    if (!AllDigits(job.arrayJob) || (!job.checkJob.empty() && !AllDigits(job.checkJob)))
        throw BatchError(job.dir + "/jobs.txt: not the ids of a farm job");
    return job;
}

/// Runs a cluster command; throws BatchError naming it when it fails.
std::string Cluster(const std::vector<std::string>& argv)
{
    const ProgramResult r = RunProgram(argv);
    if (r.status != 0) {
        std::string why = r.LastLine();
        if (r.status == -1)
            why += " (is Slurm's client installed and SLURM_CONF set?)";
        throw BatchError(argv[0] + ": " + (why.empty() ? "exit status " + std::to_string(r.status) : why));
    }
    return r.out;
}

/// A one-line job record's fields (`scontrol -o show job`); the first of a
/// name counts, so that a path later in the line cannot stand for a field.
std::map<std::string, std::string> Fields(const std::string& line)
{
    std::map<std::string, std::string> fields;
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
        const size_t eq = word.find('=');
        if (eq != std::string::npos)
            fields.emplace(word.substr(0, eq), word.substr(eq + 1));
    }
    return fields;
}

/// The folder of `job`: itself when it is one, else the folder the array job
/// of that id was submitted from (its comment).
std::string FolderOf(const std::string& job)
{
    if (ProbePath(job) == PathKind::Directory)
        return job;
    if (!AllDigits(job))
        throw BatchError(job + ": neither a farm job's folder nor a job id");
    const ProgramResult r = RunProgram({"scontrol", "-o", "show", "job", job});
    const std::string key = "vellumark-farm:";
    const std::map<std::string, std::string> f = Fields(r.out);
    const auto comment = f.find("Comment");
    if (r.status != 0 || comment == f.end() || comment->second.rfind(key, 0) != 0)
        throw BatchError("job " + job + ": not a farm job the cluster still knows (give its folder instead)");
    return PercentDecoded(comment->second.substr(key.size()));
}

/// What Slurm says of a job, or of each task of an array job.
struct TaskState {
    std::string state = "UNKNOWN";  ///< no record: cancelled while pending, or forgotten
    std::string reason;             ///< why it is pending, or how it ended
    std::string exitCode;
    int restarts = 0;
};

/// The task ids of an array record: "4", "4-9", "4-9%2", "1,3,5-7", "0-8:2".
std::vector<int> TaskIds(const std::string& text)
{
    std::vector<int> ids;
    std::istringstream parts(text.substr(0, text.find('%')));
    std::string part;
    while (std::getline(parts, part, ',')) {
        if (part.empty() || !std::isdigit((unsigned char)part[0]))
            continue;
        const size_t dash = part.find('-');
        const size_t colon = part.find(':');
        const int a = std::atoi(part.c_str());
        const int b = dash == std::string::npos ? a : std::atoi(part.c_str() + dash + 1);
        const int step = colon == std::string::npos ? 1 : std::max(1, std::atoi(part.c_str() + colon + 1));
        for (int k = a; k <= b && k - a <= kMaxFrames; k += step)
            ids.push_back(k);
    }
    return ids;
}

/// What the cluster said of a job: `answered` false when it could not be
/// asked (then `why`); a job it no longer knows is an answer with no record.
struct ClusterAnswer {
    bool answered = false;
    std::string why;
    std::map<int, TaskState> tasks;  ///< by array task id; a job's own record as task -1
};

ClusterAnswer AskCluster(const std::string& job)
{
    ClusterAnswer answer;
    const ProgramResult r = RunProgram({"scontrol", "-o", "show", "job", job}, &gInterrupted);
    if (r.stopped || gInterrupted)
        throw BatchError("interrupted", kExitInterrupted);
    if (r.status != 0) {
        answer.why = "scontrol: " + r.LastLine();
        answer.answered = r.status > 0 && r.err.find("Invalid job id") != std::string::npos;
        return answer;
    }
    answer.answered = true;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        const std::map<std::string, std::string> f = Fields(line);
        if (!f.count("JobId"))
            continue;
        TaskState t;
        t.state = f.count("JobState") ? f.at("JobState") : "UNKNOWN";
        t.reason = f.count("Reason") ? f.at("Reason") : "";
        t.exitCode = f.count("ExitCode") ? f.at("ExitCode") : "";
        t.restarts = f.count("Restarts") ? std::atoi(f.at("Restarts").c_str()) : 0;
        const auto ids = f.find("ArrayTaskId");
        if (ids == f.end()) {
            answer.tasks[-1] = t;
            continue;
        }
        // Pending tasks share one record.
        for (int k : TaskIds(ids->second))
            answer.tasks[k] = t;
    }
    return answer;
}

enum class Phase { Live, Stuck, Ended };

/// Where a job or task (`id`, as scontrol names it) stands; for one that
/// cannot run, `why` says so.
Phase PhaseOf(const TaskState& t, const std::string& id, std::string& why)
{
    static const char* const kLive[] = {"PENDING",  "RUNNING",   "CONFIGURING", "COMPLETING", "REQUEUED", "REQUEUE_FED",
                                        "RESIZING", "SUSPENDED", "SIGNALING",   "STAGE_OUT",  "STOPPED"};
    // Reasons of a pending job that Slurm will not start as it is.
    static const char* const kNever[] = {
        "DependencyNeverSatisfied", "BadConstraints", "PartitionConfig",    "InvalidAccount",    "InvalidQOS",
        "AccountNotAllowed",        "QOSNotAllowed",  "PartitionTimeLimit", "PartitionNodeLimit"};
    if (t.state == "REQUEUE_HOLD" || t.state == "SPECIAL_EXIT" ||
        (t.state == "PENDING" &&
         (t.reason.find("Held") != std::string::npos || t.reason.find("held") != std::string::npos))) {
        why = "Slurm holds it (" + t.state + ", " + t.reason + "): it runs only once released (scontrol release " + id +
              ")";
        return Phase::Stuck;
    }
    if (t.state == "PENDING")
        for (const char* never : kNever)
            if (t.reason == never) {
                why = "Slurm cannot start it as it is (" + t.state + ", " + t.reason + ")";
                return Phase::Stuck;
            }
    for (const char* live : kLive)
        if (t.state == live)
            return Phase::Live;
    return Phase::Ended;
}

/// How each frame of a job stands, by the chunks' records (frame_record.h).
enum class FrameStand {
    Written,  ///< a chunk of this job wrote the file at its output
    Kept,     ///< a chunk of this job left the file there (--skip-existing)
    Missing,  ///< no file at its output
    Foreign,  ///< a file no chunk of this job wrote or left (an earlier one, or changed since)
};

struct ChunkVerdict {
    int written = 0;
    int kept = 0;
    std::vector<int> missing;  ///< frames not written, in order (Missing and Foreign)
    std::vector<int> foreign;  ///< of those, frames whose output holds another file
    bool Whole() const { return missing.empty(); }
};

/// Each chunk's frames judged by the records its attempts in this job left
/// in records/ (chunk-K.job-ARRAYJOB.*), never by files alone.
std::vector<ChunkVerdict> Judge(const JobFolder& job)
{
    // By chunk and frame: the stamps recorded.
    std::map<std::pair<int, int>, std::vector<RecordLine>> recorded;
    const std::string records = job.dir + "/records";
    std::vector<std::string> names;
    std::string unreadable;
    if (ListDirectory(records, names, unreadable)) {
        for (const std::string& name : names) {
            // chunk-K.job-ARRAYJOB.ATTEMPT
            const std::string tail = ".job-" + job.arrayJob + ".";
            const size_t dot = name.find('.');
            if (name.rfind("chunk-", 0) != 0 || dot == std::string::npos || dot > 15 ||
                !AllDigits(name.substr(6, dot - 6)) || name.compare(dot, tail.size(), tail) != 0)
                continue;
            const int chunk = std::atoi(name.c_str() + 6);
            if (chunk >= int(job.chunks.size()))
                continue;
            std::vector<uint8_t> data;
            std::string problem;
            if (!ReadFileBytes(records + "/" + name, 64u << 20, data, problem))
                continue;
            for (const RecordLine& line : ParseRecord(std::string(data.begin(), data.end())))
                recorded[{chunk, line.frame}].push_back(line);
        }
    }
    std::vector<ChunkVerdict> verdicts(job.chunks.size());
    for (const FrameOutput& f : job.outputs) {
        ChunkVerdict& v = verdicts[size_t(f.chunk)];
        FileStamp now;
        FrameStand stand = FrameStand::Missing;
        if (StampOf(f.path, now)) {
            stand = FrameStand::Foreign;
            const auto it = recorded.find({f.chunk, f.number});
            if (it != recorded.end())
                for (const RecordLine& line : it->second)
                    if (line.stamp == now && stand != FrameStand::Written)
                        stand = line.kind == RecordKind::Written ? FrameStand::Written : FrameStand::Kept;
        }
        if (stand == FrameStand::Written)
            ++v.written;
        else if (stand == FrameStand::Kept)
            ++v.kept;
        else
            v.missing.push_back(f.number);
        if (stand == FrameStand::Foreign)
            v.foreign.push_back(f.number);
    }
    return verdicts;
}

int FramesOf(const JobFolder& job, int k)
{
    return int(
        std::count_if(job.outputs.begin(), job.outputs.end(), [k](const FrameOutput& f) { return f.chunk == k; }));
}

std::string FramesText(const std::vector<int>& frames)
{
    std::string text;
    for (size_t i = 0; i < frames.size(); ++i) {
        size_t j = i;
        while (j + 1 < frames.size() && frames[j + 1] == frames[j] + 1)
            ++j;
        text += (text.empty() ? "" : ",") + std::to_string(frames[i]) +
                (j > i ? "-" + std::to_string(frames[j]) : std::string());
        i = j;
    }
    return text;
}

std::string OutputOf(const JobFolder& job, int number)
{
    for (const FrameOutput& f : job.outputs)
        if (f.number == number)
            return f.path;
    return "";
}

/// The lines of a chunk's log that name a frame's problem, the first few.
std::vector<std::string> FrameProblems(const std::string& log)
{
    std::vector<std::string> lines;
    std::vector<uint8_t> data;
    std::string problem;
    if (!ReadFileBytes(log, 16u << 20, data, problem))
        return lines;
    std::istringstream text(std::string(data.begin(), data.end()));
    std::string line;
    while (std::getline(text, line) && lines.size() < 5)
        if (line.rfind("vellumark: frame ", 0) == 0 || line.rfind("vellumark: the run stopped", 0) == 0)
            lines.push_back(line.substr(std::string("vellumark: ").size()));
    return lines;
}

/// Names a chunk whose frames are not all this job's: its state, the frames,
/// its log, the problems its log names and the outputs that hold other files.
void ReportChunk(const JobFolder& job, const Chunk& c, const TaskState& t, const ChunkVerdict& v, Console& console)
{
    const std::string log = job.Log(c.index);
    console.Error("chunk " + std::to_string(c.index) + " (frames " + c.frames + "): " + t.state + ", " +
                  std::to_string(v.missing.size()) + " of " + std::to_string(FramesOf(job, c.index)) +
                  " frames not written (" + FramesText(v.missing) + "); log: " + log);
    for (const std::string& problem : FrameProblems(log))
        console.Error("  " + problem);
    if (v.foreign.size() == 1)
        console.Error("  frame " + std::to_string(v.foreign[0]) + ": " + OutputOf(job, v.foreign[0]) +
                      ": there, but not the file this job wrote (an earlier one, or changed since)");
    else if (!v.foreign.empty())
        console.Error("  frames " + FramesText(v.foreign) +
                      ": their outputs are there, but not the files this job "
                      "wrote (earlier ones, or changed since)");
}

std::string ChunkScript(const std::string& dir)
{
    return "#!/bin/bash\n"
           "# One chunk of a Vellumark farm job: the Slurm array task SLURM_ARRAY_TASK_ID\n"
           "# renders the frames its line of chunks.txt names, with the whole run's range,\n"
           "# by the build the job folder's bin/ points at, and records each frame it\n"
           "# writes or leaves in a record of this attempt's own under records/.\n"
           "set -u\n"
           "job=" +
           ShellQuoted(dir) +
           "\n"
           "line=$(sed -n \"$((SLURM_ARRAY_TASK_ID + 1))p\" \"$job/chunks.txt\")\n"
           "frames=${line#* }\n"
           "mapfile -d '' args <\"$job/render.args\"\n"
           "record=\"$job/records/chunk-$SLURM_ARRAY_TASK_ID.job-$SLURM_ARRAY_JOB_ID.try-${SLURM_RESTART_COUNT:-0}."
           "$(hostname).$$\"\n"
           "# A node without the project's Wine prefix makes one of its own, once, on local storage.\n"
           "export WINEPREFIX=${VELLUMARK_FARM_WINEPREFIX:-${TMPDIR:-/tmp}/vellumark-$(id -u)/wineprefix}\n"
           "exec \"$job/bin/vmrender\" render \"${args[@]}\" --frames \"$frames\" "
           "--run-frames \"$(cat \"$job/run-frames\")\" --record \"$record\" --progress json "
           "--jobs \"${SLURM_CPUS_PER_TASK:-1}\"\n";
}

std::string CheckScript(const std::string& dir)
{
    return "#!/bin/bash\n"
           "# The check job of a Vellumark farm job: after every chunk, that every frame is\n"
           "# the file a chunk of the job recorded.\n"
           "exec " +
           ShellQuoted(dir + "/bin/vmrender") + " farm check " + ShellQuoted(dir) + "\n";
}

std::string Timestamp()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return text;
}

/// What a signal leaves `farm wait` to say: the job itself goes on.
BatchError Interrupted(const JobFolder& job)
{
    return BatchError("interrupted; job " + job.arrayJob + " goes on (farm wait " + job.arrayJob +
                          " waits again, farm cancel " + job.arrayJob + " stops it)",
                      kExitInterrupted);
}

/// Sleeps `seconds`, or less when a signal comes; false when one came.
bool Pause(double seconds)
{
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        if (gInterrupted)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return !gInterrupted;
}

std::string Plural(size_t n, const std::string& one, const std::string& many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

int RunFarmRender(const FarmRequest& request, Console& console)
{
    if (request.chunk < 1)
        throw BatchError("farm render: --chunk: expected 1 or more frames a chunk");
    // Every frame is planned and checked here; --skip-existing is the chunks' own.
    NativeRenderRequest whole = request.render;
    whole.skipExisting = false;
    whole.recordFile.clear();
    const RenderPlan plan = CheckRender(whole);
    // What each chunk will warn of, said once at submission too.
    for (const std::string& w : plan.warnings)
        console.Warning(w);

    std::vector<Chunk> chunks;
    for (size_t i = 0; i < plan.frames.size(); i += size_t(request.chunk)) {
        const size_t j = std::min(plan.frames.size(), i + size_t(request.chunk));
        std::string list;
        for (size_t k = i; k < j; ++k)
            list += (list.empty() ? "" : ",") + std::to_string(plan.frames[k].number);
        chunks.push_back(Chunk{int(chunks.size()), FrameList::Parse(list).Text()});
    }
    const std::string dir =
        Absolute(!request.jobDir.empty() ? request.jobDir
                                         : JoinPath(ParentDirectory(plan.frames.front().out).empty()
                                                        ? "."
                                                        : ParentDirectory(plan.frames.front().out),
                                                    ".vellumark-farm/" + Timestamp() + "-" + std::to_string(getpid())));
    // sbatch takes a backslash in a file name as "no patterns": every chunk's
    // log would be one file.
    if (dir.find_first_of("\\\n") != std::string::npos)
        throw BatchError(dir + ": the job folder's path may hold no backslash and no line break (Slurm's log "
                               "names cannot); give another --job-dir");
    for (const FramePaths& f : plan.frames)
        if (f.out.find('\n') != std::string::npos)
            throw BatchError(Quoted(f.out) + ": an output's path may hold no line break on the farm");
    std::string problem;
    if (!MakeDirectories(dir + "/logs", problem) || !MakeDirectories(dir + "/records", problem))
        throw BatchError(dir + ": " + problem);
    if (ProbePath(dir + "/jobs.txt") == PathKind::File)
        throw BatchError(dir + ": a farm job was submitted from this folder already; give another --job-dir");

    std::vector<std::string> renderArgs = request.renderArgs;
    if (plan.hello.tokens && request.render.runDate.empty()) {
        // Every chunk's {date} is the submission's.
        char date[32];
        const CalendarTime& c = plan.hello.run.started;
        std::snprintf(date, sizeof date, "%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute,
                      c.second);
        renderArgs.insert(renderArgs.end(), {"--run-date", date});
    }
    std::string args;
    for (const std::string& a : renderArgs)
        args += a + '\0';
    WriteText(dir + "/render.args", args);
    WriteText(dir + "/run-frames", plan.run.Text() + "\n");
    std::string chunkLines, outputLines;
    for (const Chunk& c : chunks)
        chunkLines += std::to_string(c.index) + " " + c.frames + "\n";
    for (size_t i = 0; i < plan.frames.size(); ++i)
        outputLines += std::to_string(i / size_t(request.chunk)) + " " + std::to_string(plan.frames[i].number) + " " +
                       Absolute(plan.frames[i].out) + "\n";
    WriteText(dir + "/chunks.txt", chunkLines);
    WriteText(dir + "/outputs.txt", outputLines);
    WriteText(dir + "/chunk.sh", ChunkScript(dir), true);
    WriteText(dir + "/check.sh", CheckScript(dir), true);
    unlink((dir + "/bin").c_str());
    if (symlink(ProgramDirectory().c_str(), (dir + "/bin").c_str()) != 0)
        throw BatchError(dir + "/bin: cannot link the build (" + ErrorText(errno) + ")");
    std::string plan_text = "Vellumark farm job\nrender";
    for (const std::string& a : renderArgs)
        plan_text += " " + ShellQuoted(a);
    plan_text += "\nframes " + std::to_string(plan.frames.size()) + " in " + std::to_string(chunks.size()) +
                 " chunks of at most " + std::to_string(request.chunk) + "\nbuild " + ProgramDirectory() + "\n";
    WriteText(dir + "/plan.txt", plan_text);
    if (gInterrupted)
        throw BatchError("interrupted; nothing was submitted", kExitInterrupted);

    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd))
        throw BatchError("cannot tell the current directory (" + ErrorText(errno) + ")");
    // A rerun's log follows the first attempt's (a requeue truncates it otherwise).
    std::vector<std::string> sbatch = {"sbatch",
                                       "--parsable",
                                       "--job-name",
                                       "vellumark",
                                       "--chdir",
                                       cwd,
                                       "--comment",
                                       "vellumark-farm:" + PercentEncoded(dir),
                                       "--array",
                                       "0-" + std::to_string(chunks.size() - 1),
                                       "--cpus-per-task",
                                       std::to_string(request.cpusPerTask),
                                       "--output",
                                       SlurmFileName(dir) + "/logs/chunk-%a.log",
                                       "--open-mode=append"};
    if (!request.partition.empty())
        sbatch.insert(sbatch.end(), {"--partition", request.partition});
    if (!request.timeLimit.empty())
        sbatch.insert(sbatch.end(), {"--time", request.timeLimit});
    sbatch.insert(sbatch.end(), request.sbatch.begin(), request.sbatch.end());
    std::vector<std::string> chunkJob = sbatch;
    chunkJob.push_back(dir + "/chunk.sh");
    std::string arrayJob = Cluster(chunkJob);
    arrayJob = arrayJob.substr(0, arrayJob.find_first_of(";\n"));
    std::vector<std::string> checkJobArgs = {"sbatch",
                                             "--parsable",
                                             "--job-name",
                                             "vellumark-check",
                                             "--chdir",
                                             cwd,
                                             "--comment",
                                             "vellumark-farm-check:" + PercentEncoded(dir),
                                             "--dependency",
                                             "afterok:" + arrayJob,
                                             "--kill-on-invalid-dep=yes",
                                             "--output",
                                             SlurmFileName(dir) + "/logs/check.log"};
    if (!request.partition.empty())
        checkJobArgs.insert(checkJobArgs.end(), {"--partition", request.partition});
    checkJobArgs.push_back(dir + "/check.sh");
    std::string checkJob;
    try {
        // The array job's id first: its chunks (and the check job) find their
        // records by it, and the folder is taken from now on.
        WriteText(dir + "/jobs.txt", arrayJob + "\n");
        checkJob = Cluster(checkJobArgs);
    } catch (const BatchError&) {
        RunProgram({"scancel", arrayJob});
        throw;
    }
    checkJob = checkJob.substr(0, checkJob.find_first_of(";\n"));
    WriteText(dir + "/jobs.txt", arrayJob + " " + checkJob + "\n");
    console.Output("submitted job " + arrayJob + " (" + std::to_string(plan.frames.size()) + " frames in " +
                   std::to_string(chunks.size()) + " chunks) and its check job " + checkJob + "\n  job folder: " + dir +
                   "\n  follow it with: ./vellumark farm status " + arrayJob + "\n");
    return request.wait ? RunFarmWait(dir, console) : kExitOk;
}

int RunFarmStatus(const std::string& jobArg, Console& console)
{
    const JobFolder job = JobFolder::Read(FolderOf(jobArg));
    const ClusterAnswer chunks = AskCluster(job.arrayJob);
    if (!chunks.answered)
        throw BatchError("job " + job.arrayJob + ": the cluster does not answer (" + chunks.why + ")");
    TaskState check;
    if (!job.checkJob.empty()) {
        const ClusterAnswer a = AskCluster(job.checkJob);
        if (a.tasks.count(-1))
            check = a.tasks.at(-1);
    }
    const std::vector<ChunkVerdict> verdicts = Judge(job);
    char line[256];
    std::string text = "job " + job.arrayJob + ", check job " + (job.checkJob.empty() ? "none" : job.checkJob) + " (" +
                       check.state + "), folder " + job.dir + "\n";
    std::snprintf(line, sizeof line, "%-6s %-15s %-12s %-6s %-8s %s\n", "chunk", "frames", "state", "exit", "restarts",
                  "written");
    text += line;
    int failed = 0, stuck = 0;
    std::vector<std::pair<const Chunk*, TaskState>> toReport;
    for (const Chunk& c : job.chunks) {
        const auto it = chunks.tasks.find(c.index);
        const TaskState t = it == chunks.tasks.end() ? TaskState{} : it->second;
        const ChunkVerdict& v = verdicts[size_t(c.index)];
        std::snprintf(line, sizeof line, "%-6d %-15s %-12s %-6s %-8d %d/%d\n", c.index, c.frames.c_str(),
                      t.state.c_str(), t.exitCode.c_str(), t.restarts, v.written + v.kept, FramesOf(job, c.index));
        text += line;
        toReport.emplace_back(&c, t);
    }
    console.Output(text);
    for (const auto& [c, t] : toReport) {
        std::string why;
        const Phase phase = PhaseOf(t, job.arrayJob + "_" + std::to_string(c->index), why);
        if (phase == Phase::Stuck) {
            ++stuck;
            console.Error("chunk " + std::to_string(c->index) + " (frames " + c->frames + "): " + why);
        } else if (phase == Phase::Ended && !verdicts[size_t(c->index)].Whole()) {
            ++failed;
            ReportChunk(job, *c, t, verdicts[size_t(c->index)], console);
        }
    }
    if (failed + stuck > 0) {
        console.Error("job " + job.arrayJob + ": " + Plural(size_t(failed), "chunk", "chunks") + " failed" +
                      (stuck ? ", " + Plural(size_t(stuck), "chunk", "chunks") + " cannot run" : std::string()) +
                      ", of " + std::to_string(job.chunks.size()));
        return kExitFramesFailed;
    }
    return kExitOk;
}

int RunFarmWait(const std::string& jobArg, Console& console)
{
    const JobFolder job = JobFolder::Read(FolderOf(jobArg));
    ClusterAnswer chunks;
    TaskState check;
    std::string checkWhy;
    Phase checkPhase = Phase::Ended;
    std::map<int, Clock::time_point> stuckSince;
    Clock::time_point lastAnswer = Clock::now();
    try {
        for (;;) {
            if (gInterrupted)
                throw BatchError("interrupted", kExitInterrupted);
            chunks = AskCluster(job.arrayJob);
            const Clock::time_point now = Clock::now();
            if (!chunks.answered) {
                if (now - lastAnswer > std::chrono::duration<double>(kSilentSeconds))
                    throw BatchError("job " + job.arrayJob + ": the cluster has not answered for " +
                                     std::to_string(int(kSilentSeconds)) + " s (" + chunks.why +
                                     "); the job may go on (farm wait " + job.arrayJob + " again)");
                if (!Pause(kPollSeconds))
                    throw BatchError("interrupted", kExitInterrupted);
                continue;
            }
            lastAnswer = now;
            bool live = false;
            size_t running = 0;
            std::vector<std::pair<const Chunk*, std::string>> stuck;
            for (const Chunk& c : job.chunks) {
                const auto it = chunks.tasks.find(c.index);
                std::string why;
                const Phase phase = PhaseOf(it == chunks.tasks.end() ? TaskState{} : it->second,
                                            job.arrayJob + "_" + std::to_string(c.index), why);
                if (phase != Phase::Stuck)
                    stuckSince.erase(c.index);
                if (phase == Phase::Live) {
                    live = true;
                    ++running;
                } else if (phase == Phase::Stuck) {
                    const Clock::time_point since = stuckSince.emplace(c.index, now).first->second;
                    if (now - since >= std::chrono::duration<double>(kStuckSeconds))
                        stuck.emplace_back(&c, why);
                    else
                        live = true;
                }
            }
            if (!stuck.empty()) {
                // It cannot end as it is: said now, not after the others.
                for (const auto& [c, why] : stuck)
                    console.Error("chunk " + std::to_string(c->index) + " (frames " + c->frames + "): " + why +
                                  "; log: " + job.Log(c->index));
                console.Error("job " + job.arrayJob + " cannot end: " + Plural(stuck.size(), "chunk", "chunks") +
                              " of " + std::to_string(job.chunks.size()) + " cannot run" +
                              (running ? "; " + Plural(running, "chunk goes", "chunks go") + " on" : std::string()) +
                              " (farm status " + job.arrayJob + ", farm cancel " + job.arrayJob + ")");
                return kExitFramesFailed;
            }
            if (!live) {
                check = TaskState{};
                checkPhase = Phase::Ended;
                if (!job.checkJob.empty()) {
                    const ClusterAnswer a = AskCluster(job.checkJob);
                    if (!a.answered)
                        checkPhase = Phase::Live;
                    else if (a.tasks.count(-1))
                        check = a.tasks.at(-1);
                    if (a.answered)
                        checkPhase = PhaseOf(check, job.checkJob, checkWhy);
                }
                if (checkPhase != Phase::Live)
                    break;
            }
            if (!Pause(kPollSeconds))
                throw BatchError("interrupted", kExitInterrupted);
        }
    } catch (const BatchError& e) {
        if (e.status() == kExitInterrupted)
            throw Interrupted(job);
        throw;
    }
    const std::vector<ChunkVerdict> verdicts = Judge(job);
    size_t failedChunks = 0, missingFrames = 0;
    int written = 0, kept = 0;
    for (const Chunk& c : job.chunks) {
        const ChunkVerdict& v = verdicts[size_t(c.index)];
        written += v.written;
        kept += v.kept;
        if (v.Whole())
            continue;
        ++failedChunks;
        missingFrames += v.missing.size();
        const auto it = chunks.tasks.find(c.index);
        ReportChunk(job, c, it == chunks.tasks.end() ? TaskState{} : it->second, v, console);
    }
    if (failedChunks > 0) {
        console.Error(std::to_string(missingFrames) + " of " + std::to_string(job.outputs.size()) +
                      " frames were not written, in " + std::to_string(failedChunks) + " of " +
                      std::to_string(job.chunks.size()) + " chunks");
        return kExitFramesFailed;
    }
    if (check.state == "FAILED" || check.state == "TIMEOUT" || check.state == "OUT_OF_MEMORY" ||
        check.state == "NODE_FAIL") {
        // It judged the frames on the cluster otherwise than here.
        console.Error("the check job " + job.checkJob + " ended " + check.state + " (exit " + check.exitCode +
                      "); log: " + job.dir + "/logs/check.log");
        return kExitFramesFailed;
    }
    if (checkPhase == Phase::Stuck)
        console.Warning("the check job " + job.checkJob + ": " + checkWhy);
    console.Output("job " + job.arrayJob + ": all " + std::to_string(job.outputs.size()) + " frames " +
                   (kept ? "there: " + std::to_string(written) + " written, " + std::to_string(kept) +
                               " left as they were (--skip-existing)\n"
                         : std::string("written\n")));
    return kExitOk;
}

int RunFarmCancel(const std::string& jobArg, Console& console)
{
    const JobFolder job = JobFolder::Read(FolderOf(jobArg));
    std::vector<std::string> argv = {"scancel", job.arrayJob};
    if (!job.checkJob.empty())
        argv.push_back(job.checkJob);
    Cluster(argv);
    console.Output("cancelled job " + job.arrayJob + " and its check job " + job.checkJob + "\n");
    return kExitOk;
}

int RunFarmCheck(const std::string& jobDir, Console& console)
{
    const JobFolder job = JobFolder::Read(jobDir);
    const std::vector<ChunkVerdict> verdicts = Judge(job);
    std::vector<int> missing;
    for (const ChunkVerdict& v : verdicts)
        missing.insert(missing.end(), v.missing.begin(), v.missing.end());
    std::sort(missing.begin(), missing.end());
    if (!missing.empty()) {
        console.Error(std::to_string(missing.size()) + " of " + std::to_string(job.outputs.size()) +
                      " frames were not written by job " + job.arrayJob + ": " + FramesText(missing));
        return kExitFramesFailed;
    }
    console.Output("all " + std::to_string(job.outputs.size()) + " frames are there, as job " + job.arrayJob +
                   "'s chunks recorded them\n");
    return kExitOk;
}
