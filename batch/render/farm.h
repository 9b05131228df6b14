// The render farm: one render split into chunks of frames, run as a Slurm job
// array on a cluster, with a check job after it.
//
// A farm job is a folder on storage the cluster shares (the job folder):
//   plan.txt          what was asked, for people: the command, the chunks
//   render.args       the render's own arguments, NUL-separated, as each chunk runs them
//   chunks.txt        one line a chunk: its index and its frames ("0 1001-1012")
//   outputs.txt       one line a frame: its chunk, its number and its output path
//   bin               the build's bin/ folder, where every chunk finds vmrender
//   chunk.sh check.sh the scripts Slurm runs
//   logs/             one log a chunk (chunk-K.log), and check.log
//   jobs.txt          the array job's and the check job's ids
// Each chunk is `vmrender render` over its frames with the whole run's range
// (--run-frames), so that it starts with the filters as the single run has them
// at its first frame.
#pragma once

#include <string>
#include <vector>

#include "batch/common/console.h"
#include "batch/render/render_command.h"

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

/// Every chunk's state, exit status and frames written, from Slurm and the
/// job folder. 0, or 2 when the job cannot be found.
int RunFarmStatus(const std::string& job, Console& console);
/// Waits until every chunk and the check have ended: 0 when every frame was
/// written; 1 when some were not, naming them, their chunks and their logs.
int RunFarmWait(const std::string& job, Console& console);
/// Cancels the job's chunks and its check job.
int RunFarmCancel(const std::string& job, Console& console);
/// The check job's work: 0 when every output of the job folder exists.
int RunFarmCheck(const std::string& jobDir, Console& console);
