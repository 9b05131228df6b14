#include "batch/render/servers/server_keeper.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/pidfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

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
bool ReceiveMessage(int socket, std::string& bytes, std::vector<int>& fds)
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
            fds.push_back(fd);
        }
    }
    if (n <= 0 || (m.msg_flags & (MSG_TRUNC | MSG_CTRUNC))) {
        for (int& fd : fds)
            CloseFd(fd);
        fds.clear();
        return false;
    }
    bytes.resize(size_t(n));
    return true;
}

/// A connection to the keeper at `path` whose peer is this user's; -1, with
/// errno, when none answers.
int ConnectKeeper(const std::string& path)
{
    const int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        const int code = errno;
        close(s);
        errno = code;
        return -1;
    }
    if (!PeerIsThisUser(s)) {
        close(s);
        errno = EPERM;
        return -1;
    }
    SetTimeouts(s, kExchangeSeconds);
    return s;
}

/// Starts the keeper, this program in a session of its own, with nothing of
/// this process's but its environment: its process id, -1 when it cannot
/// start. It is waited for only if it ends at once (another keeper held the
/// socket's lock); it outlives this process.
pid_t StartKeeper(const std::string& path)
{
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return -1;
    self[n] = '\0';
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char* argv[] = {self, const_cast<char*>(kKeeperArgument), const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, self, &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? pid : -1;
}

/// Tells a server Bye without waiting for it (its stdin is non-blocking and
/// empty: the message fits), and lets go of its pipes.
void SayBye(KeptServer& server)
{
    if (server.toServer >= 0) {
        const std::string bye = frame_protocol::EncodeBye();
        ssize_t n;
        while ((n = write(server.toServer, bye.data(), bye.size())) < 0 && errno == EINTR) {
        }
    }
    CloseFd(server.toServer);
    CloseFd(server.fromServer);
}

void KillKept(KeptServer& server)
{
    if (server.pidfd >= 0)
        pidfd_send_signal(server.pidfd, SIGKILL, nullptr, 0);
    CloseKept(server);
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
    KeptServer server;  ///< its pidfd alone is open
    Clock::time_point killAt;
};

class Keeper {
public:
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
                watched.push_back(pollfd{h.server.pidfd, POLLIN, 0});
                watched.push_back(pollfd{h.server.fromServer, POLLIN, 0});
            }
            for (const Ending& e : ending_)
                watched.push_back(pollfd{e.server.pidfd, POLLIN, 0});
            auto next = held_.empty() && ending_.empty() ? idleSince_ + Seconds(kIdleSeconds) : Clock::time_point::max();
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
            if (Readable(it->server.pidfd) || Readable(it->server.fromServer)) {
                KillKept(it->server);
                it = held_.erase(it);
            } else if (now >= it->until) {
                Retire(it->server, now);
                it = held_.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = ending_.begin(); it != ending_.end();) {
            if (Readable(it->server.pidfd)) {
                CloseKept(it->server);
                it = ending_.erase(it);
            } else if (now >= it->killAt) {
                KillKept(it->server);
                it = ending_.erase(it);
            } else {
                ++it;
            }
        }
        if (busy && held_.empty() && ending_.empty())
            idleSince_ = now;
    }

    void Retire(KeptServer& server, Clock::time_point now)
    {
        SayBye(server);
        ending_.push_back(Ending{server, now + Seconds(kEndingSeconds)});
        server = KeptServer();
    }

    void Accept()
    {
        for (;;) {
            const int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                return;
            if (PeerIsThisUser(c)) {
                SetTimeouts(c, kExchangeSeconds);
                Answer(c);
            }
            close(c);
            idleSince_ = Clock::now();
        }
    }

    void Answer(int client)
    {
        std::string bytes;
        std::vector<int> fds;
        if (!ReceiveMessage(client, bytes, fds))
            return;
        uint32_t op = 0;
        std::string payload;
        if (!PayloadOf(bytes, op, payload)) {
            for (int& fd : fds)
                CloseFd(fd);
            return;
        }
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
        for (int& fd : fds)
            CloseFd(fd);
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
            reply.I32(held_[i].server.pid);
            fds.insert(fds.end(), {held_[i].server.pidfd, held_[i].server.toServer, held_[i].server.fromServer});
        }
        // Not sent: they stay here.
        if (!SendMessage(client, reply.Message(kTake), fds))
            return;
        std::sort(chosen.begin(), chosen.end());
        for (size_t k = chosen.size(); k-- > 0;) {
            CloseKept(held_[chosen[k]].server);
            held_.erase(held_.begin() + std::ptrdiff_t(chosen[k]));
        }
    }

    void Take(const std::string& kind, double linger, const std::vector<pid_t>& pids, std::vector<int>& fds)
    {
        const auto now = Clock::now();
        for (size_t i = 0; i < pids.size(); ++i) {
            KeptServer s{pids[i], fds[3 * i], fds[3 * i + 1], fds[3 * i + 2]};
            const size_t ofKind = size_t(std::count_if(held_.begin(), held_.end(),
                                                       [&](const Held& h) { return h.kind == kind; }));
            if (ofKind >= kMostOfAKind || held_.size() >= kMostHeld)
                Retire(s, now);
            else
                held_.push_back(Held{kind, s, now + Seconds(linger)});
        }
        fds.clear();
    }

    int listener_;
    std::vector<Held> held_;
    std::vector<Ending> ending_;
    Clock::time_point idleSince_;  ///< since when it held no server and had no request
};

}  // namespace

void CloseKept(KeptServer& server)
{
    CloseFd(server.pidfd);
    CloseFd(server.toServer);
    CloseFd(server.fromServer);
}

void EndKept(KeptServer& server)
{
    SayBye(server);
    CloseKept(server);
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
    const int s = ConnectKeeper(path);
    if (s < 0)
        return taken;
    fp::Writer request;
    request.U32(kKeeperVersion);
    request.U32(uint32_t(std::min<int>(most, int(kMostInMessage))));
    request.Str(kind);
    std::string reply, payload;
    std::vector<int> fds;
    uint32_t type = 0;
    if (SendMessage(s, request.Message(kTake), {}) && ReceiveMessage(s, reply, fds) &&
        PayloadOf(reply, type, payload) && type == kTake) {
        fp::Reader r(payload);
        const uint32_t n = r.U32();
        std::vector<pid_t> pids;
        for (uint32_t i = 0; i < n && r.Ok() && i < kMostInMessage; ++i)
            pids.push_back(r.I32());
        if (r.Ok() && r.AtEnd() && fds.size() == 3 * size_t(n) && n <= kMostInMessage) {
            for (size_t i = 0; i < pids.size(); ++i)
                taken.push_back(KeptServer{pids[i], fds[3 * i], fds[3 * i + 1], fds[3 * i + 2]});
            fds.clear();
        }
    }
    for (int& fd : fds)
        CloseFd(fd);
    close(s);
    return taken;
}

void KeepServers(const std::string& kind, double lingerSeconds, std::vector<KeptServer>& servers)
{
    std::string path;
    if (kind.empty() || servers.empty() || !(lingerSeconds > 0) || !KeeperSocketPath(path))
        return;
    while (!servers.empty()) {
        int s = ConnectKeeper(path);
        // None listens: one is started. A keeper that ends at once found the
        // lock of one that is ending: another is started once that one has.
        for (int starts = 0; s < 0 && (errno == ENOENT || errno == ECONNREFUSED) && starts < kMostStarts;
             ++starts) {
            const pid_t keeper = StartKeeper(path);
            if (keeper < 0)
                return;
            const auto giveUp = Clock::now() + std::chrono::seconds(kExchangeSeconds);
            bool ended = false;
            while ((s = ConnectKeeper(path)) < 0 && (errno == ENOENT || errno == ECONNREFUSED) && !ended &&
                   Clock::now() < giveUp) {
                const int code = errno;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                int status = 0;
                ended = waitpid(keeper, &status, WNOHANG) == keeper;
                errno = code;
            }
        }
        if (s < 0)
            return;
        const size_t n = std::min<size_t>(servers.size(), kMostInMessage);
        fp::Writer request;
        request.U32(kKeeperVersion);
        request.U32(uint32_t(n));
        request.F64(std::min(lingerSeconds, kMostLingerSeconds));
        request.Str(kind);
        std::vector<int> fds;
        for (size_t i = 0; i < n; ++i) {
            request.I32(servers[i].pid);
            fds.insert(fds.end(), {servers[i].pidfd, servers[i].toServer, servers[i].fromServer});
        }
        std::string reply, payload;
        std::vector<int> none;
        uint32_t type = 0;
        bool kept = SendMessage(s, request.Message(kKeep), fds) && ReceiveMessage(s, reply, none) && none.empty() &&
                    PayloadOf(reply, type, payload) && type == kKeep;
        if (kept) {
            fp::Reader r(payload);
            kept = r.U32() == n && r.Ok() && r.AtEnd();
        }
        for (int& fd : none)
            CloseFd(fd);
        close(s);
        if (!kept)
            return;
        for (size_t i = 0; i < n; ++i)
            CloseKept(servers[i]);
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
    const int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || flock(lock, LOCK_EX | LOCK_NB) != 0)
        return 0;
    unlink(socketPath.c_str());
    const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    // Connections come only from this user: the folder is theirs alone, and
    // each peer's credentials are checked as well.
    const mode_t mask = umask(077);
    const bool listening = listener >= 0 &&
                           bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                           listen(listener, 16) == 0;
    umask(mask);
    if (!listening)
        return 0;
    const int status = Keeper(listener).Run();
    unlink(socketPath.c_str());
    close(listener);
    return status;
}
