// The frame servers of one run: the first, which comes up while the run is
// planned, and those of the lanes past it, which join the run as they come
// up. Each is taken resting from the keeper (server_keeper.h) where it holds
// servers of the run's kind, else started under Wine; at the run's end those
// that kept the protocol rest and go back to the keeper, and the others are
// told Bye or stopped.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "batch/common/frame_protocol.h"
#include "batch/render/servers/frame_server_client.h"
#include "batch/render/servers/server_keeper.h"

/// How long a frame server may take to start (Wine and the plug-in) and to
/// answer a check of the frames' text, seconds.
constexpr double kServerStartSeconds = 120.0;

/// The owner of a run's frame servers, and of the resting ones it took from
/// the keeper that no server has adopted yet.
class RunServers {
public:
    /// Servers started by `command`, in code page `codePage`. Their kind
    /// (ServerKind: some tenths of a millisecond, most of them fontconfig's
    /// folders) is found on a thread of its own meanwhile.
    RunServers(const ServerCommand& command, uint32_t codePage);
    /// Ends every server still held: each told Bye (one that does not end
    /// within seconds is killed), the resting ones no server adopted too.
    ~RunServers();

    const ServerCommand& Command() const { return command_; }
    /// Gives the first server its process ahead of its Start, while the run
    /// is planned: one taken from the keeper, else one started under Wine
    /// (one that cannot start here is started again by its Start, which then
    /// says why).
    void PrepareFirst();
    /// The first server, which stamps the run's frames in order; it has taken
    /// the run's Hello once ServerStarts::AwaitFirst has answered.
    FrameServer& First() { return first_; }
    /// Rests every server that kept the protocol and hands those that rested
    /// to the keeper, with the resting ones no server adopted; those it does
    /// not take are told Bye. Nothing when the run was interrupted or servers
    /// are not kept. After every start has ended (ServerStarts::AwaitAll).
    void Keep();

    RunServers(const RunServers&) = delete;
    RunServers& operator=(const RunServers&) = delete;

private:
    friend class ServerStarts;
    /// Takes up to `most` more resting servers from the keeper.
    void Take(int most);
    /// Has `server` adopt one of the resting servers taken: false when none is left.
    bool Give(FrameServer& server);
    /// The kind, waited for the first time; empty (no server kept) when it
    /// could not be found.
    const std::string& Kind();

    const ServerCommand command_;
    const uint32_t codePage_;
    std::future<std::string> finding_;
    std::mutex kindMutex_;
    bool found_ = false;
    std::string kind_;
    std::mutex keptMutex_;
    std::vector<KeptServer> kept_;  ///< guarded by keptMutex_: taken, not yet adopted
    // Declared after the resting ones, so that they go first: each says Bye
    // and waits a little for its process's end.
    FrameServer first_;
    /// The lanes' servers, by lane past the first; null for one that did not
    /// start. Each is written by its own start alone.
    std::vector<std::unique_ptr<FrameServer>> lanes_;
};

/// The starts of a run's servers once the run has its file of frame slots,
/// whose name goes in the Hello: the first's, on a thread of its own while
/// the caller reads the first frames, and the lanes' past it, a thread each:
/// at once when the run has no scene (no filter can then follow a node: every
/// frame is independent), else once the first says that its frames are. Each
/// lane's server goes to `addLane` as it answers (one whose frames are not
/// independent joins no lane, and still rests at the end); `allOpened` is
/// called once every server started has opened the slot file, or failed to.
/// The destructor waits for every start: made after what `addLane` adds
/// lanes to, it goes before it.
class ServerStarts {
public:
    /// Starts `lanes` servers (the first among them) of `servers` with `hello`.
    ServerStarts(RunServers& servers, const frame_protocol::Hello& hello, int lanes,
                 std::function<bool(FrameServer&)> addLane, std::function<void()> allOpened);
    ~ServerStarts();

    /// Waits for the first server's start, and starts the other lanes when
    /// they wait for it. Its warnings. Throws the BatchError of a first
    /// server that could not start (FrameServer::Start).
    std::vector<std::string> AwaitFirst();
    /// Waits for every start.
    void AwaitAll();

    ServerStarts(const ServerStarts&) = delete;
    ServerStarts& operator=(const ServerStarts&) = delete;

private:
    /// The first server's start; what it throws is kept for AwaitFirst.
    void StartFirst();
    /// A thread for each lane past the first; a lane whose thread cannot be
    /// had is not started.
    void StartLanes();
    /// Lane `k`'s start (k from 0: the second server).
    void StartLane(size_t k);
    /// One more server has opened the slot file, or failed to.
    void Opened();

    RunServers& servers_;
    const frame_protocol::Hello hello_;
    const int lanes_;
    const std::function<bool(FrameServer&)> addLane_;
    const std::function<void()> allOpened_;
    /// Starts that have yet to open the slot file: the first, and the lanes
    /// once they are known to start.
    std::atomic<int> opening_;
    std::thread first_;
    bool firstStarted_ = false;
    std::exception_ptr firstFailed_;
    std::vector<std::string> warnings_;
    std::vector<std::thread> laneStarts_;
};
