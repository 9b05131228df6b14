#include "batch/render/servers/run_servers.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "batch/common/batch_error.h"

namespace fp = frame_protocol;

namespace {

/// The longest a server may take to rest after its run, seconds.
constexpr double kRestSeconds = 10.0;

}  // namespace

RunServers::RunServers(const ServerCommand& command, uint32_t codePage) : command_(command), codePage_(codePage)
{
    try {
        finding_ = std::async(std::launch::async, [command, codePage] { return ServerKind(command, codePage); });
    } catch (const std::system_error&) {
        kind_ = ServerKind(command, codePage);
        found_ = true;
    }
}

RunServers::~RunServers() = default;

void RunServers::PrepareFirst()
{
    Take(1);
    if (Give(first_))
        return;
    try {
        first_.Spawn(command_, codePage_);
    } catch (const BatchError&) {
    }
}

void RunServers::Take(int most)
{
    std::vector<KeptServer> got = TakeKeptServers(Kind(), most);
    const std::lock_guard<std::mutex> hold(keptMutex_);
    for (KeptServer& s : got)
        kept_.push_back(std::move(s));
}

bool RunServers::Give(FrameServer& server)
{
    const std::lock_guard<std::mutex> hold(keptMutex_);
    if (kept_.empty())
        return false;
    server.Adopt(std::move(kept_.back()));
    kept_.pop_back();
    return true;
}

void RunServers::Keep()
{
    if (Kind().empty() || gInterrupted)
        return;
    std::vector<KeptServer> resting;
    std::vector<FrameServer*> servers{&first_};
    for (const auto& lane : lanes_)
        if (lane)
            servers.push_back(lane.get());
    for (FrameServer* s : servers) {
        KeptServer r;
        if (s->Rest(kRestSeconds, r))
            resting.push_back(std::move(r));
    }
    {
        const std::lock_guard<std::mutex> hold(keptMutex_);
        for (KeptServer& s : kept_)
            resting.push_back(std::move(s));
        kept_.clear();
    }
    // Those the keeper does not take are told Bye as they go.
    KeepServers(Kind(), ServerLingerSeconds(), resting);
}

const std::string& RunServers::Kind()
{
    const std::lock_guard<std::mutex> hold(kindMutex_);
    if (!found_) {
        found_ = true;
        try {
            kind_ = finding_.get();
        } catch (const std::exception&) {
            kind_.clear();
        }
    }
    return kind_;
}

ServerStarts::ServerStarts(RunServers& servers, const fp::Hello& hello, int lanes,
                           std::function<bool(FrameServer&)> addLane, std::function<void()> allOpened)
    : servers_(servers), hello_(hello), lanes_(std::max(lanes, 1)), addLane_(std::move(addLane)),
      allOpened_(std::move(allOpened)), opening_(1 + (lanes_ > 1 && hello.sceneName.empty() ? lanes_ - 1 : 0))
{
    FrameServer& first = servers_.First();
    servers_.Take(lanes_ - (first.HasProcess() ? 1 : 0));
    if (!first.HasProcess())
        servers_.Give(first);
    // Wine and the plug-in start while the caller reads the first frames.
    try {
        first_ = std::thread([this] { StartFirst(); });
    } catch (const std::system_error&) {
        // Started by AwaitFirst, on the calling thread.
    }
    if (lanes_ > 1 && hello_.sceneName.empty())
        StartLanes();
}

ServerStarts::~ServerStarts() { AwaitAll(); }

void ServerStarts::StartFirst()
{
    firstStarted_ = true;
    try {
        servers_.First().Start(servers_.Command(), hello_, kServerStartSeconds, warnings_);
        // With a scene, the others start once the first says the frames are independent.
        if (lanes_ > 1 && !hello_.sceneName.empty() && servers_.First().FramesIndependent())
            opening_ += lanes_ - 1;
    } catch (...) {
        firstFailed_ = std::current_exception();
    }
    Opened();
}

std::vector<std::string> ServerStarts::AwaitFirst()
{
    if (first_.joinable())
        first_.join();
    else if (!firstStarted_)
        StartFirst();
    if (firstFailed_)
        std::rethrow_exception(firstFailed_);
    if (lanes_ > 1 && !hello_.sceneName.empty() && servers_.First().FramesIndependent())
        StartLanes();
    return std::move(warnings_);
}

void ServerStarts::StartLanes()
{
    servers_.lanes_.resize(size_t(lanes_ - 1));
    for (size_t k = 0; k < servers_.lanes_.size(); ++k) {
        try {
            laneStarts_.emplace_back([this, k] { StartLane(k); });
        } catch (const std::system_error&) {
            Opened();  // the run goes on with the lanes it has
        }
    }
}

void ServerStarts::StartLane(size_t k)
{
    std::unique_ptr<FrameServer>& server = servers_.lanes_[k];
    bool opened = false;
    try {
        server = std::make_unique<FrameServer>();
        servers_.Give(*server);
        std::vector<std::string> ignored;  // the first server's warnings are theirs
        server->Start(servers_.Command(), hello_, kServerStartSeconds, ignored);
        opened = true;
        Opened();
        // One that joins no lane still rests at the end.
        if (server->FramesIndependent())
            addLane_(*server);
    } catch (...) {
        if (!opened)
            Opened();
        server.reset();  // the run goes on with the lanes it has
    }
}

void ServerStarts::AwaitAll()
{
    if (first_.joinable())
        first_.join();
    for (std::thread& t : laneStarts_)
        if (t.joinable())
            t.join();
}

void ServerStarts::Opened()
{
    if (--opening_ == 0)
        allOpened_();
}
