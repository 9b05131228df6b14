#include "batch/render/images/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "batch/common/frame_limits.h"
#include "batch/render/posix/posix_files.h"

namespace {

bool StartsWith(const uint8_t* data, size_t size, const char* magic, size_t n)
{
    return size >= n && std::memcmp(data, magic, n) == 0;
}

}  // namespace

bool FormatOfBytes(const uint8_t* d, size_t n, ImageFormat& format, std::string& other)
{
    if (StartsWith(d, n, "\x89PNG\r\n\x1a\n", 8))
        format = ImageFormat::Png;
    else if (StartsWith(d, n, "II*\0", 4) || StartsWith(d, n, "MM\0*", 4))
        format = ImageFormat::Tiff;
    else if (StartsWith(d, n, "\x76\x2f\x31\x01", 4))
        format = ImageFormat::OpenExr;
    else if (StartsWith(d, n, "SDPX", 4) || StartsWith(d, n, "XPDS", 4))
        format = ImageFormat::Dpx;
    else if (StartsWith(d, n, "\xff\xd8\xff", 3))
        format = ImageFormat::Jpeg;
    else {
        if (StartsWith(d, n, "GIF87a", 6) || StartsWith(d, n, "GIF89a", 6))
            other = "GIF";
        else if (StartsWith(d, n, "BM", 2))
            other = "BMP";
        else if (n >= 12 && StartsWith(d, n, "RIFF", 4) && std::memcmp(d + 8, "WEBP", 4) == 0)
            other = "WebP";
        else if (StartsWith(d, n, "8BPS", 4))
            other = "Photoshop";
        else if (StartsWith(d, n, "\0\0\0\x0cjP  ", 8))
            other = "JPEG 2000";
        return false;
    }
    return true;
}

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

InputFile::~InputFile()
{
    if (fd_ >= 0 && owned_)
        close(fd_);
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
    fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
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

const char* FormatName(ImageFormat format)
{
    switch (format) {
    case ImageFormat::Png:
        return "PNG";
    case ImageFormat::Tiff:
        return "TIFF";
    case ImageFormat::OpenExr:
        return "OpenEXR";
    case ImageFormat::Dpx:
        return "DPX";
    case ImageFormat::Jpeg:
        return "JPEG";
    }
    return "?";
}

const char* SampleTypeName(SampleType type)
{
    switch (type) {
    case SampleType::Uint8:
        return "8";
    case SampleType::Uint16:
        return "16";
    case SampleType::Half:
        return "half";
    case SampleType::Float:
        return "float";
    }
    return "?";
}

bool FormatHoldsExtraChannels(ImageFormat format)
{
    return format == ImageFormat::OpenExr || format == ImageFormat::Tiff;
}
