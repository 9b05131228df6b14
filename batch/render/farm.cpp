/*
 * Splits a planned render into chunks of frames, submits them to Slurm as one array job with a
 * check job depending on it, and later reports on, waits for or cancels the pair. RunFarmRender
 * writes a job folder of plain text files, and that folder is the only state the commands share:
 * status, wait and cancel find it through FolderOf, load it with JobFolder::Read and ask the
 * cluster afresh. Whether a frame is done is decided by its output file being on disk, not by what
 * Slurm says of its task. The folder's scripts and lists must be complete before submission, and
 * jobs.txt comes last, marking the folder as used.
 */
#include "batch/render/farm.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "batch/common/batch_error.h"
#include "batch/common/message_text.h"
#include "batch/render/frame_server_client.h"
#include "batch/render/posix_files.h"
#include "batch/render/processes.h"
#include "batch/render/render_plan.h"

namespace {

/// How often `farm wait` asks the cluster, seconds.
constexpr double kPollSeconds = 1.0;

// A path that already starts with a slash comes back untouched; any other is put behind the
// current directory and passed through PathKey. Paths stored in the job folder go through here, so
// that a command run later from another directory still finds them.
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
    // Between single quotes bash takes every character literally except the quote itself, so each
    // one closes the word, adds an escaped quote and opens it again: it's becomes 'it'\''s'. Empty
    // text becomes '', which is still one word.
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Turns a failed read into a BatchError that starts with the path, so callers need no check of
// their own.
std::string ReadText(const std::string& path)
{
    std::vector<uint8_t> data;
    std::string problem;
    if (!ReadFileBytes(path, 64u << 20, data, problem))
        throw BatchError(path + ": " + problem);
    return std::string(data.begin(), data.end());
}

// The mode is set once the file is in place, so a script may be handed to sbatch only after this
// returns.
void WriteText(const std::string& path, const std::string& text, bool executable = false)
{
    std::string problem;
    if (!WriteFileAtomically(path, text.data(), text.size(), problem))
        throw BatchError(path + ": " + problem);
    if (executable && chmod(path.c_str(), 0755) != 0)
        throw BatchError(path + ": cannot make it executable (" + ErrorText(errno) + ")");
}

/// A chunk of the job: its frames, in run order, as render's --frames takes them.
struct Chunk {
    // Counted from 0 without gaps. It is the Slurm array task id too, and the chunk's line in
    // chunks.txt is this plus one.
    int index = 0;
    // Must hold no blanks: JobFolder::Read takes it from chunks.txt as a single word.
    std::string frames;
    const std::string& Frames() const { return frames; }
};

/// One frame of the job and where it goes.
struct FrameOutput {
    // The index of the chunk that renders it, as in Chunk.
    int chunk = 0;
    int number = 0;
    // Stored absolute, as the rest of its line in outputs.txt, so it may hold spaces.
    std::string path;
};

/// A job folder as written by RunFarmRender.
struct JobFolder {
    std::string dir;
    std::vector<Chunk> chunks;
    std::vector<FrameOutput> outputs;
    std::string arrayJob;  ///< Slurm's id of the chunks' array job; "" before submission
    // Slurm's id of the job that runs check.sh once every task of the array has succeeded.
    std::string checkJob;

    static JobFolder Read(const std::string& dir);
};

// Loads the three files RunFarmRender left and throws at the first line that does not parse, so a
// JobFolder in hand is complete.
JobFolder JobFolder::Read(const std::string& dirIn)
{
    JobFolder job;
    job.dir = Absolute(dirIn);
    std::istringstream chunks(ReadText(job.dir + "/chunks.txt"));
    std::string line;
    while (std::getline(chunks, line)) {
        Chunk c;
        std::istringstream fields(line);
        // The line "3 31-40" gives index 3 and frames "31-40". A blank line fails here too.
        if (!(fields >> c.index >> c.frames))
            throw BatchError(job.dir + "/chunks.txt: not a chunk line: " + Quoted(line));
        job.chunks.push_back(c);
    }
    std::istringstream outputs(ReadText(job.dir + "/outputs.txt"));
    while (std::getline(outputs, line)) {
        FrameOutput f;
        std::istringstream fields(line);
        // std::ws eats the blank after the number and getline takes the rest, which keeps a path
        // with spaces whole: "0 12 /out/my shot/a.exr" gives chunk 0, frame 12 and the full path.
        // A line with no path is refused.
        if (!(fields >> f.chunk >> f.number) || !std::getline(fields >> std::ws, f.path))
            throw BatchError(job.dir + "/outputs.txt: not an output line: " + Quoted(line));
        job.outputs.push_back(f);
    }
    std::istringstream ids(ReadText(job.dir + "/jobs.txt"));
    ids >> job.arrayJob >> job.checkJob;
    // A folder whose submission did not go through has no usable jobs.txt, and there is nothing to
    // ask the cluster about.
    if (job.arrayJob.empty())
        throw BatchError(job.dir + ": no job was submitted from this folder");
    return job;
}

/// Runs a cluster command; throws BatchError naming it when it fails.
std::string Cluster(const std::vector<std::string>& argv)
{
    // The reason shown is the last line the program gave, or its exit status when there is none.
    // Callers that can live with a failure use RunProgram directly instead.
    const ProgramResult r = RunProgram(argv);
    if (r.status != 0) {
        std::string why = r.LastLine();
        if (r.status == -1)
            why += " (is Slurm's client installed and SLURM_CONF set?)";
        throw BatchError(argv[0] + ": " + (why.empty() ? "exit status " + std::to_string(r.status) : why));
    }
    return r.out;
}

/// The folder of `job`: itself when it is one, else the folder the array job
/// of that id was submitted from (its comment).
std::string FolderOf(const std::string& job)
{
    // The folder test comes first, so a directory whose name is all digits is taken as a folder
    // and not as a job id.
    if (ProbePath(job) == PathKind::Directory)
        return job;
    if (job.empty() || job.find_first_not_of("0123456789") != std::string::npos)
        throw BatchError(job + ": neither a farm job's folder nor a job id");
    const ProgramResult r = RunProgram({"scontrol", "-o", "show", "job", job});
    // The colon is part of the key on purpose of matching: the check job's comment starts with
    // "vellumark-farm-check:", so its id is not accepted here, only the array job's.
    const std::string key = "Comment=vellumark-farm:";
    const size_t at = r.out.find(key);
    if (r.status != 0 || at == std::string::npos)
        throw BatchError("job " + job + ": not a farm job the cluster still knows (give its folder instead)");
    const size_t end = r.out.find_first_of(" \n", at);
    return r.out.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
}

/// What Slurm says of each task of an array job: state, exit status, restarts.
struct TaskState {
    std::string state = "UNKNOWN";  ///< no record: cancelled while pending, or forgotten
    // As Slurm writes it, exit status and signal: "1:0" is exit status 1 with no signal.
    std::string exitCode;
    int restarts = 0;
};

// Splits one record of scontrol's one-line output at whitespace, and each word at its first equals
// sign, so "A=b=c" gives A the value "b=c". Words without the sign are dropped, and a key seen
// twice keeps its last value.
std::map<std::string, std::string> Fields(const std::string& line)
{
    std::map<std::string, std::string> fields;
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
        const size_t eq = word.find('=');
        if (eq != std::string::npos)
            fields[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return fields;
}

/// Each task's state by index; a job the cluster no longer knows answers none.
std::map<int, TaskState> ArrayStates(const std::string& arrayJob)
{
    std::map<int, TaskState> states;
    const ProgramResult r = RunProgram({"scontrol", "-o", "show", "job", arrayJob});
    // A failed query looks the same as a forgotten job: the map is empty, status shows UNKNOWN and
    // wait regards the chunks as no longer live.
    if (r.status != 0)
        return states;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        const std::map<std::string, std::string> f = Fields(line);
        // Only records of array tasks carry this field; others say nothing about a chunk.
        const auto ids = f.find("ArrayTaskId");
        if (ids == f.end())
            continue;
        TaskState t;
        t.state = f.count("JobState") ? f.at("JobState") : "UNKNOWN";
        t.exitCode = f.count("ExitCode") ? f.at("ExitCode") : "";
        t.restarts = f.count("Restarts") ? std::atoi(f.at("Restarts").c_str()) : 0;
        // Pending tasks share one record: "4-9", "4-9%2", "1,3,5-7".
        std::string list = ids->second.substr(0, ids->second.find('%'));
        std::istringstream parts(list);
        std::string part;
        while (std::getline(parts, part, ',')) {
            // atoi stops at the dash, so "5-7" gives a = 5 and b = 7, while "3" gives 3 for both.
            // For "4-9%2" the part after the percent sign, the limit on tasks running at once, is
            // already cut off, and tasks 4 to 9 all receive this record's state.
            const size_t dash = part.find('-');
            const int a = std::atoi(part.c_str());
            const int b = dash == std::string::npos ? a : std::atoi(part.c_str() + dash + 1);
            for (int k = a; k <= b; ++k)
                states[k] = t;
        }
    }
    return states;
}

// Answers with a word in every case: NONE for an empty id, UNKNOWN when the query fails or names
// no state. Ended counts both as ended.
std::string JobState(const std::string& job)
{
    if (job.empty())
        return "NONE";
    const ProgramResult r = RunProgram({"scontrol", "-o", "show", "job", job});
    const std::map<std::string, std::string> f = Fields(r.out);
    return r.status == 0 && f.count("JobState") ? f.at("JobState") : "UNKNOWN";
}

// Lists the states in which a job can still make progress and takes every other word as final,
// UNKNOWN and NONE included. That lets RunFarmWait finish when Slurm has forgotten a job. A live
// state left out of the list would make the wait end early.
bool Ended(const std::string& state)
{
    static const char* const kLive[] = {"PENDING", "RUNNING", "CONFIGURING", "COMPLETING", "REQUEUED",
                                        "REQUEUE_FED", "REQUEUE_HOLD", "RESIZING", "SUSPENDED", "SIGNALING",
                                        "STAGE_OUT", "STOPPED"};
    for (const char* live : kLive)
        if (state == live)
            return false;
    return true;
}

/// Frames of chunk `k` whose output is not there.
std::vector<int> MissingFrames(const JobFolder& job, int k)
{
    // Looks at the disk anew on each call and keeps the order of outputs.txt. Anything at the path
    // other than a file, such as a directory, counts as missing.
    std::vector<int> missing;
    for (const FrameOutput& f : job.outputs)
        if (f.chunk == k && ProbePath(f.path) != PathKind::File)
            missing.push_back(f.number);
    return missing;
}

// Counts the chunk's lines in outputs.txt, so that totals and missing frames come from the same
// list.
int FramesOf(const JobFolder& job, int k)
{
    return int(std::count_if(job.outputs.begin(), job.outputs.end(), [k](const FrameOutput& f) { return f.chunk == k; }));
}

// Joins neighbours that rise by one into ranges: 1, 2, 3, 7, 9, 10 becomes "1-3,7,9-10". The input
// is not sorted first, so 3, 2, 1 stays "3,2,1"; an empty list gives empty text.
std::string FramesText(const std::vector<int>& frames)
{
    std::string text;
    for (size_t i = 0; i < frames.size(); ++i) {
        size_t j = i;
        while (j + 1 < frames.size() && frames[j + 1] == frames[j] + 1)
            ++j;
        text += (text.empty() ? "" : ",") + std::to_string(frames[i]) +
                (j > i ? "-" + std::to_string(frames[j]) : std::string());
        // Continues after the run just written; the loop's own increment steps past its last
        // frame.
        i = j;
    }
    return text;
}

/// The lines of a chunk's log that name a frame's problem, the first few.
std::vector<std::string> FrameProblems(const std::string& log)
{
    std::vector<std::string> lines;
    std::vector<uint8_t> data;
    std::string problem;
    // A task that never started leaves no log, so an unreadable one just means no details; the
    // caller has already reported the chunk.
    if (!ReadFileBytes(log, 16u << 20, data, problem))
        return lines;
    std::istringstream text(std::string(data.begin(), data.end()));
    std::string line;
    // The limit counts matching lines, not lines read, so problems far down a long log are still
    // found.
    while (std::getline(text, line) && lines.size() < 5)
        if (line.rfind("vellumark: frame ", 0) == 0 || line.rfind("vellumark: the run stopped", 0) == 0)
            lines.push_back(line.substr(std::string("vellumark: ").size()));
    return lines;
}

std::string ChunkScript(const std::string& dir)
{
    return "#!/bin/bash\n"
           "# One chunk of a Vellumark farm job: the Slurm array task SLURM_ARRAY_TASK_ID\n"
           "# renders the frames its line of chunks.txt names, with the whole run's range,\n"
           "# by the build the job folder's bin/ points at.\n"
           "set -u\n"
           "job=" + ShellQuoted(dir) + "\n"
           "line=$(sed -n \"$((SLURM_ARRAY_TASK_ID + 1))p\" \"$job/chunks.txt\")\n"
           "frames=${line#* }\n"
           "mapfile -d '' args <\"$job/render.args\"\n"
           "# A node without the project's Wine prefix makes one of its own, once, on local storage.\n"
           "export WINEPREFIX=${VELLUMARK_FARM_WINEPREFIX:-${TMPDIR:-/tmp}/vellumark-$(id -u)/wineprefix}\n"
           "exec \"$job/bin/vmrender\" render \"${args[@]}\" --frames \"$frames\" "
           "--run-frames \"$(cat \"$job/run-frames\")\" --progress json --jobs \"${SLURM_CPUS_PER_TASK:-1}\"\n";
}

// Here too exec hands the command's exit status to Slurm, so the check job ends in failure when
// frames are missing.
std::string CheckScript(const std::string& dir)
{
    return "#!/bin/bash\n"
           "# The check job of a Vellumark farm job: after every chunk, that every frame is there.\n"
           "exec " + ShellQuoted(dir + "/bin/vmrender") + " farm check " + ShellQuoted(dir) + "\n";
}

// Local time to the second. Two calls in the same second give the same text, which is why the
// default folder name adds the process id.
std::string Timestamp()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return text;
}

}  // namespace

// Everything the tasks read is written before the first sbatch, because a task may start as soon
// as it is accepted. An exception before that point leaves files in the folder but no job on the
// cluster.
int RunFarmRender(const FarmRequest& request, Console& console)
{
    // Also keeps the loop below finite: it advances by this number, and 0 would never move it.
    if (request.chunk < 1)
        throw BatchError("farm render: --chunk: expected 1 or more frames a chunk");
    // Every frame is planned and checked here; --skip-existing is the chunks' own.
    NativeRenderRequest whole = request.render;
    whole.skipExisting = false;
    const RenderPlan plan = CheckRender(whole);

    std::vector<Chunk> chunks;
    // Ten frames in chunks of 4 give positions 0-3, 4-7 and 8-9: the last chunk takes what is
    // left.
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
    std::string problem;
    if (!MakeDirectories(dir + "/logs", problem))
        throw BatchError(dir + ": " + problem);
    // Because jobs.txt is written only after both submissions succeed, a folder left by a failed
    // attempt can be used again and its files are overwritten. A submitted one must not be, as its
    // tasks still read them.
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
    // Every argument, the last included, ends in a zero byte, the one character an argument cannot
    // contain; chunk.sh splits at it.
    for (const std::string& a : renderArgs)
        args += a + '\0';
    WriteText(dir + "/render.args", args);
    WriteText(dir + "/run-frames", plan.run.Text() + "\n");
    std::string chunkLines, outputLines;
    for (const Chunk& c : chunks)
        chunkLines += std::to_string(c.index) + " " + c.Frames() + "\n";
    // The division repeats the grouping above: with chunks of 4, the frame at position 5 belongs
    // to chunk 1. Both must use the same chunk size, or frames would be reported under the wrong
    // chunk.
    for (size_t i = 0; i < plan.frames.size(); ++i)
        outputLines += std::to_string(i / size_t(request.chunk)) + " " + std::to_string(plan.frames[i].number) +
                       " " + Absolute(plan.frames[i].out) + "\n";
    WriteText(dir + "/chunks.txt", chunkLines);
    WriteText(dir + "/outputs.txt", outputLines);
    WriteText(dir + "/chunk.sh", ChunkScript(dir), true);
    WriteText(dir + "/check.sh", CheckScript(dir), true);
    // symlink fails when the name exists, so a link from an earlier attempt goes first. The result
    // is ignored since usually there is none; a name that could not be removed shows up as
    // symlink's error.
    unlink((dir + "/bin").c_str());
    if (symlink(ProgramDirectory().c_str(), (dir + "/bin").c_str()) != 0)
        throw BatchError(dir + "/bin: cannot link the build (" + ErrorText(errno) + ")");
    // plan.txt is for people to read; none of the farm commands here take anything from it.
    std::string plan_text = "Vellumark farm job\nrender";
    for (const std::string& a : renderArgs)
        plan_text += " " + ShellQuoted(a);
    plan_text += "\nframes " + std::to_string(plan.frames.size()) + " in " + std::to_string(chunks.size()) +
                 " chunks of at most " + std::to_string(request.chunk) + "\nbuild " + ProgramDirectory() + "\n";
    WriteText(dir + "/plan.txt", plan_text);

    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd))
        throw BatchError("cannot tell the current directory (" + ErrorText(errno) + ")");
    // --chdir starts the tasks in the submitter's directory, so relative paths in render.args keep
    // their meaning. Three chunks give the array "0-2". The comment is what FolderOf searches for,
    // and Slurm replaces %a with the task's index, giving the log names RunFarmWait opens: these
    // texts must change together.
    std::vector<std::string> sbatch = {"sbatch", "--parsable", "--job-name", "vellumark", "--chdir", cwd,
                                       "--comment", "vellumark-farm:" + dir,
                                       "--array", "0-" + std::to_string(chunks.size() - 1),
                                       "--cpus-per-task", std::to_string(request.cpusPerTask),
                                       "--output", dir + "/logs/chunk-%a.log"};
    if (!request.partition.empty())
        sbatch.insert(sbatch.end(), {"--partition", request.partition});
    if (!request.timeLimit.empty())
        sbatch.insert(sbatch.end(), {"--time", request.timeLimit});
    // The caller's own options have to come before the script, since sbatch passes whatever
    // follows the script on to it.
    sbatch.insert(sbatch.end(), request.sbatch.begin(), request.sbatch.end());
    std::vector<std::string> chunkJob = sbatch;
    chunkJob.push_back(dir + "/chunk.sh");
    std::string arrayJob = Cluster(chunkJob);
    // With --parsable sbatch prints the id alone, or the id, a semicolon and the cluster's name;
    // only the id is kept.
    arrayJob = arrayJob.substr(0, arrayJob.find_first_of(";\n"));
    // afterok lets the check start only when every task of the array has exited with 0. If one
    // fails, the dependency can never be met, and --kill-on-invalid-dep removes the check job;
    // otherwise it would stay pending and RunFarmWait would not end.
    std::vector<std::string> checkJobArgs = {"sbatch", "--parsable", "--job-name", "vellumark-check", "--chdir", cwd,
                                             "--comment", "vellumark-farm-check:" + dir,
                                             "--dependency", "afterok:" + arrayJob, "--kill-on-invalid-dep=yes",
                                             "--output", dir + "/logs/check.log"};
    if (!request.partition.empty())
        checkJobArgs.insert(checkJobArgs.end(), {"--partition", request.partition});
    checkJobArgs.push_back(dir + "/check.sh");
    std::string checkJob;
    try {
        checkJob = Cluster(checkJobArgs);
    } catch (const BatchError&) {
        // Without a check job the submission counts as failed, so the array is withdrawn rather
        // than left running from a folder with no jobs.txt. The outcome of scancel is ignored, and
        // the caller gets the error from sbatch.
        RunProgram({"scancel", arrayJob});
        throw;
    }
    checkJob = checkJob.substr(0, checkJob.find_first_of(";\n"));
    // From here on the folder counts as submitted, and status, wait and cancel accept it.
    WriteText(dir + "/jobs.txt", arrayJob + " " + checkJob + "\n");
    console.Output("submitted job " + arrayJob + " (" + std::to_string(plan.frames.size()) + " frames in " +
                   std::to_string(chunks.size()) + " chunks) and its check job " + checkJob + "\n  job folder: " +
                   dir + "\n  follow it with: ./vellumark farm status " + arrayJob + "\n");
    return request.wait ? RunFarmWait(dir, console) : kExitOk;
}

int RunFarmStatus(const std::string& jobArg, Console& console)
{
    const JobFolder job = JobFolder::Read(FolderOf(jobArg));
    // One query serves the whole table, so the chunks' states belong to the same moment.
    const std::map<int, TaskState> states = ArrayStates(job.arrayJob);
    char line[256];
    std::string text = "job " + job.arrayJob + ", check job " + job.checkJob + " (" + JobState(job.checkJob) +
                       "), folder " + job.dir + "\n";
    std::snprintf(line, sizeof line, "%-6s %-15s %-12s %-6s %-8s %s\n", "chunk", "frames", "state", "exit",
                  "restarts", "written");
    text += line;
    for (const Chunk& c : job.chunks) {
        const auto it = states.find(c.index);
        // A chunk Slurm has no record of is shown with the defaults: UNKNOWN, no exit status, 0
        // restarts.
        const TaskState t = it == states.end() ? TaskState{} : it->second;
        const int total = FramesOf(job, c.index);
        // 10 frames with 3 files missing show as 7/10. Files that were there before the job count
        // as written too.
        const int written = total - int(MissingFrames(job, c.index).size());
        std::snprintf(line, sizeof line, "%-6d %-15s %-12s %-6s %-8d %d/%d\n", c.index, c.Frames().c_str(),
                      t.state.c_str(), t.exitCode.c_str(), t.restarts, written, total);
        text += line;
    }
    console.Output(text);
    return kExitOk;
}

// Polls until neither the chunks nor the check job can make progress, then judges the result from
// the output files alone.
int RunFarmWait(const std::string& jobArg, Console& console)
{
    const JobFolder job = JobFolder::Read(FolderOf(jobArg));
    std::map<int, TaskState> states;
    for (;;) {
        // Declared outside the loop because the last answer supplies the states in the report
        // below.
        states = ArrayStates(job.arrayJob);
        bool live = false;
        for (const Chunk& c : job.chunks) {
            const auto it = states.find(c.index);
            live = live || (it != states.end() && !Ended(it->second.state));
        }
        // The check job is asked about only once no chunk is live, which saves a query in each
        // earlier round. It must have ended as well before the report is made.
        if (!live && Ended(JobState(job.checkJob)))
            break;
        std::this_thread::sleep_for(std::chrono::duration<double>(kPollSeconds));
    }
    int failedChunks = 0, missingFrames = 0;
    for (const Chunk& c : job.chunks) {
        const std::vector<int> missing = MissingFrames(job, c.index);
        const auto it = states.find(c.index);
        const std::string state = it == states.end() ? "UNKNOWN" : it->second.state;
        // A chunk whose files are all there is fine whatever its state, even failed or forgotten;
        // one that Slurm calls completed is still reported if a file is missing.
        if (missing.empty())
            continue;
        ++failedChunks;
        missingFrames += int(missing.size());
        const std::string log = job.dir + "/logs/chunk-" + std::to_string(c.index) + ".log";
        console.Error("chunk " + std::to_string(c.index) + " (frames " + c.Frames() + "): " + state + ", " +
                      std::to_string(missing.size()) + " of " + std::to_string(FramesOf(job, c.index)) +
                      " frames not written (" + FramesText(missing) + "); log: " + log);
        for (const std::string& problem : FrameProblems(log))
            console.Error("  " + problem);
    }
    if (failedChunks > 0) {
        console.Error(std::to_string(missingFrames) + " of " + std::to_string(job.outputs.size()) +
                      " frames were not written, in " + std::to_string(failedChunks) + " of " +
                      std::to_string(job.chunks.size()) + " chunks");
        return kExitFramesFailed;
    }
    console.Output("job " + job.arrayJob + ": all " + std::to_string(job.outputs.size()) + " frames written\n");
    return kExitOk;
}

int RunFarmCancel(const std::string& jobArg, Console& console)
{
    // Needs jobs.txt for the two ids, so a folder without a submitted job is refused before
    // scancel runs.
    const JobFolder job = JobFolder::Read(FolderOf(jobArg));
    // Both ids go in one call, so the check job does not outlive the array. The job folder and the
    // frames already written stay as they are.
    Cluster({"scancel", job.arrayJob, job.checkJob});
    console.Output("cancelled job " + job.arrayJob + " and its check job " + job.checkJob + "\n");
    return kExitOk;
}

// Reads outputs.txt alone instead of using JobFolder::Read, which insists on jobs.txt: the
// submitter writes that file only after sbatch has accepted the check job, so it may not exist yet
// when this runs.
int RunFarmCheck(const std::string& jobDir, Console& console)
{
    std::istringstream outputs(ReadText(Absolute(jobDir) + "/outputs.txt"));
    std::string line;
    std::vector<int> missing;
    int total = 0;
    while (std::getline(outputs, line)) {
        FrameOutput f;
        std::istringstream fields(line);
        // The same line format as in JobFolder::Read; a change to one reader must be made in the
        // other and in RunFarmRender, which writes it.
        if (!(fields >> f.chunk >> f.number) || !std::getline(fields >> std::ws, f.path))
            throw BatchError(jobDir + "/outputs.txt: not an output line: " + Quoted(line));
        ++total;
        if (ProbePath(f.path) != PathKind::File)
            missing.push_back(f.number);
    }
    if (!missing.empty()) {
        console.Error(std::to_string(missing.size()) + " of " + std::to_string(total) +
                      " frames are missing: " + FramesText(missing));
        // check.sh passes this status on to Slurm as the outcome of the check job.
        return kExitFramesFailed;
    }
    console.Output("all " + std::to_string(total) + " frames are there\n");
    return kExitOk;
}
