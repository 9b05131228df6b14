// Other processes: each one this program starts, or is handed, has one
// owner, a Process; and programs run to their end (the cluster's commands,
// sbatch, squeue, scontrol and scancel, for the farm).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <string>
#include <vector>

#include "batch/render/posix/unique_fd.h"

/// How to start a program.
struct Launch {
    /// One of the program's descriptors 0, 1 and 2: a descriptor of this
    /// process's (not owned here), or else the file at `path` opened with `flags`.
    struct Stream {
        int fd = -1;
        std::string path = "/dev/null";
        int flags = 0;  ///< open(2)'s flags; O_RDONLY when 0 for stdin, else O_WRONLY
        mode_t mode = 0644;
    };
    std::vector<std::string> argv;  ///< argv[0] is the program's path
    bool searchPath = false;        ///< argv[0] is looked up on PATH
    Stream in, out, err;            ///< each /dev/null unless named
    /// The program gets no other descriptor of this process's, even one left
    /// open across exec; else it gets those (none of this program's).
    bool closeOthers = false;
    enum class Group {
        Same,     ///< this process's group and session
        Own,      ///< a process group of its own: a Ctrl-C at the terminal does not reach it
        Session,  ///< a session of its own, every signal at its default and none blocked
    };
    Group group = Group::Same;
    /// Signals the program starts with at their default action (one this
    /// process ignores would be ignored there too).
    std::vector<int> defaultSignals;
    /// The program's environment as NAME=VALUE strings; null: this process's.
    const std::vector<std::string>* environment = nullptr;
};

/// One process: a child this process started, reaped here, or one handed over
/// by its pidfd (a resting frame server from the keeper), of which only its
/// end is seen. Moved, never copied. Dropped while it runs, it is killed
/// (SIGKILL) and, a child, reaped: no process outlives its owner unless it is
/// let go (Release).
class Process {
public:
    Process() = default;
    /// A process another one started, by its pidfd (owned from here on);
    /// `pid` names it.
    Process(pid_t pid, UniqueFd pidfd);
    ~Process() { Kill(); }
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    /// Starts `launch`'s program as this object's process (killing any it held).
    /// False with `problem` set (the system's reason, such as "No such file or
    /// directory") when it cannot start.
    bool Start(const Launch& launch, std::string& problem);

    /// Whether this object holds a process (ended or not).
    bool Valid() const { return pid_ >= 0; }
    pid_t Pid() const { return pid_; }
    /// Its pidfd, still owned here; -1 when the kernel gave none.
    int PidFd() const { return pidfd_.Get(); }
    /// Whether this process started it (its exit status is then known).
    bool IsChild() const { return child_; }

    /// Whether it has ended (true when none is held); with `block`, waits for
    /// that. A child is reaped, its status kept.
    bool Ended(bool block = false);
    /// A child's wait status (waitpid(2)'s) once it has ended; 0 otherwise.
    int WaitStatus() const { return status_; }
    /// A child's exit status once it has ended: 128 + the signal for one
    /// killed by a signal; -1 for one not ended, or not this process's child.
    int ExitStatus() const;

    /// Sends SIGKILL unless it has ended: through its pidfd when it has one,
    /// so that no other process that took its id is reached. Does not wait.
    void SendKill();
    /// Kills it (SendKill) and waits for its end.
    void Kill();
    /// This process as one to hand to another process: its id and its pidfd
    /// (an empty Process when it has none or has ended). This object then holds
    /// none, and a child of this one is no longer reaped here.
    Process HandOver();
    /// Lets it go, neither killed nor waited for: it runs on as it will (a
    /// child unreaped until this process ends). This object then holds none.
    void Release();

private:
    pid_t pid_ = -1;
    UniqueFd pidfd_;
    bool child_ = false;
    bool ended_ = true;
    int status_ = 0;
};

/// What a program said and how it ended.
struct ProgramResult {
    int status = -1;       ///< its exit status; 128 + the signal when killed; -1 when it could not start
    bool stopped = false;  ///< `stop` was set while it ran: it was killed, and `status` is of no use
    std::string out;       ///< its stdout
    std::string err;       ///< its stderr; why it could not start when status is -1
    /// The last line of err (or of out when err is empty), without its newline.
    std::string LastLine() const;
};

/// Runs argv[0] (looked up on PATH) with `argv`, stdin on /dev/null, and waits
/// for its end, keeping what it writes. With `stop` given, a signal that sets
/// it while the program runs ends the wait at once: the program is killed
/// (SIGKILL) and reaped. Throws nothing but std::bad_alloc (the program is
/// then killed and reaped).
ProgramResult RunProgram(const std::vector<std::string>& argv, const std::atomic<bool>* stop = nullptr);
