// Other programs run to their end: the cluster's commands (sbatch, squeue,
// scontrol, scancel) for the farm.
#pragma once

#include <atomic>
#include <string>
#include <vector>

/// What a program said and how it ended.
struct ProgramResult {
    int status = -1;      ///< its exit status; 128 + the signal when killed; -1 when it could not start
    bool stopped = false; ///< `stop` was set while it ran: it was killed, and `status` is of no use
    std::string out;      ///< its stdout
    std::string err;      ///< its stderr; why it could not start when status is -1
    /// The last line of err (or of out when err is empty), without its newline.
    std::string LastLine() const;
};

/// Runs argv[0] (looked up on PATH) with `argv`, stdin on /dev/null, and waits
/// for its end, keeping what it writes. With `stop` given, a signal that sets
/// it while the program runs ends the wait at once: the program is killed
/// (SIGKILL) and reaped. Throws nothing but std::bad_alloc.
ProgramResult RunProgram(const std::vector<std::string>& argv, const std::atomic<bool>* stop = nullptr);
