// Frame servers kept between runs. A server starts under Wine in about half a
// second, longer than many runs stamp frames; so a run that ended well leaves
// its servers resting (frame_protocol kRest) with the keeper, and the next run
// of the same kind takes them instead of starting its own.
//
// The keeper is this program started with kKeeperArgument, in a session of its
// own: one for each user, listening on a Unix socket in a folder only that
// user may enter (KeeperSocketPath), and answering only that user's processes
// (the peer's credentials are checked on both ends). It holds each server's
// pipes and a pidfd of its process for VELLUMARK_SERVER_LINGER seconds
// (kDefaultLingerSeconds; 0: no server is kept), says Bye to it then, and ends
// when it holds none. A server that ends or speaks while kept is dropped.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "batch/render/posix/processes.h"
#include "batch/render/posix/unique_fd.h"

struct ServerCommand;

/// The argument that makes this program the keeper: `PROGRAM kKeeperArgument SOCKET`.
constexpr const char* kKeeperArgument = "--keep-frame-servers";
/// How long a kept server waits for the next run, in seconds, when
/// VELLUMARK_SERVER_LINGER does not say.
constexpr double kDefaultLingerSeconds = 30;
/// The most seconds VELLUMARK_SERVER_LINGER may say (a day).
constexpr double kMostLingerSeconds = 86400;

/// A resting server: its process, by its pidfd, and its pipes, all owned
/// (close-on-exec). Moved, never copied. Dropped, it is told Bye and left to
/// end by itself.
class KeptServer {
public:
    KeptServer() = default;
    /// `process` (a pidfd's: another's child, or a child handed over), its
    /// stdin `toServer` (non-blocking) and its stdout `fromServer`.
    KeptServer(Process process, UniqueFd toServer, UniqueFd fromServer);
    ~KeptServer() { End(); }
    KeptServer(KeptServer&& other) noexcept = default;
    /// Ends the server held (End) before it takes `other`'s.
    KeptServer& operator=(KeptServer&& other) noexcept;
    KeptServer(const KeptServer&) = delete;
    KeptServer& operator=(const KeptServer&) = delete;

    bool Valid() const { return process_.Valid(); }
    pid_t Pid() const { return process_.Pid(); }
    /// The descriptors, still owned here; -1 for those not held.
    int PidFd() const { return process_.PidFd(); }
    int ToServer() const { return toServer_.Get(); }
    int FromServer() const { return fromServer_.Get(); }

    /// Tells it Bye without waiting for its end (its stdin is non-blocking
    /// and empty: the message fits), and lets go of it.
    void End();
    /// Tells it Bye and closes its pipes; its process stays held, to see its
    /// end (Ended) or to kill it.
    void SayBye();
    /// Kills it (SIGKILL through its pidfd), without waiting, and lets go of it.
    void Kill();
    /// Lets go of it without a word: another process holds it now.
    void LetGo();
    /// Whether its process has ended.
    bool Ended() { return process_.Ended(); }
    /// Hands its process and its pipes over into those given; this object then holds none.
    void HandOver(Process& process, UniqueFd& toServer, UniqueFd& fromServer);

private:
    Process process_;
    UniqueFd toServer_;
    UniqueFd fromServer_;
};

/// VELLUMARK_SERVER_LINGER in seconds (kDefaultLingerSeconds when unset; 0
/// when it is not a number of seconds from 0 to kMostLingerSeconds).
double ServerLingerSeconds();

/// What a server started by `command` in `codePage` depends on beyond its
/// Hello, so that only a run of the same kind takes it: the files of this
/// program, the Wine wrapper and the server (each by path, device, inode, size
/// and time of change), the working folder, the CPU affinity mask, the
/// environment (but for a shell's `_`, `PWD`, `OLDPWD` and `SHLVL`) and the
/// fonts fontconfig gives Wine (font_folders.h). Empty when servers are not
/// kept: a linger of 0, a server log asked for (VELLUMARK_SERVER_LOG, which a
/// kept server would not write to), or no folder for the keeper
/// (KeeperSocketPath).
std::string ServerKind(const ServerCommand& command, uint32_t codePage);

/// Where the keeper listens: `$XDG_RUNTIME_DIR/vellumark/frame-servers` when
/// that is set, else `/tmp/vellumark-servers-UID/frame-servers`, the folder made when
/// missing. False when that folder is not a folder of this user's that no one
/// else may enter: then no server is kept.
bool KeeperSocketPath(std::string& path);

/// Takes up to `most` resting servers of `kind` from the keeper: none when
/// `kind` is empty, no keeper runs, or it holds none of that kind. Each is the
/// caller's to greet or to end. Never fails.
std::vector<KeptServer> TakeKeptServers(const std::string& kind, int most);

/// Hands the resting `servers` to the keeper for `lingerSeconds`, starting it
/// when none runs. Those it took are let go of here and removed from
/// `servers`; those left (no keeper could be reached) are the caller's to end.
void KeepServers(const std::string& kind, double lingerSeconds, std::vector<KeptServer>& servers);

/// The keeper's life, listening on `socketPath`: the process's exit status
/// (0; 0 at once when another keeper holds the socket).
int RunServerKeeper(const std::string& socketPath);
