#include "batch/render/servers/frame_server_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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

bool RunWindowsCommand(const ServerCommand& command, const std::vector<std::string>& args, std::string& problem)
{
    // Wine's output goes to a file, never a pipe: its service processes could
    // hold a pipe open long after the program ends.
    char errorsPath[] = "/tmp/vellumark-tool-XXXXXX";
    const UniqueFd errors(mkostemp(errorsPath, O_CLOEXEC));
    if (!errors.Valid()) {
        problem = "cannot make a temporary file (" + ErrorText(errno) + ")";
        return false;
    }
    unlink(errorsPath);
    Launch launch;
    launch.argv = {command.wineRun, command.serverExe};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.err.fd = errors.Get();
    Process program;
    if (!program.Start(launch, problem)) {
        problem = command.wineRun + ": cannot run (" + problem + ")";
        return false;
    }
    program.Ended(true);
    const int status = program.ExitStatus();
    if (status == 0)
        return true;
    std::string text;
    char chunk[4096];
    lseek(errors.Get(), 0, SEEK_SET);
    for (ssize_t n; (n = read(errors.Get(), chunk, sizeof chunk)) > 0;)
        text.append(chunk, size_t(n));
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    problem = text.substr(text.find_last_of('\n') == std::string::npos ? 0 : text.find_last_of('\n') + 1);
    const std::string mark = "vellumark: ";
    if (problem.compare(0, mark.size(), mark) == 0)
        problem.erase(0, mark.size());
    if (problem.empty())
        problem = "status " + std::to_string(status);
    return false;
}

FrameServer::~FrameServer()
{
    errors_.Reset();
    if (!process_.Valid())
        return;
    if (!process_.Ended() && !gInterrupted && Send(fp::EncodeBye())) {
        toServer_.Reset();
        const auto end = Clock::now() + std::chrono::duration<double>(kGoodbyeSeconds);
        while (!process_.Ended() && Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    process_.Kill();
}

void FrameServer::Spawn(const ServerCommand& command, uint32_t codePage)
{
    // What a Spawn that failed, or a kept server that ended, left.
    process_ = Process();
    toServer_.Reset();
    fromServer_.Reset();
    errors_.Reset();
    broken_.clear();
    buffer_.clear();
    if (ProbePath(command.serverExe) != PathKind::File)
        throw BatchError(command.serverExe + ": missing (the frame server; build it with ./vellumark build, "
                                             "or name it with VELLUMARK_FRAME_SERVER)");
    UniqueFd serverIn, serverOut;
    if (!MakePipe(serverIn, toServer_) || !MakePipe(fromServer_, serverOut)) {
        const int code = errno;
        toServer_.Reset();
        throw BatchError("cannot start the frame server (" + ErrorText(code) + ")", kExitFramesFailed);
    }
    fcntl(toServer_.Get(), F_SETFL, fcntl(toServer_.Get(), F_GETFL) | O_NONBLOCK);

    Launch launch;
    launch.argv = {command.wineRun, command.serverExe, "serve"};
    launch.in.fd = serverIn.Get();
    launch.out.fd = serverOut.Get();
    // Without a log, the server's stderr is a file of its own, unnamed, so
    // that a server (or its Wine wrapper) that ends can be heard saying why.
    if (command.log.empty()) {
        char errorsPath[] = "/tmp/vellumark-server-XXXXXX";
        errors_.Reset(mkostemp(errorsPath, O_CLOEXEC));
        if (errors_.Valid())
            unlink(errorsPath);
    }
    if (errors_.Valid())
        launch.err.fd = errors_.Get();
    else
        launch.err =
            Launch::Stream{-1, command.log.empty() ? "/dev/null" : command.log, O_WRONLY | O_CREAT | O_APPEND, 0644};
    // Nothing else of this process's: a server kept after the run must hold
    // none of its caller's descriptors open.
    launch.closeOthers = true;
    // Its own process group: a Ctrl-C at the terminal reaches this program,
    // which then ends the server itself.
    launch.group = Launch::Group::Own;
    launch.defaultSignals = {SIGPIPE, SIGINT, SIGTERM};
    // The server runs in the run's code page, which wine-run takes from the
    // environment; the server checks that it does.
    const std::vector<std::string> env = EnvironmentWith(kCodePageVariable, std::to_string(codePage));
    launch.environment = &env;
    std::string problem;
    if (!process_.Start(launch, problem)) {
        toServer_.Reset();
        fromServer_.Reset();
        errors_.Reset();
        throw BatchError(command.wineRun + ": cannot run (" + problem +
                         "); name the Wine wrapper with VELLUMARK_WINE_RUN");
    }
}

void FrameServer::Adopt(KeptServer server)
{
    errors_.Reset();
    server.HandOver(process_, toServer_, fromServer_);
    fcntl(toServer_.Get(), F_SETFL, fcntl(toServer_.Get(), F_GETFL) | O_NONBLOCK);
    broken_.clear();
    buffer_.clear();
}

bool FrameServer::Rest(double timeoutSeconds, KeptServer& rested)
{
    if (!process_.Valid() || process_.Ended() || process_.PidFd() < 0 || !broken_.empty() || !buffer_.empty() ||
        gInterrupted)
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
            process_.Kill();
            return false;
        }
        break;
    case Wait::Ended: return false;
    case Wait::TimedOut:
    case Wait::Interrupted: process_.Kill(); return false;
    }
    if (!buffer_.empty()) {
        broken_ = "it said more after Rested";
        process_.Kill();
        return false;
    }
    if (!waiting)
        return false;  // it ends by itself; the destructor waits for that
    rested = KeptServer(process_.HandOver(), std::move(toServer_), std::move(fromServer_));
    // What it writes on stderr from now on is no concern of this run's.
    errors_.Reset();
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
        if (Clock::now() >= deadline && !process_.Ended())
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
        throw BatchError("the scene and the settings files come to more than " + std::to_string(fp::kMaxPayload >> 20) +
                         " MiB, the most the frame server takes");
    if (!process_.Valid())
        Spawn(command, hello.codePage);

    uint32_t type = 0;
    std::string payload;
    Wait answer = Wait::Ended;
    if (!process_.IsChild()) {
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
    if (process_.IsChild())
        answer = Greet(helloMessage, timeoutSeconds, type, payload);
    // A server that fails here fails the run (status 1, nothing written), as
    // one that fails at a frame does: the run's own problems are the server's
    // refusal alone.
    switch (answer) {
    case Wait::Message: break;
    case Wait::Ended:
        throw BatchError("the frame server ended before the run started (" + EndText() + ")", kExitFramesFailed);
    case Wait::TimedOut:
        Kill();
        throw BatchError("the frame server did not answer within " + std::to_string(int(timeoutSeconds)) + " s (" +
                             command.wineRun + " " + command.serverExe +
                             "); if no program of its Wine prefix starts, stop the prefix's Wine server "
                             "(wineserver -k with its WINEPREFIX)",
                         kExitFramesFailed);
    case Wait::Interrupted: Kill(); throw BatchError("interrupted", kExitInterrupted);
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

bool FrameServer::Exchange(const std::string& message, uint32_t answer, double timeoutSeconds,
                           const std::string& during, std::string& payload, std::string& problem)
{
    if (!Send(message)) {
        if (gInterrupted) {
            Kill();
            problem = "interrupted";
            return false;
        }
        AwaitEnd();
        problem = "the frame server ended " + during + " (" + EndText() + ")";
        return false;
    }
    uint32_t type = 0;
    switch (ReadMessage(timeoutSeconds, type, payload)) {
    case Wait::Message: break;
    case Wait::Ended: problem = "the frame server ended " + during + " (" + EndText() + ")"; return false;
    case Wait::TimedOut:
        Kill();
        problem = "the frame server did not answer within " + std::to_string(int(timeoutSeconds)) + " s " + during;
        return false;
    case Wait::Interrupted:
        Kill();
        problem = "interrupted";
        return false;
    }
    if (type != answer) {
        broken_ = "it answered with " + fp::TypeName(type) + " where a " + fp::TypeName(answer) + " belongs";
        problem = StopBroken();
        return false;
    }
    return true;
}

std::string FrameServer::StopBroken()
{
    Kill();
    return "the frame server broke the frame protocol (" + broken_ + "); it was stopped";
}

void FrameServer::Check(const std::vector<TokenFrame>& frames, double timeoutSeconds,
                        std::vector<std::string>& problems)
{
    std::string payload, problem;
    if (!Exchange(fp::EncodeCheck(frames), fp::kChecked, timeoutSeconds, "while checking the frames' text", payload,
                  problem))
        throw BatchError(problem, gInterrupted ? kExitInterrupted : kExitFramesFailed);
    std::vector<std::string> lines;
    if (!fp::DecodeChecked(payload, lines)) {
        broken_ = "a Checked that does not decode whole";
        throw BatchError(StopBroken(), kExitFramesFailed);
    }
    problems.insert(problems.end(), lines.begin(), lines.end());
}

bool FrameServer::Warm(const std::vector<fp::WarmFrame>& frames, double timeoutSeconds, bool& done,
                       std::string& problem)
{
    done = false;
    std::string payload;
    if (!Exchange(fp::EncodeWarm(frames), fp::kWarmed, timeoutSeconds, "while bringing the filters to the run's state",
                  payload, problem))
        return false;
    std::vector<std::string> failure;
    if (!fp::DecodeWarmed(payload, done, failure)) {
        broken_ = "a Warmed that does not decode whole";
        problem = StopBroken();
        return false;
    }
    if (!failure.empty()) {
        problem = "the filters could not be brought to the run's state (";
        for (size_t i = 0; i < failure.size(); ++i)
            problem += (i ? "; " : "") + failure[i];
        problem += ")";
        return false;
    }
    return true;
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
    case Wait::Message: break;
    case Wait::Ended: why = EndText(); return Outcome::Ended;
    case Wait::TimedOut: Kill(); return Outcome::TimedOut;
    case Wait::Interrupted: Kill(); return Outcome::Interrupted;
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
        case fp::Framing::Whole: return Wait::Message;
        case fp::Framing::TooLong:
            broken_ = "a message longer than the protocol's " + std::to_string(fp::kMaxPayload >> 20) + " MiB";
            Kill();
            return Wait::Ended;
        case fp::Framing::Partial: break;
        }
        if (gInterrupted)
            return Wait::Interrupted;
        if (Clock::now() >= deadline)
            return Wait::TimedOut;
        // The server's end of the pipe may be held open by Wine's service
        // processes after the server is gone: its exit is watched, not EOF.
        pollfd p{fromServer_.Get(), POLLIN, 0};
        const int n = poll(&p, 1, 100);
        if (n > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
            char chunk[65536];
            const ssize_t got = read(fromServer_.Get(), chunk, sizeof chunk);
            if (got > 0) {
                buffer_.append(chunk, size_t(got));
                continue;
            }
            if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                AwaitEnd();
                return Wait::Ended;
            }
        }
        if (process_.Ended())
            return Wait::Ended;
    }
}

bool FrameServer::Send(const std::string& message, Clock::time_point deadline)
{
    const char* p = message.data();
    size_t left = message.size();
    while (left > 0) {
        const ssize_t n = write(toServer_.Get(), p, left);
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
        pollfd w{toServer_.Get(), POLLOUT, 0};
        poll(&w, 1, 100);
        if (process_.Ended() || gInterrupted || Clock::now() >= deadline)
            return false;
    }
    return true;
}

void FrameServer::AwaitEnd()
{
    const auto end = Clock::now() + std::chrono::seconds(2);
    while (!process_.Ended() && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Kill();
}

void FrameServer::Kill()
{
    // The process alone, not its group: Wine's desktop process, which the
    // server may have started and other programs of the prefix share, is
    // in that group. The wrapper leaves nothing else there (its boot runs
    // in a session of its own) and becomes the server.
    process_.Kill();
}

std::string FrameServer::EndText()
{
    if (!broken_.empty())
        return "it broke the frame protocol: " + broken_ + "; it was stopped";
    if (!process_.Ended())
        return "it stopped answering";
    if (!process_.IsChild())
        return "it ended";
    const int status = process_.WaitStatus();
    std::string text = "it ended";
    if (WIFEXITED(status) && WEXITSTATUS(status) == kExitProtocol)
        text = "it exited with status " + std::to_string(kExitProtocol) + ": it found the frame protocol broken";
    else if (WIFEXITED(status))
        text = "it exited with status " + std::to_string(WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        text = std::string("it was killed by signal ") + strsignal(WTERMSIG(status));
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
    if (!errors_.Valid() || fstat(errors_.Get(), &st) != 0 || st.st_size <= 0)
        return std::string();
    const off_t from = st.st_size > kTail ? st.st_size - kTail : 0;
    std::string tail(size_t(st.st_size - from), '\0');
    const ssize_t n = pread(errors_.Get(), &tail[0], tail.size(), from);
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
