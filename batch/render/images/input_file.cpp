#include "batch/render/images/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "batch/common/frame_limits.h"
#include "batch/render/posix/posix_files.h"

std::string FrameSizeProblem(uint64_t width, uint64_t height)
{
    const std::string size = std::to_string(width) + " x " + std::to_string(height);
    if (width > kMaxFrameSide || height > kMaxFrameSide)
        return "unsupported: " + size + " pixels; a host bitmap is at most " + std::to_string(kMaxFrameSide) +
               " wide and high";
    if (width * height > kMaxFramePixels)
        return "unsupported: " + size + " pixels is more than the frame server holds (" +
               std::to_string(kMaxFramePixels / 1000000) + " million pixels a frame)";
    return std::string();
}

namespace {

/// What a file that is no regular file is, for messages: "a FIFO".
const char* KindOfSpecialFile(mode_t mode)
{
    return S_ISFIFO(mode)   ? "a FIFO"
           : S_ISCHR(mode)  ? "a character device"
           : S_ISBLK(mode)  ? "a block device"
           : S_ISSOCK(mode) ? "a socket"
                            : "not a file";
}

}  // namespace

bool InputFile::Open(const std::string& path, std::string& problem)
{
    // Never opened unless it is a regular file: opening a FIFO waits for a
    // writer, a device may act on its opening. A file that becomes one after
    // this look is opened without waiting, and then refused as well.
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return Failed(errno, problem);
    if (S_ISDIR(st.st_mode))
        return Failed(EISDIR, problem);
    if (!S_ISREG(st.st_mode))
        return NotRegular(st.st_mode, problem);
    owned_.Reset(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    fd_ = owned_.Get();
    if (fd_ < 0)
        return Failed(errno, problem);
    if (fstat(fd_, &st) != 0)
        return Failed(errno, problem);
    if (S_ISDIR(st.st_mode))
        return Failed(EISDIR, problem);
    if (!S_ISREG(st.st_mode))
        return NotRegular(st.st_mode, problem);
    size_ = uint64_t(st.st_size);
    return true;
}

bool InputFile::NotRegular(unsigned mode, std::string& problem)
{
    problem = std::string("not a regular file (") + KindOfSpecialFile(mode_t(mode)) + ")";
    return false;
}

ssize_t InputFile::ReadAt(void* to, size_t n, uint64_t offset) const
{
    size_t got = 0;
    while (got < n) {
        const ssize_t r = pread(fd_, static_cast<uint8_t*>(to) + got, n - got, off_t(offset + got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        got += size_t(r);
    }
    return ssize_t(got);
}

bool InputFile::ReadAll(std::vector<uint8_t>& data, std::string& problem) const
{
    data.resize(size_t(size_));
    const ssize_t got = ReadAt(data.data(), data.size(), 0);
    if (got < 0)
        return Failed(errno, problem);
    data.resize(size_t(got));
    return true;
}

bool InputFile::Failed(int code, std::string& problem)
{
    problem = code == ENOENT || code == ENOTDIR ? "missing"
              : code == EISDIR                  ? "is a directory"
                                                : "unreadable (" + ErrorText(code) + ")";
    return false;
}
