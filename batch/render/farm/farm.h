// The render farm: one render split into chunks of frames, run as a Slurm job
// array on a cluster, with a check job after it.
//
// A farm job is a folder on storage the cluster shares (the job folder):
//   plan.txt          what was asked, for people: the command, the chunks
//   render.args       the render's own arguments, NUL-separated, as each chunk runs them
//   chunks.txt        one line a chunk: its index and its frames ("0 1001-1012")
//   outputs.txt       one line a frame: its chunk, its number and its output path
//   run-frames        the whole run's frames (--run-frames of every chunk)
//   bin               the build's bin/ folder, where every chunk finds vmrender
//   chunk.sh check.sh the scripts Slurm runs
//   logs/             one log a chunk (chunk-K.log, every attempt's in turn), and check.log
//   records/          one record an attempt of a chunk (chunk-K.job-ARRAYJOB.try-RESTARTS.HOST.PID):
//                     a line for each frame it wrote or left (frame_record.h)
//   jobs.txt          the array job's id, then the check job's, once each is submitted
// Each chunk is `vmrender render` over its frames with the whole run's range
// (--run-frames), so that it starts with the filters as the single run has them
// at its first frame, and --record into a record of its own attempt, so that
// an orphaned first attempt and its rerun never write one file.
//
// The verdicts (status, wait, check) judge each frame by those records alone:
// a frame is the job's when the file at its output is one that an attempt of
// its chunk in this job recorded (written, or left by --skip-existing), by
// inode, size and modification time. A file from an earlier job, one changed
// since, or a chunk Slurm calls COMPLETED without its record, is no frame of
// the job.
#pragma once

#include <string>
#include <vector>

#include "batch/common/console.h"
#include "batch/render/run/render_command.h"

struct FarmRequest {
    NativeRenderRequest render;           ///< the render as one machine would run it
    std::vector<std::string> renderArgs;  ///< its arguments as given, without --frames, --jobs and --progress
    std::string frames;                   ///< the --frames text as given ("" for none)
    int chunk = 10;                       ///< frames a chunk (a Slurm array task)
    std::string partition;                ///< "": the cluster's default
    std::string timeLimit;                ///< Slurm's --time of each chunk; "": the partition's
    int cpusPerTask = 1;                  ///< CPUs of each chunk, its vmrender's threads
    std::vector<std::string> sbatch;      ///< further sbatch options, passed through as they are
    std::string jobDir;                   ///< "": a new folder beside the outputs
    bool wait = false;                    ///< wait for the job's end, as `farm wait`
};

/// Plans and checks the render as `render` does (status 2 before anything is
/// submitted, naming every problem), writes the job folder, submits the chunks
/// and the check job, and prints their ids and the folder. The status: 0
/// submitted (with `wait`: that of RunFarmWait).
int RunFarmRender(const FarmRequest& request, Console& console);

/// `job`: a job folder, or the id of a farm job's array job on this cluster.

/// Every chunk's state, exit status and frames of the job, from Slurm and the
/// records. 0; 1 when a chunk ended with frames not the job's, or Slurm holds
/// it or cannot start it (each named on stderr); 2 when the job cannot be
/// found or the cluster does not answer.
int RunFarmStatus(const std::string& job, Console& console);
/// Waits until every chunk and the check have ended: 0 when every frame is
/// the job's; 1 when some are not, naming them, their chunks and their logs,
/// or as soon as a chunk is seen held or unable to start for a few seconds
/// (named with Slurm's reason; the others go on). 130 at once on SIGINT or
/// SIGTERM (the job goes on); 2 when the cluster has not answered for two
/// minutes.
int RunFarmWait(const std::string& job, Console& console);
/// Cancels the job's chunks and its check job.
int RunFarmCancel(const std::string& job, Console& console);
/// The check job's work: 0 when every frame of the job folder is the job's
/// by its records, else 1 naming those that are not.
int RunFarmCheck(const std::string& jobDir, Console& console);
