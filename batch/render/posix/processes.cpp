#include "batch/render/posix/processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/pidfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "batch/render/posix/posix_files.h"

extern char** environ;

Process::Process(pid_t pid, UniqueFd pidfd)
    : pid_(pidfd.Valid() ? pid : -1), pidfd_(std::move(pidfd)), child_(false), ended_(!pidfd_.Valid())
{
}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::move(other.pidfd_)), child_(std::exchange(other.child_, false)),
      ended_(std::exchange(other.ended_, true)), status_(std::exchange(other.status_, 0))
{
}

Process& Process::operator=(Process&& other) noexcept
{
    if (this != &other) {
        Kill();
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::move(other.pidfd_);
        child_ = std::exchange(other.child_, false);
        ended_ = std::exchange(other.ended_, true);
        status_ = std::exchange(other.status_, 0);
    }
    return *this;
}

bool Process::Start(const Launch& launch, std::string& problem)
{
    Kill();
    Release();
    if (launch.argv.empty()) {
        problem = "no program to run";
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const Launch::Stream* streams[3] = {&launch.in, &launch.out, &launch.err};
    for (int target = 0; target < 3; ++target) {
        const Launch::Stream& s = *streams[target];
        if (s.fd >= 0)
            posix_spawn_file_actions_adddup2(&actions, s.fd, target);
        else
            posix_spawn_file_actions_addopen(&actions, target, s.path.c_str(),
                                             s.flags       ? s.flags
                                             : target == 0 ? O_RDONLY
                                                           : O_WRONLY,
                                             s.mode);
    }
    if (launch.closeOthers)
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    short flags = 0;
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s : launch.defaultSignals)
        sigaddset(&defaults, s);
    if (launch.group == Launch::Group::Own) {
        posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    } else if (launch.group == Launch::Group::Session) {
        sigset_t none;
        sigemptyset(&none);
        sigfillset(&defaults);
        posix_spawnattr_setsigmask(&attr, &none);
        flags |= POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK;
    }
    if (launch.group == Launch::Group::Session || !launch.defaultSignals.empty()) {
        posix_spawnattr_setsigdefault(&attr, &defaults);
        flags |= POSIX_SPAWN_SETSIGDEF;
    }
    posix_spawnattr_setflags(&attr, flags);
    std::vector<char*> argv;
    for (const std::string& a : launch.argv)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (launch.environment) {
        for (const std::string& e : *launch.environment)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }
    char** env = launch.environment ? envp.data() : environ;
    pid_t pid = -1;
    const int rc = launch.searchPath ? posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), env)
                                     : posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        problem = ErrorText(rc);
        return false;
    }
    pid_ = pid;
    child_ = true;
    ended_ = false;
    status_ = 0;
    // Not reaped before this line, so the id is still the child's.
    pidfd_.Reset(int(pidfd_open(pid, 0)));
    return true;
}

bool Process::Ended(bool block)
{
    if (ended_)
        return true;
    if (!child_) {
        // Another process's child: its end shows on the pidfd, its status is unknown.
        pollfd p{pidfd_.Get(), POLLIN, 0};
        int n;
        while ((n = poll(&p, 1, block ? -1 : 0)) < 0 && errno == EINTR) {
        }
        if (n != 0)
            ended_ = true;
        return ended_;
    }
    int status = 0;
    pid_t r;
    while ((r = waitpid(pid_, &status, block ? 0 : WNOHANG)) < 0 && errno == EINTR) {
    }
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
        ended_ = true;
        status_ = r == pid_ ? status : 0;
    }
    return ended_;
}

int Process::ExitStatus() const
{
    if (!child_ || !ended_ || pid_ < 0)
        return -1;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : WIFSIGNALED(status_) ? 128 + WTERMSIG(status_) : -1;
}

void Process::SendKill()
{
    if (ended_ || pid_ < 0)
        return;
    if (pidfd_.Valid())
        pidfd_send_signal(pidfd_.Get(), SIGKILL, nullptr, 0);
    else if (child_)
        kill(pid_, SIGKILL);  // unreaped: the id is still the child's
}

void Process::Kill()
{
    if (ended_ || pid_ < 0)
        return;
    SendKill();
    Ended(true);
}

Process Process::HandOver()
{
    Process handed;
    if (!ended_ && pidfd_.Valid())
        handed = Process(pid_, std::move(pidfd_));
    Release();
    return handed;
}

void Process::Release()
{
    pid_ = -1;
    pidfd_.Reset();
    child_ = false;
    ended_ = true;
    status_ = 0;
}

std::string ProgramResult::LastLine() const
{
    std::string text = err.empty() ? out : err;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    const size_t newline = text.find_last_of('\n');
    return newline == std::string::npos ? text : text.substr(newline + 1);
}

ProgramResult RunProgram(const std::vector<std::string>& argv, const std::atomic<bool>* stop)
{
    ProgramResult result;
    if (argv.empty()) {
        result.err = "no program to run";
        return result;
    }
    UniqueFd out[2], err[2];
    if (!MakePipe(out[0], out[1]) || !MakePipe(err[0], err[1])) {
        result.err = "cannot run " + argv[0] + " (" + ErrorText(errno) + ")";
        return result;
    }
    Launch launch;
    launch.argv = argv;
    launch.searchPath = true;
    launch.out.fd = out[1].Get();
    launch.err.fd = err[1].Get();
    Process program;
    std::string problem;
    const bool started = program.Start(launch, problem);
    out[1].Reset();
    err[1].Reset();
    if (!started) {
        result.err = "cannot run " + argv[0] + " (" + problem + ")";
        return result;
    }
    pollfd fds[2] = {{out[0].Get(), POLLIN, 0}, {err[0].Get(), POLLIN, 0}};
    std::string* text[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0) {
        // A signal that came before the poll is seen within its timeout.
        if (stop && *stop) {
            program.SendKill();
            result.stopped = true;
            break;
        }
        if (poll(fds, 2, stop ? 100 : -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char chunk[65536];
            const ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
            if (n > 0) {
                text[i]->append(chunk, size_t(n));
            } else if (n == 0 || errno != EINTR) {
                (i == 0 ? out : err)[0].Reset();
                fds[i].fd = -1;
                --open;
            }
        }
    }
    out[0].Reset();
    err[0].Reset();
    program.Ended(true);
    result.status = program.ExitStatus();
    return result;
}
