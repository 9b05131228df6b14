#include "batch/render/servers/server_keeper.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "batch/common/frame_protocol.h"
#include "batch/render/servers/font_folders.h"
#include "batch/render/servers/frame_server_client.h"
#include "batch/render/posix/posix_files.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

namespace fp = frame_protocol;

/// The socket's messages are framed as the frame protocol's (a type, a
/// length, the payload) and written with its Writer. Each request starts with
/// kKeeperVersion and is answered with one message of its own type:
///   Take: u32 most, kind                             -> u32 n, n x i32 pid; 3n descriptors
///   Keep: u32 n, f64 linger, kind, n x i32 pid; 3n descriptors -> u32 n taken
/// Each server's descriptors are its pidfd, its stdin and its stdout, in that order.
constexpr uint32_t kTake = 0x454B4154;
constexpr uint32_t kKeep = 0x5045454B;
/// Changes whenever a request's or an answer's layout does: a keeper of
/// another build answers no request it cannot read.
constexpr uint32_t kKeeperVersion = 1;
/// The most servers one message carries (three descriptors each).
constexpr uint32_t kMostInMessage = 8;
/// The most servers the keeper holds of one kind, and of all kinds.
constexpr size_t kMostOfAKind = 8;
constexpr size_t kMostHeld = 32;
/// The longest kind a request may name, and the largest message.
constexpr size_t kMostKindBytes = 60000;
constexpr size_t kMostRequestBytes = 65536;
/// How long either end waits for the other's message.
constexpr int kExchangeSeconds = 2;
/// How long a server told Bye has to end before it is killed.
constexpr double kEndingSeconds = 5;
/// The most keepers one run starts before it gives up keeping its servers.
constexpr int kMostStarts = 3;
/// How long a keeper that holds no server waits for one before it ends.
constexpr double kIdleSeconds = 3;

/// The payload of `bytes` when they are one whole message; its type in `type`.
bool PayloadOf(const std::string& bytes, uint32_t& type, std::string& payload)
{
    uint32_t size = 0;
    if (bytes.size() < fp::kHeadBytes || !fp::DecodeHead(bytes.data(), type, size) ||
        size != bytes.size() - fp::kHeadBytes)
        return false;
    payload = bytes.substr(fp::kHeadBytes);
    return true;
}

/// Whether the process at the other end of `socket` is this user's.
bool PeerIsThisUser(int socket)
{
    ucred peer = {};
    socklen_t size = sizeof peer;
    return getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof peer &&
           peer.uid == geteuid();
}

void SetTimeouts(int socket, int seconds)
{
    const timeval limit{seconds, 0};
    setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

bool SendMessage(int socket, const std::string& bytes, const std::vector<int>& fds)
{
    iovec part{const_cast<char*>(bytes.data()), bytes.size()};
    msghdr m = {};
    m.msg_iov = &part;
    m.msg_iovlen = 1;
    std::vector<char> control(CMSG_SPACE(sizeof(int) * std::max<size_t>(fds.size(), 1)), 0);
    if (!fds.empty()) {
        m.msg_control = control.data();
        m.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    ssize_t n;
    while ((n = sendmsg(socket, &m, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    return n == ssize_t(bytes.size());
}

/// One message and the descriptors it carries (close-on-exec). False, with
/// every descriptor received closed, when none came whole.
bool ReceiveMessage(int socket, std::string& bytes, std::vector<UniqueFd>& fds)
{
    bytes.assign(kMostRequestBytes, '\0');
    fds.clear();
    iovec part{&bytes[0], bytes.size()};
    std::vector<char> control(CMSG_SPACE(sizeof(int) * 3 * kMostInMessage), 0);
    msghdr m = {};
    m.msg_iov = &part;
    m.msg_iovlen = 1;
    m.msg_control = control.data();
    m.msg_controllen = control.size();
    ssize_t n;
    while ((n = recvmsg(socket, &m, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); n >= 0 && c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            fds.emplace_back(fd);
        }
    }
    if (n <= 0 || (m.msg_flags & (MSG_TRUNC | MSG_CTRUNC))) {
        fds.clear();
        return false;
    }
    bytes.resize(size_t(n));
    return true;
}

/// A connection to the keeper at `path` whose peer is this user's; none, with
/// errno set, when none answers.
UniqueFd ConnectKeeper(const std::string& path)
{
    UniqueFd s(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!s.Valid())
        return s;
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (connect(s.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        s.Reset();
        return s;
    }
    if (!PeerIsThisUser(s.Get())) {
        s.Reset();
        errno = EPERM;
        return s;
    }
    SetTimeouts(s.Get(), kExchangeSeconds);
    return s;
}

/// Starts the keeper, this program in a session of its own, with nothing of
/// this process's but its environment: an empty Process when it cannot
/// start. It is waited for only if it ends at once (another keeper held the
/// socket's lock), and otherwise let go: it outlives this process.
Process StartKeeper(const std::string& path)
{
    Process keeper;
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return keeper;
    self[n] = '\0';
    Launch launch;
    launch.argv = {self, kKeeperArgument, path};
    launch.closeOthers = true;
    launch.group = Launch::Group::Session;
    std::string problem;
    keeper.Start(launch, problem);
    return keeper;
}

/// The `i`th server of a message, `pid` with its three descriptors there,
/// taken out of `fds`.
KeptServer ServerOf(pid_t pid, std::vector<UniqueFd>& fds, size_t i)
{
    return KeptServer(Process(pid, std::move(fds[3 * i])), std::move(fds[3 * i + 1]), std::move(fds[3 * i + 2]));
}

bool Readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
}

// --- the keeper

struct Held {
    std::string kind;
    KeptServer server;
    Clock::time_point until;
};

struct Ending {
    KeptServer server;  ///< told Bye: its process alone is held
    Clock::time_point killAt;
};

class Keeper {
public:
    /// Answers the connections of `listener` (not owned).
    explicit Keeper(int listener) : listener_(listener), idleSince_(Clock::now()) {}

    int Run()
    {
        for (;;) {
            const auto now = Clock::now();
            Sweep(now);
            if (held_.empty() && ending_.empty() && now - idleSince_ >= Seconds(kIdleSeconds))
                return 0;
            std::vector<pollfd> watched{pollfd{listener_, POLLIN, 0}};
            for (const Held& h : held_) {
                watched.push_back(pollfd{h.server.PidFd(), POLLIN, 0});
                watched.push_back(pollfd{h.server.FromServer(), POLLIN, 0});
            }
            for (const Ending& e : ending_)
                watched.push_back(pollfd{e.server.PidFd(), POLLIN, 0});
            auto next =
                held_.empty() && ending_.empty() ? idleSince_ + Seconds(kIdleSeconds) : Clock::time_point::max();
            for (const Held& h : held_)
                next = std::min(next, h.until);
            for (const Ending& e : ending_)
                next = std::min(next, e.killAt);
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
            const int n = poll(watched.data(), watched.size(), int(std::clamp<long long>(wait, 0, 60000)));
            if (n > 0 && (watched[0].revents & POLLIN))
                Accept();
        }
    }

private:
    static Clock::duration Seconds(double s)
    {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
    }

    /// Drops servers that ended or spoke while kept, ends those whose time is
    /// up, and forgets those that ended after Bye.
    void Sweep(Clock::time_point now)
    {
        const bool busy = !held_.empty() || !ending_.empty();
        for (auto it = held_.begin(); it != held_.end();) {
            if (Readable(it->server.PidFd()) || Readable(it->server.FromServer())) {
                it->server.Kill();
                it = held_.erase(it);
            } else if (now >= it->until) {
                Retire(std::move(it->server), now);
                it = held_.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = ending_.begin(); it != ending_.end();) {
            if (it->server.Ended()) {
                it->server.LetGo();
                it = ending_.erase(it);
            } else if (now >= it->killAt) {
                it->server.Kill();
                it = ending_.erase(it);
            } else {
                ++it;
            }
        }
        if (busy && held_.empty() && ending_.empty())
            idleSince_ = now;
    }

    void Retire(KeptServer server, Clock::time_point now)
    {
        server.SayBye();
        ending_.push_back(Ending{std::move(server), now + Seconds(kEndingSeconds)});
    }

    void Accept()
    {
        for (;;) {
            const UniqueFd c(accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
            if (!c.Valid())
                return;
            if (PeerIsThisUser(c.Get())) {
                SetTimeouts(c.Get(), kExchangeSeconds);
                Answer(c.Get());
            }
            idleSince_ = Clock::now();
        }
    }

    void Answer(int client)
    {
        std::string bytes;
        std::vector<UniqueFd> fds;
        if (!ReceiveMessage(client, bytes, fds))
            return;
        uint32_t op = 0;
        std::string payload;
        if (!PayloadOf(bytes, op, payload))
            return;
        fp::Reader r(payload);
        const bool known = r.U32() == kKeeperVersion;
        if (known && op == kTake && fds.empty()) {
            const uint32_t most = std::min(r.U32(), kMostInMessage);
            const std::string kind = r.Str();
            if (r.Ok() && r.AtEnd())
                Give(client, kind, most);
            return;
        }
        if (known && op == kKeep) {
            const uint32_t n = r.U32();
            const double linger = r.F64();
            const std::string kind = r.Str();
            std::vector<pid_t> pids;
            for (uint32_t i = 0; i < n && r.Ok() && i < kMostInMessage; ++i)
                pids.push_back(r.I32());
            if (r.Ok() && r.AtEnd() && n <= kMostInMessage && fds.size() == 3 * size_t(n) && !kind.empty() &&
                kind.size() <= kMostKindBytes && std::isfinite(linger) && linger > 0 && linger <= kMostLingerSeconds) {
                Take(kind, linger, pids, fds);
                fp::Writer reply;
                reply.U32(n);
                SendMessage(client, reply.Message(kKeep), {});
                return;
            }
        }
    }

    /// Sends up to `most` servers of `kind`, those kept last first.
    void Give(int client, const std::string& kind, uint32_t most)
    {
        std::vector<size_t> chosen;
        for (size_t i = held_.size(); i-- > 0 && chosen.size() < most;)
            if (held_[i].kind == kind)
                chosen.push_back(i);
        fp::Writer reply;
        reply.U32(uint32_t(chosen.size()));
        std::vector<int> fds;
        for (size_t i : chosen) {
            const KeptServer& s = held_[i].server;
            reply.I32(s.Pid());
            fds.insert(fds.end(), {s.PidFd(), s.ToServer(), s.FromServer()});
        }
        // Not sent: they stay here.
        if (!SendMessage(client, reply.Message(kTake), fds))
            return;
        std::sort(chosen.begin(), chosen.end());
        for (size_t k = chosen.size(); k-- > 0;) {
            held_[chosen[k]].server.LetGo();
            held_.erase(held_.begin() + std::ptrdiff_t(chosen[k]));
        }
    }

    void Take(const std::string& kind, double linger, const std::vector<pid_t>& pids, std::vector<UniqueFd>& fds)
    {
        const auto now = Clock::now();
        for (size_t i = 0; i < pids.size(); ++i) {
            KeptServer s = ServerOf(pids[i], fds, i);
            const size_t ofKind =
                size_t(std::count_if(held_.begin(), held_.end(), [&](const Held& h) { return h.kind == kind; }));
            if (ofKind >= kMostOfAKind || held_.size() >= kMostHeld)
                Retire(std::move(s), now);
            else
                held_.push_back(Held{kind, std::move(s), now + Seconds(linger)});
        }
        fds.clear();
    }

    int listener_;
    std::vector<Held> held_;
    std::vector<Ending> ending_;
    Clock::time_point idleSince_;  ///< since when it held no server and had no request
};

}  // namespace

KeptServer::KeptServer(Process process, UniqueFd toServer, UniqueFd fromServer)
    : process_(std::move(process)), toServer_(std::move(toServer)), fromServer_(std::move(fromServer))
{
}

KeptServer& KeptServer::operator=(KeptServer&& other) noexcept
{
    if (this != &other) {
        End();
        process_ = std::move(other.process_);
        toServer_ = std::move(other.toServer_);
        fromServer_ = std::move(other.fromServer_);
    }
    return *this;
}

void KeptServer::SayBye()
{
    if (toServer_.Valid()) {
        const std::string bye = frame_protocol::EncodeBye();
        ssize_t n;
        while ((n = write(toServer_.Get(), bye.data(), bye.size())) < 0 && errno == EINTR) {
        }
    }
    toServer_.Reset();
    fromServer_.Reset();
}

void KeptServer::End()
{
    SayBye();
    process_.Release();
}

void KeptServer::Kill()
{
    process_.SendKill();
    LetGo();
}

void KeptServer::LetGo()
{
    toServer_.Reset();
    fromServer_.Reset();
    process_.Release();
}

void KeptServer::HandOver(Process& process, UniqueFd& toServer, UniqueFd& fromServer)
{
    process = std::move(process_);
    toServer = std::move(toServer_);
    fromServer = std::move(fromServer_);
}

double ServerLingerSeconds()
{
    const char* v = std::getenv("VELLUMARK_SERVER_LINGER");
    if (!v || !*v)
        return kDefaultLingerSeconds;
    char* end = nullptr;
    const double s = std::strtod(v, &end);
    if (end == v || *end || !std::isfinite(s) || s < 0 || s > kMostLingerSeconds)
        return 0;
    return s;
}

std::string ServerKind(const ServerCommand& command, uint32_t codePage)
{
    if (ServerLingerSeconds() <= 0 || !command.log.empty())
        return std::string();
    std::string kind = "vellumark frame server " + std::to_string(frame_protocol::kVersion) + "\ncode page " +
                       std::to_string(codePage) + "\n";
    for (const std::string& path : {std::string("/proc/self/exe"), command.wineRun, command.serverExe}) {
        struct stat st = {};
        if (stat(path.c_str(), &st) != 0)
            return std::string();
        kind += "file " + path + " " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + " " +
                std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_ctim.tv_sec) + "." +
                std::to_string(st.st_ctim.tv_nsec) + "\n";
    }
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd))
        return std::string();
    kind += "folder " + std::string(cwd) + "\n";
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(0, sizeof mask, &mask) != 0)
        return std::string();
    kind += "cpus";
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &mask))
            kind += " " + std::to_string(cpu);
    kind += "\n";
    // But what a shell sets for its own bookkeeping (the last command, the
    // folders, the nesting), and the code page, which the server is started in.
    const auto ignored = [](const char* entry) {
        for (const char* name : {"_", "OLDPWD", "PWD", "SHLVL", kCodePageVariable}) {
            const size_t n = std::strlen(name);
            if (std::strncmp(entry, name, n) == 0 && entry[n] == '=')
                return true;
        }
        return false;
    };
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (!ignored(*e))
            env.push_back(*e);
    std::sort(env.begin(), env.end());
    for (const std::string& e : env)
        kind += "env " + e + "\n";
    // The fonts the server would find through fontconfig at its start; those
    // of its Wine prefix, and the prefix's font settings, the server itself
    // watches (it ends at a Hello after they changed).
    std::string socket;
    if (!KeeperSocketPath(socket))
        return std::string();
    kind += "fonts " + FontFoldersFingerprint(ParentDirectory(socket)) + "\n";
    return kind.size() <= kMostKindBytes ? kind : std::string();
}

bool KeeperSocketPath(std::string& path)
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string dir = runtime && runtime[0] == '/' ? std::string(runtime) + "/vellumark"
                                                         : "/tmp/vellumark-servers-" + std::to_string(geteuid());
    mkdir(dir.c_str(), 0700);
    struct stat st = {};
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0)
        return false;
    path = dir + "/frame-servers";
    return path.size() < sizeof(sockaddr_un::sun_path);
}

std::vector<KeptServer> TakeKeptServers(const std::string& kind, int most)
{
    std::vector<KeptServer> taken;
    std::string path;
    if (kind.empty() || most <= 0 || !KeeperSocketPath(path))
        return taken;
    const UniqueFd s = ConnectKeeper(path);
    if (!s.Valid())
        return taken;
    fp::Writer request;
    request.U32(kKeeperVersion);
    request.U32(uint32_t(std::min<int>(most, int(kMostInMessage))));
    request.Str(kind);
    std::string reply, payload;
    std::vector<UniqueFd> fds;
    uint32_t type = 0;
    if (SendMessage(s.Get(), request.Message(kTake), {}) && ReceiveMessage(s.Get(), reply, fds) &&
        PayloadOf(reply, type, payload) && type == kTake) {
        fp::Reader r(payload);
        const uint32_t n = r.U32();
        std::vector<pid_t> pids;
        for (uint32_t i = 0; i < n && r.Ok() && i < kMostInMessage; ++i)
            pids.push_back(r.I32());
        if (r.Ok() && r.AtEnd() && fds.size() == 3 * size_t(n) && n <= kMostInMessage)
            for (size_t i = 0; i < pids.size(); ++i)
                taken.push_back(ServerOf(pids[i], fds, i));
    }
    return taken;
}

void KeepServers(const std::string& kind, double lingerSeconds, std::vector<KeptServer>& servers)
{
    std::string path;
    if (kind.empty() || servers.empty() || !(lingerSeconds > 0) || !KeeperSocketPath(path))
        return;
    while (!servers.empty()) {
        UniqueFd s = ConnectKeeper(path);
        // None listens: one is started. A keeper that ends at once found the
        // lock of one that is ending: another is started once that one has.
        for (int starts = 0; !s.Valid() && (errno == ENOENT || errno == ECONNREFUSED) && starts < kMostStarts;
             ++starts) {
            Process keeper = StartKeeper(path);
            if (!keeper.Valid())
                return;
            const auto giveUp = Clock::now() + std::chrono::seconds(kExchangeSeconds);
            bool ended = false;
            while (!(s = ConnectKeeper(path)).Valid() && (errno == ENOENT || errno == ECONNREFUSED) && !ended &&
                   Clock::now() < giveUp) {
                const int code = errno;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                ended = keeper.Ended();
                errno = code;
            }
            // One that did not end at once outlives this process.
            keeper.Release();
        }
        if (!s.Valid())
            return;
        const size_t n = std::min<size_t>(servers.size(), kMostInMessage);
        fp::Writer request;
        request.U32(kKeeperVersion);
        request.U32(uint32_t(n));
        request.F64(std::min(lingerSeconds, kMostLingerSeconds));
        request.Str(kind);
        std::vector<int> fds;
        for (size_t i = 0; i < n; ++i) {
            request.I32(servers[i].Pid());
            fds.insert(fds.end(), {servers[i].PidFd(), servers[i].ToServer(), servers[i].FromServer()});
        }
        std::string reply, payload;
        std::vector<UniqueFd> none;
        uint32_t type = 0;
        bool kept = SendMessage(s.Get(), request.Message(kKeep), fds) && ReceiveMessage(s.Get(), reply, none) &&
                    none.empty() && PayloadOf(reply, type, payload) && type == kKeep;
        if (kept) {
            fp::Reader r(payload);
            kept = r.U32() == n && r.Ok() && r.AtEnd();
        }
        if (!kept)
            return;
        for (size_t i = 0; i < n; ++i)
            servers[i].LetGo();
        servers.erase(servers.begin(), servers.begin() + std::ptrdiff_t(n));
    }
}

int RunServerKeeper(const std::string& socketPath)
{
    signal(SIGPIPE, SIG_IGN);
    if (socketPath.empty() || socketPath.size() >= sizeof(sockaddr_un::sun_path))
        return 2;
    // One keeper a socket: the lock is held for the keeper's life, so that the
    // socket file it finds is a dead keeper's, and one it leaves is its own.
    const std::string lockPath = socketPath + ".lock";
    const UniqueFd lock(open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock.Valid() || flock(lock.Get(), LOCK_EX | LOCK_NB) != 0)
        return 0;
    unlink(socketPath.c_str());
    const UniqueFd listener(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    // Connections come only from this user: the folder is theirs alone, and
    // each peer's credentials are checked as well.
    const mode_t mask = umask(077);
    const bool listening = listener.Valid() &&
                           bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                           listen(listener.Get(), 16) == 0;
    umask(mask);
    if (!listening)
        return 0;
    const int status = Keeper(listener.Get()).Run();
    unlink(socketPath.c_str());
    return status;
}
