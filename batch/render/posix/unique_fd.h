// A file descriptor with one owner: closed when its holder goes, moved and
// never copied. Every descriptor vmrender opens is held in one.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

class UniqueFd {
public:
    UniqueFd() = default;
    /// Takes `fd` (-1: none).
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other)
            Reset(other.Release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    /// The descriptor, still owned here; -1 when none.
    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    /// The descriptor, no longer owned here (the caller closes it); -1 when none.
    int Release() { return std::exchange(fd_, -1); }
    /// Closes the descriptor held, if any, and takes `fd`. errno is kept.
    void Reset(int fd = -1)
    {
        if (fd_ >= 0) {
            const int code = errno;
            close(fd_);
            errno = code;
        }
        fd_ = fd;
    }
    /// Closes now; false (errno set) when close reports a failure, which for
    /// a file written means its data may not have reached the disk.
    bool Close()
    {
        const int fd = std::exchange(fd_, -1);
        return fd < 0 || close(fd) == 0;
    }

private:
    int fd_ = -1;
};

/// A pipe, both ends close-on-exec, into `readEnd` and `writeEnd` (what they
/// held closed). False, errno set and nothing held, when none can be made.
inline bool MakePipe(UniqueFd& readEnd, UniqueFd& writeEnd)
{
    int ends[2] = {-1, -1};
    if (pipe2(ends, O_CLOEXEC) != 0) {
        readEnd.Reset();
        writeEnd.Reset();
        return false;
    }
    readEnd.Reset(ends[0]);
    writeEnd.Reset(ends[1]);
    return true;
}
