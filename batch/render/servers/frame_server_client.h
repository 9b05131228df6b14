// vmrender's side of the frame server: vmbatch.exe in its `serve` mode,
// started under the project's Wine for a run, or taken resting from the
// keeper (server_keeper.h), driven over its stdin and stdout
// (batch/common/frame_protocol.h). Its stderr, where Wine also
// writes, goes to a log file or to an unnamed file of the run's, read when
// the server ends, never to the protocol's pipes.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "batch/common/frame_protocol.h"
#include "batch/render/posix/processes.h"
#include "batch/render/posix/unique_fd.h"
#include "batch/render/servers/server_keeper.h"

/// Set from a signal handler when the user interrupts the run; every wait
/// on the server gives up soon after.
extern std::atomic<bool> gInterrupted;

/// The folder this program was started from (the build's bin/, where the
/// frame server and the Wine wrapper are built beside it); "." when unknown.
std::string ProgramDirectory();

/// How to start the server.
struct ServerCommand {
    std::string wineRun;    ///< runs a Windows program under the project's Wine: `wineRun EXE ARGS...`, in the
                            ///< code page that VELLUMARK_CODEPAGE names (kCodePageVariable); it must become
                            ///< the program (exec) and leave no process of its own behind
    std::string serverExe;  ///< vmbatch.exe
    std::string log;        ///< the server's stderr; empty: an unnamed file of the run's (FrameServer::LastSaid)
};

/// The command from the environment: VELLUMARK_WINE_RUN (default: wine-run
/// beside this program), VELLUMARK_FRAME_SERVER (default: vmbatch.exe beside
/// it) and VELLUMARK_SERVER_LOG (default: none).
ServerCommand ServerCommandFromEnvironment();

/// Runs `command.serverExe ARGS...` under `command.wineRun` to its end, with
/// stdin and stdout on /dev/null. True when it exits with status 0; else
/// false with `problem` set: the last line it wrote on stderr (without a
/// leading "vellumark: "), "status N" when it wrote none, or why it could not
/// be run ("WINE-RUN: cannot run (reason)").
bool RunWindowsCommand(const ServerCommand& command, const std::vector<std::string>& args, std::string& problem);

class FrameServer {
public:
    FrameServer() = default;
    /// Says goodbye and waits a little for the server to end; kills it then.
    ~FrameServer();

    /// Starts the server (unless Spawn or Adopt did), with VELLUMARK_CODEPAGE set to
    /// hello.codePage, and gives it `hello` (without a slot file: a check
    /// only, no frames follow). A server taken from the keeper that has ended,
    /// does not answer within a few seconds or answers what belongs to no
    /// Hello is stopped, and one started here takes its place. Throws
    /// BatchError: with the status the server gives (2) and its own lines when
    /// it refuses the run (each bad block, the scene, the plug-in); status 2
    /// naming the program when the server or its Wine wrapper is missing or
    /// cannot be run; status 1 naming what happened when the server ends,
    /// breaks the protocol or does not answer within `timeoutSeconds`; status
    /// 130 when interrupted. The server's warnings go to `warnings`.
    void Start(const ServerCommand& command, const frame_protocol::Hello& hello, double timeoutSeconds,
               std::vector<std::string>& warnings);

    /// Starts the server's process alone, in code page `codePage`, ahead of
    /// a Start with a Hello of that code page, which then only greets it (a
    /// server never greeted is told goodbye and ends). Throws BatchError as
    /// Start does when it cannot start.
    void Spawn(const ServerCommand& command, uint32_t codePage);

    /// Takes a resting server from the keeper in place of a Spawn. A Start
    /// that finds it ended starts a new one in its place.
    void Adopt(KeptServer server);

    /// Whether Spawn or Adopt gave this object a server.
    bool HasProcess() const { return process_.Valid(); }

    /// Has a server that kept the protocol through its run rest (kRest), and
    /// hands it over, this object then holding none. False when it cannot:
    /// the server ended, broke the protocol, was stopped, or answered that it
    /// cannot rest or not within `timeoutSeconds` (then it is stopped or left to end).
    bool Rest(double timeoutSeconds, KeptServer& rested);

    /// Has the server check the per-frame text of `frames` (the Hello asked for
    /// tokens): the lines it answers, one for each problem, go to `problems`.
    /// Throws BatchError (status 1) when the server ends, breaks the protocol
    /// or does not answer within `timeoutSeconds` (status 130 when interrupted).
    void Check(const std::vector<TokenFrame>& frames, double timeoutSeconds, std::vector<std::string>& problems);

    /// Has the server bring its filters to the state that `frames` (left out
    /// of this run, nearest first) would have given them: `done` when they all
    /// have it (frames farther back change nothing). False with `problem` set
    /// when the filters could not be brought to it (the server's lines), or
    /// the server ended, broke the protocol or did not answer within
    /// `timeoutSeconds` (it is then stopped; "interrupted" when the run was).
    bool Warm(const std::vector<frame_protocol::WarmFrame>& frames, double timeoutSeconds, bool& done,
              std::string& problem);

    enum class Outcome {
        Answered,     ///< `ok` and `lines` hold the server's answer
        Ended,        ///< the server ended, or broke the protocol and was stopped; `why` says how
        TimedOut,     ///< no answer within the limit; the server was stopped
        Interrupted,  ///< the user interrupted the run; the server was stopped
    };
    /// Has the server stamp one frame in its slot, waiting at most
    /// `limitSeconds` for the answer.
    /// `changed` gets the rows the filters changed (every row unless the
    /// answer says otherwise).
    Outcome RunFrame(const frame_protocol::Frame& frame, double limitSeconds, bool& ok, std::vector<std::string>& lines,
                     std::vector<frame_protocol::RowRange>& changed, std::string& why);

    /// After Start: whether the server said its frames are independent (see
    /// frame_protocol::kReady), so that other servers may stamp some of them.
    bool FramesIndependent() const { return independent_; }

    FrameServer(const FrameServer&) = delete;
    FrameServer& operator=(const FrameServer&) = delete;

private:
    enum class Wait { Message, Ended, TimedOut, Interrupted };
    /// Sends `message` and reads the server's answer, which must be of type
    /// `answer`, into `payload`. False with `problem` set ("interrupted" when
    /// the run was; `during`, "while checking the frames' text", words the
    /// others) when the server ends, breaks the protocol or does not answer
    /// within `timeoutSeconds`.
    bool Exchange(const std::string& message, uint32_t answer, double timeoutSeconds, const std::string& during,
                  std::string& payload, std::string& problem);
    /// Stops a server that broke the protocol (`broken_` says how): the line that says so.
    std::string StopBroken();
    Wait ReadMessage(double timeoutSeconds, uint32_t& type, std::string& payload);
    /// Sends the Hello and reads the answer, all within `timeoutSeconds`.
    Wait Greet(const std::string& helloMessage, double timeoutSeconds, uint32_t& type, std::string& payload);
    /// False when the server is gone, the run is interrupted, or the pipe is
    /// still full at `deadline`.
    bool Send(const std::string& message,
              std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
    /// A server whose pipe broke is ending: waits a little for its exit
    /// status, then kills it.
    void AwaitEnd();
    /// Kills the server and waits for its end.
    void Kill();
    /// How the server ended, with the last line of this project's it wrote
    /// on stderr when it has one ("it exited with status 2; it said: ...").
    std::string EndText();
    /// The last "vellumark: " line of the server's stderr, without those
    /// words; "" when it wrote none or writes to a log.
    std::string LastSaid() const;

    /// Started here (a child, its exit status known), or adopted from the keeper.
    Process process_;
    UniqueFd toServer_;    ///< its stdin, non-blocking
    UniqueFd fromServer_;  ///< its stdout
    UniqueFd errors_;      ///< the stderr of a server started here without a log: an unnamed file; else none
    std::string buffer_;
    std::string broken_;  ///< how the server broke the protocol; "" while it keeps it
    bool independent_ = false;
};
