#include "batch/render/servers/frame_server_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/pidfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "batch/common/batch_error.h"
#include "batch/render/posix/posix_files.h"

extern char** environ;

namespace fp = frame_protocol;

std::atomic<bool> gInterrupted{false};

namespace {

constexpr double kGoodbyeSeconds = 10.0;

/// How long a server taken from the keeper has to answer the Hello, seconds:
/// one that started long ago needs no time for Wine and loads the plug-in
/// and the blocks in tens of milliseconds; it is given as long again for
/// each MiB of the Hello, the scene and the blocks it parses.
constexpr double kKeptAnswerSeconds = 5.0;

using Clock = std::chrono::steady_clock;

std::string EnvOr(const char* name, const std::string& fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : fallback;
}

/// This process's environment with `name` set to `value`, as NAME=VALUE strings.
std::vector<std::string> EnvironmentWith(const std::string& name, const std::string& value)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, name.c_str(), name.size()) != 0 || (*e)[name.size()] != '=')
            env.push_back(*e);
    env.push_back(name + "=" + value);
    return env;
}

}  // namespace

std::string ProgramDirectory()
{
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return ".";
    path[n] = '\0';
    const std::string self(path);
    const size_t slash = self.find_last_of('/');
    return slash == 0 ? std::string("/") : self.substr(0, slash);
}

ServerCommand ServerCommandFromEnvironment()
{
    ServerCommand c;
    const std::string here = ProgramDirectory();
    c.wineRun = EnvOr("VELLUMARK_WINE_RUN", here + "/wine-run");
    c.serverExe = EnvOr("VELLUMARK_FRAME_SERVER", here + "/vmbatch.exe");
    c.log = EnvOr("VELLUMARK_SERVER_LOG", "");
    return c;
}

int RunWindowsCommand(const ServerCommand& command, const std::vector<std::string>& args, std::string& lastError)
{
    lastError.clear();
    // Wine's output goes to a file, never a pipe: its service processes could
    // hold a pipe open long after the program ends.
    char errorsPath[] = "/tmp/vellumark-tool-XXXXXX";
    const int errors = mkstemp(errorsPath);
    if (errors < 0) {
        lastError = "cannot make a temporary file (" + ErrorText(errno) + ")";
        return -1;
    }
    unlink(errorsPath);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, errors, 2);
    std::vector<char*> argv = {const_cast<char*>(command.wineRun.c_str()), const_cast<char*>(command.serverExe.c_str())};
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, command.wineRun.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = -1;
    if (rc != 0) {
        lastError = command.wineRun + ": cannot run (" + ErrorText(rc) + ")";
    } else {
        int wstatus = 0;
        while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
        }
        status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
        std::string text;
        char chunk[4096];
        lseek(errors, 0, SEEK_SET);
        for (ssize_t n; (n = read(errors, chunk, sizeof chunk)) > 0;)
            text.append(chunk, size_t(n));
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        lastError = text.substr(text.find_last_of('\n') == std::string::npos ? 0 : text.find_last_of('\n') + 1);
    }
    close(errors);
    return status;
}

FrameServer::~FrameServer()
{
    CloseFd(errors_);
    if (pid_ < 0)
        return;
    if (!reaped_ && !gInterrupted && Send(fp::EncodeBye())) {
        CloseFd(toServer_);
        const auto end = Clock::now() + std::chrono::duration<double>(kGoodbyeSeconds);
        while (!Reap(false) && Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Kill();
    CloseFd(toServer_);
    CloseFd(fromServer_);
    CloseFd(pidfd_);
}

void FrameServer::Spawn(const ServerCommand& command, uint32_t codePage)
{
    // What a Spawn that failed, or a kept server that ended, left.
    CloseFd(toServer_);
    CloseFd(fromServer_);
    CloseFd(pidfd_);
    CloseFd(errors_);
    pid_ = -1;
    reaped_ = true;
    child_ = true;
    broken_.clear();
    buffer_.clear();
    if (ProbePath(command.serverExe) != PathKind::File)
        throw BatchError(command.serverExe + ": missing (the frame server; build it with ./vellumark build, "
                                             "or name it with VELLUMARK_FRAME_SERVER)");
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0)
        throw BatchError("cannot start the frame server (" + ErrorText(errno) + ")", kExitFramesFailed);
    if (pipe2(out, O_CLOEXEC) != 0) {
        const int code = errno;
        close(in[0]);
        close(in[1]);
        throw BatchError("cannot start the frame server (" + ErrorText(code) + ")", kExitFramesFailed);
    }
    toServer_ = in[1];
    fromServer_ = out[0];
    fcntl(toServer_, F_SETFL, fcntl(toServer_, F_GETFL) | O_NONBLOCK);

    // Without a log, the server's stderr is a file of its own, unnamed, so
    // that a server (or its Wine wrapper) that ends can be heard saying why.
    if (command.log.empty()) {
        char errorsPath[] = "/tmp/vellumark-server-XXXXXX";
        errors_ = mkostemp(errorsPath, O_CLOEXEC);
        if (errors_ >= 0)
            unlink(errorsPath);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (errors_ >= 0)
        posix_spawn_file_actions_adddup2(&actions, errors_, 2);
    else
        posix_spawn_file_actions_addopen(&actions, 2, command.log.empty() ? "/dev/null" : command.log.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Nothing else of this process's: a server kept after the run must hold
    // none of its caller's descriptors open.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group: a Ctrl-C at the terminal reaches this program,
    // which then ends the server itself.
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> argv = {const_cast<char*>(command.wineRun.c_str()),
                               const_cast<char*>(command.serverExe.c_str()), const_cast<char*>("serve"), nullptr};
    // The server runs in the run's code page, which wine-run takes from the
    // environment; the server checks that it does.
    std::vector<std::string> env = EnvironmentWith(kCodePageVariable, std::to_string(codePage));
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, command.wineRun.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(in[0]);
    close(out[1]);
    if (rc != 0)
        throw BatchError(command.wineRun + ": cannot run (" + ErrorText(rc) +
                         "); name the Wine wrapper with VELLUMARK_WINE_RUN");
    pid_ = pid;
    reaped_ = false;
    // Not reaped before this line, so the pid is still the server's.
    pidfd_ = pidfd_open(pid, 0);
}

void FrameServer::Adopt(KeptServer server)
{
    CloseFd(toServer_);
    CloseFd(fromServer_);
    CloseFd(pidfd_);
    CloseFd(errors_);
    pid_ = server.pid;
    pidfd_ = server.pidfd;
    toServer_ = server.toServer;
    fromServer_ = server.fromServer;
    fcntl(toServer_, F_SETFL, fcntl(toServer_, F_GETFL) | O_NONBLOCK);
    reaped_ = false;
    child_ = false;
    broken_.clear();
    buffer_.clear();
}

bool FrameServer::Rest(double timeoutSeconds, KeptServer& rested)
{
    if (pid_ < 0 || reaped_ || pidfd_ < 0 || !broken_.empty() || !buffer_.empty() || gInterrupted)
        return false;
    if (!Send(fp::EncodeRest()))
        return false;
    uint32_t type = 0;
    std::string payload;
    bool waiting = false;
    switch (ReadMessage(timeoutSeconds, type, payload)) {
    case Wait::Message:
        if (type != fp::kRested || !fp::DecodeRested(payload, waiting)) {
            broken_ = "it answered a Rest with " + fp::TypeName(type);
            Kill();
            return false;
        }
        break;
    case Wait::Ended:
        return false;
    case Wait::TimedOut:
    case Wait::Interrupted:
        Kill();
        return false;
    }
    if (!buffer_.empty()) {
        broken_ = "it said more after Rested";
        Kill();
        return false;
    }
    if (!waiting)
        return false;  // it ends by itself; the destructor waits for that
    rested = KeptServer{pid_, pidfd_, toServer_, fromServer_};
    pid_ = -1;
    pidfd_ = toServer_ = fromServer_ = -1;
    reaped_ = true;
    // What it writes on stderr from now on is no concern of this run's.
    CloseFd(errors_);
    return true;
}

FrameServer::Wait FrameServer::Greet(const std::string& helloMessage, double timeoutSeconds, uint32_t& type,
                                     std::string& payload)
{
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeoutSeconds));
    if (!Send(helloMessage, deadline)) {
        if (gInterrupted)
            return Wait::Interrupted;
        if (Clock::now() >= deadline && !Reap(false))
            return Wait::TimedOut;
        AwaitEnd();
        return Wait::Ended;
    }
    const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
    return ReadMessage(std::max(left, 0.0), type, payload);
}

void FrameServer::Start(const ServerCommand& command, const fp::Hello& hello, double timeoutSeconds,
                        std::vector<std::string>& warnings)
{
    const std::string helloMessage = fp::EncodeHello(hello);
    if (helloMessage.size() - 8 > fp::kMaxPayload)
        throw BatchError("the scene and the settings files come to more than " +
                         std::to_string(fp::kMaxPayload >> 20) + " MiB, the most the frame server takes");
    if (pid_ < 0)
        Spawn(command, hello.codePage);

    uint32_t type = 0;
    std::string payload;
    Wait answer = Wait::Ended;
    if (!child_) {
        const double keptSeconds = kKeptAnswerSeconds * (1.0 + double(helloMessage.size()) / double(1 << 20));
        answer = Greet(helloMessage, std::min(keptSeconds, timeoutSeconds), type, payload);
        // A kept server that ended while it waited for this run (the prefix's
        // Wine server stopped, or its fonts changed), that does not answer
        // (stopped, or stuck), or that answers what belongs to no Hello: one
        // of the run's own in its place.
        if (!gInterrupted && (answer != Wait::Message || (type != fp::kReady && type != fp::kRefused))) {
            Kill();
            Spawn(command, hello.codePage);
        }
    }
    if (child_)
        answer = Greet(helloMessage, timeoutSeconds, type, payload);
    // A server that fails here fails the run (status 1, nothing written), as
    // one that fails at a frame does: the run's own problems are the server's
    // refusal alone.
    switch (answer) {
    case Wait::Message:
        break;
    case Wait::Ended:
        throw BatchError("the frame server ended before the run started (" + EndText() + ")", kExitFramesFailed);
    case Wait::TimedOut:
        Kill();
        throw BatchError("the frame server did not answer within " + std::to_string(int(timeoutSeconds)) +
                             " s (" + command.wineRun + " " + command.serverExe +
                             "); if no program of its Wine prefix starts, stop the prefix's Wine server "
                             "(wineserver -k with its WINEPREFIX)",
                         kExitFramesFailed);
    case Wait::Interrupted:
        Kill();
        throw BatchError("interrupted", kExitInterrupted);
    }
    if (type == fp::kRefused) {
        uint32_t status = 0;
        std::vector<std::string> lines;
        if (fp::DecodeRefused(payload, status, lines)) {
            const int exitStatus = status == 0 || status > 255 ? kExitUsage : int(status);
            if (lines.empty())
                throw BatchError("the frame server refused the run", exitStatus);
            throw BatchError(lines, exitStatus);
        }
        broken_ = "a Refused that does not decode whole";
    } else if (type != fp::kReady) {
        broken_ = "it answered the Hello with " + fp::TypeName(type);
    } else if (!fp::DecodeReady(payload, warnings, independent_)) {
        broken_ = "a Ready that does not decode whole";
    }
    if (!broken_.empty()) {
        Kill();
        throw BatchError("the frame server broke the frame protocol (" + broken_ + "); it was stopped",
                         kExitFramesFailed);
    }
}

std::string FrameServer::Exchange(const std::string& message, uint32_t answer, double timeoutSeconds,
                                  const std::string& during)
{
    if (!Send(message)) {
        if (gInterrupted) {
            Kill();
            throw BatchError("interrupted", kExitInterrupted);
        }
        AwaitEnd();
        throw BatchError("the frame server ended " + during + " (" + EndText() + ")", kExitFramesFailed);
    }
    uint32_t type = 0;
    std::string payload;
    switch (ReadMessage(timeoutSeconds, type, payload)) {
    case Wait::Message:
        break;
    case Wait::Ended:
        throw BatchError("the frame server ended " + during + " (" + EndText() + ")", kExitFramesFailed);
    case Wait::TimedOut:
        Kill();
        throw BatchError("the frame server did not answer within " + std::to_string(int(timeoutSeconds)) + " s " +
                             during,
                         kExitFramesFailed);
    case Wait::Interrupted:
        Kill();
        throw BatchError("interrupted", kExitInterrupted);
    }
    if (type != answer) {
        broken_ = "it answered with " + fp::TypeName(type) + " where a " + fp::TypeName(answer) + " belongs";
        Kill();
        throw BatchError("the frame server broke the frame protocol (" + broken_ + "); it was stopped",
                         kExitFramesFailed);
    }
    return payload;
}

void FrameServer::Check(const std::vector<TokenFrame>& frames, double timeoutSeconds,
                        std::vector<std::string>& problems)
{
    const std::string payload =
        Exchange(fp::EncodeCheck(frames), fp::kChecked, timeoutSeconds, "while checking the frames' text");
    std::vector<std::string> lines;
    if (!fp::DecodeChecked(payload, lines)) {
        broken_ = "a Checked that does not decode whole";
        Kill();
        throw BatchError("the frame server broke the frame protocol (" + broken_ + "); it was stopped",
                         kExitFramesFailed);
    }
    problems.insert(problems.end(), lines.begin(), lines.end());
}

bool FrameServer::Warm(const std::vector<fp::WarmFrame>& frames, double timeoutSeconds)
{
    const std::string payload = Exchange(fp::EncodeWarm(frames), fp::kWarmed, timeoutSeconds,
                                         "while bringing the filters to the run's state");
    bool done = false;
    if (!fp::DecodeWarmed(payload, done)) {
        broken_ = "a Warmed that does not decode whole";
        Kill();
        throw BatchError("the frame server broke the frame protocol (" + broken_ + "); it was stopped",
                         kExitFramesFailed);
    }
    return done;
}

FrameServer::Outcome FrameServer::RunFrame(const fp::Frame& frame, double limitSeconds, bool& ok,
                                           std::vector<std::string>& lines, std::vector<fp::RowRange>& changed,
                                           std::string& why)
{
    ok = false;
    lines.clear();
    changed.assign(1, fp::RowRange{0, frame.height});
    if (!Send(fp::EncodeFrame(frame))) {
        if (gInterrupted) {
            Kill();
            return Outcome::Interrupted;
        }
        AwaitEnd();
        why = EndText();
        return Outcome::Ended;
    }
    uint32_t type = 0;
    std::string payload;
    switch (ReadMessage(limitSeconds, type, payload)) {
    case Wait::Message:
        break;
    case Wait::Ended:
        why = EndText();
        return Outcome::Ended;
    case Wait::TimedOut:
        Kill();
        return Outcome::TimedOut;
    case Wait::Interrupted:
        Kill();
        return Outcome::Interrupted;
    }
    if (type != fp::kFrameDone)
        broken_ = "it answered a Frame with " + fp::TypeName(type);
    else if (!fp::DecodeFrameDone(payload, frame.height, ok, lines, changed))
        broken_ = "a FrameDone that does not decode whole";
    if (!broken_.empty()) {
        ok = false;
        lines.clear();
        changed.assign(1, fp::RowRange{0, frame.height});
        Kill();
        why = EndText();
        return Outcome::Ended;
    }
    return Outcome::Answered;
}

FrameServer::Wait FrameServer::ReadMessage(double timeoutSeconds, uint32_t& type, std::string& payload)
{
    const auto deadline = Clock::now() + std::chrono::duration<double>(timeoutSeconds);
    for (;;) {
        switch (fp::TakeMessage(buffer_, type, payload)) {
        case fp::Framing::Whole:
            return Wait::Message;
        case fp::Framing::TooLong:
            broken_ = "a message longer than the protocol's " + std::to_string(fp::kMaxPayload >> 20) + " MiB";
            Kill();
            return Wait::Ended;
        case fp::Framing::Partial:
            break;
        }
        if (gInterrupted)
            return Wait::Interrupted;
        if (Clock::now() >= deadline)
            return Wait::TimedOut;
        // The server's end of the pipe may be held open by Wine's service
        // processes after the server is gone: its exit is watched, not EOF.
        pollfd p{fromServer_, POLLIN, 0};
        const int n = poll(&p, 1, 100);
        if (n > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
            char chunk[65536];
            const ssize_t got = read(fromServer_, chunk, sizeof chunk);
            if (got > 0) {
                buffer_.append(chunk, size_t(got));
                continue;
            }
            if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                AwaitEnd();
                return Wait::Ended;
            }
        }
        if (Reap(false))
            return Wait::Ended;
    }
}

bool FrameServer::Send(const std::string& message, Clock::time_point deadline)
{
    const char* p = message.data();
    size_t left = message.size();
    while (left > 0) {
        const ssize_t n = write(toServer_, p, left);
        if (n > 0) {
            p += n;
            left -= size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN)
            return false;
        // The pipe is full: wait for the server to read, or to be gone.
        pollfd w{toServer_, POLLOUT, 0};
        poll(&w, 1, 100);
        if (Reap(false) || gInterrupted || Clock::now() >= deadline)
            return false;
    }
    return true;
}

bool FrameServer::Reap(bool block)
{
    if (reaped_)
        return true;
    if (!child_) {
        // Another process's child: its end shows on the pidfd, its status is unknown.
        pollfd p{pidfd_, POLLIN, 0};
        int n;
        while ((n = poll(&p, 1, block ? -1 : 0)) < 0 && errno == EINTR) {
        }
        if (n != 0)
            reaped_ = true;
        return reaped_;
    }
    int status = 0;
    const pid_t r = waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
        reaped_ = true;
        status_ = status;
    }
    return reaped_;
}

void FrameServer::AwaitEnd()
{
    const auto end = Clock::now() + std::chrono::seconds(2);
    while (!Reap(false) && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Kill();
}

void FrameServer::Kill()
{
    if (!reaped_) {
        // The process alone, not its group: Wine's desktop process, which the
        // server may have started and other programs of the prefix share, is
        // in that group. The wrapper leaves nothing else there (its boot runs
        // in a session of its own) and becomes the server.
        if (pidfd_ >= 0)
            pidfd_send_signal(pidfd_, SIGKILL, nullptr, 0);
        else
            kill(pid_, SIGKILL);
        Reap(true);
    }
}

std::string FrameServer::EndText() const
{
    if (!broken_.empty())
        return "it broke the frame protocol: " + broken_ + "; it was stopped";
    if (!reaped_)
        return "it stopped answering";
    if (!child_)
        return "it ended";
    std::string text = "it ended";
    if (WIFEXITED(status_) && WEXITSTATUS(status_) == kExitProtocol)
        text = "it exited with status " + std::to_string(kExitProtocol) + ": it found the frame protocol broken";
    else if (WIFEXITED(status_))
        text = "it exited with status " + std::to_string(WEXITSTATUS(status_));
    else if (WIFSIGNALED(status_))
        text = std::string("it was killed by signal ") + strsignal(WTERMSIG(status_));
    const std::string said = LastSaid();
    return said.empty() ? text : text + "; it said: " + said;
}

std::string FrameServer::LastSaid() const
{
    // The end of what it wrote: the last of this project's lines there.
    constexpr off_t kTail = 4096;
    constexpr size_t kMostSaid = 300;
    const std::string mark = "vellumark: ";
    struct stat st = {};
    if (errors_ < 0 || fstat(errors_, &st) != 0 || st.st_size <= 0)
        return std::string();
    const off_t from = st.st_size > kTail ? st.st_size - kTail : 0;
    std::string tail(size_t(st.st_size - from), '\0');
    const ssize_t n = pread(errors_, &tail[0], tail.size(), from);
    if (n <= 0)
        return std::string();
    tail.resize(size_t(n));
    size_t end = tail.size();
    while (end > 0) {
        const size_t start = tail.rfind('\n', end - 1);
        const size_t first = start == std::string::npos ? 0 : start + 1;
        // A line cut by the tail's start is no whole line.
        if (tail.compare(first, mark.size(), mark) == 0 && (first > 0 || from == 0)) {
            std::string line = tail.substr(first + mark.size(), end - first - mark.size());
            if (line.size() > kMostSaid)
                line = line.substr(0, kMostSaid) + "...";
            return line;
        }
        if (start == std::string::npos)
            break;
        end = start;
    }
    return std::string();
}
