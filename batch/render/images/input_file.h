// What the image code of vmrender and of its image module (image_module.h)
// both take: an input file opened once, and the frame sizes the host takes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "batch/render/posix/unique_fd.h"

inline uint32_t BigEndian32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

inline uint32_t LittleEndian32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

/// Why a frame of width x height pixels cannot be taken; empty when it can.
std::string FrameSizeProblem(uint64_t width, uint64_t height);

/// An input file, opened once: every read of its probe or of its frame goes
/// through this descriptor.
class InputFile {
public:
    InputFile() = default;
    /// A descriptor that another holds open (the image module's view of the
    /// host's file): not closed here.
    InputFile(int fd, uint64_t size) : fd_(fd), size_(size) {}
    /// Opens a regular file, following links. False with `problem` set
    /// ("missing", "is a directory", "not a regular file (a FIFO)",
    /// "unreadable (...)"); anything but a regular file is refused before it
    /// is opened, so that a FIFO without a writer never holds the run.
    bool Open(const std::string& path, std::string& problem);
    uint64_t Size() const { return size_; }
    int Descriptor() const { return fd_; }
    /// Reads up to `n` bytes at `offset`; the count read, or -1 (errno set).
    ssize_t ReadAt(void* to, size_t n, uint64_t offset) const;
    /// The whole file into `data`. False with `problem` set.
    bool ReadAll(std::vector<uint8_t>& data, std::string& problem) const;

    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

private:
    static bool Failed(int code, std::string& problem);
    static bool NotRegular(unsigned mode, std::string& problem);
    UniqueFd owned_;  ///< the descriptor Open made; none for another's
    int fd_ = -1;     ///< the descriptor read through: owned_'s, or another's
    uint64_t size_ = 0;
};
