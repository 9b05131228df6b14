#include "batch/render/image_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <OpenImageIO/imageio.h>

#include "batch/render/posix_files.h"

namespace {

bool StartsWith(const uint8_t* data, size_t size, const char* magic, size_t n)
{
    return size >= n && std::memcmp(data, magic, n) == 0;
}

/// The format of a file by its first bytes; false when no readable format.
/// `other` names a known image format that is not read ("GIF").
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

uint32_t BigEndian32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

/// "damaged FORMAT (why)" with OpenImageIO's message, or `fallback` where it
/// gives none (some readers fail without a word on a truncated file).
std::string Damaged(ImageFormat format, const std::string& message, const char* fallback)
{
    return std::string("damaged ") + FormatName(format) + " (" + (message.empty() ? fallback : message) + ")";
}

uint32_t LittleEndian32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

/// How much of an OpenEXR file's start is read to check its header's sizes;
/// attributes past it are left to OpenEXR.
constexpr size_t kExrHeaderBytes = size_t(1) << 20;

/// False with `problem` set when an attribute of the OpenEXR header(s) in
/// `data` (the file's first bytes) claims more bytes than the file holds.
bool ExrAttributesFit(const std::vector<uint8_t>& data, uint64_t fileBytes, std::string& problem)
{
    const size_t n = data.size();
    if (n < 8)
        return true;
    const bool multipart = (LittleEndian32(data.data() + 4) & 0x1000u) != 0;
    size_t at = 8;
    while (at < n) {
        if (data[at] == 0) {
            // The end of a header; several parts end with an empty one.
            ++at;
            if (!multipart || at >= n || data[at] == 0)
                return true;
            continue;
        }
        const uint8_t* name = data.data() + at;
        const void* nameEnd = std::memchr(name, 0, n - at);
        if (!nameEnd)
            return true;
        at = size_t(static_cast<const uint8_t*>(nameEnd) - data.data()) + 1;
        const void* typeEnd = at < n ? std::memchr(data.data() + at, 0, n - at) : nullptr;
        if (!typeEnd)
            return true;
        at = size_t(static_cast<const uint8_t*>(typeEnd) - data.data()) + 1;
        if (n - at < 4)
            return true;
        const uint32_t bytes = LittleEndian32(data.data() + at);
        at += 4;
        if (bytes > fileBytes - std::min<uint64_t>(fileBytes, at)) {
            const std::string attribute(reinterpret_cast<const char*>(name),
                                        std::min<size_t>(std::strlen(reinterpret_cast<const char*>(name)), 64));
            problem = "damaged OpenEXR (its header's attribute \"" + attribute + "\" claims " +
                      (bytes > 0x7FFFFFFFu ? std::string("a negative size")
                                           : std::to_string(bytes) + " bytes; the file has " +
                                                 std::to_string(fileBytes)) +
                      ")";
            return false;
        }
        if (bytes > n - at)
            return true;
        at += bytes;
    }
    return true;
}

/// False with `problem` set when the header of the file at `path` (`head`:
/// its first bytes) claims more than the file holds in a field that
/// OpenImageIO sizes a buffer from before it reads it: a DPX's user data, an
/// OpenEXR header's attributes. A 2 KiB file must not cost gigabytes.
bool HeaderFitsFile(const std::string& path, ImageFormat format, const std::vector<uint8_t>& head,
                    std::string& problem)
{
    if (format != ImageFormat::Dpx && format != ImageFormat::OpenExr)
        return true;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        problem = "unreadable (" + ErrorText(errno) + ")";
        return false;
    }
    const uint64_t fileBytes = uint64_t(st.st_size);
    if (format == ImageFormat::OpenExr) {
        std::vector<uint8_t> start;
        return ReadFileBytes(path, kExrHeaderBytes, start, problem) && ExrAttributesFit(start, fileBytes, problem);
    }
    if (head.size() < 36)
        return true;
    const uint32_t userBytes = head[0] == 'S' ? BigEndian32(head.data() + 32) : LittleEndian32(head.data() + 32);
    // All ones: not given.
    if (userBytes != 0xFFFFFFFFu && userBytes > fileBytes) {
        problem = "damaged DPX (its header claims " + std::to_string(userBytes) +
                  " bytes of user data; the file has " + std::to_string(fileBytes) + ")";
        return false;
    }
    return true;
}

/// Closes a descriptor when it goes out of scope.
struct FileDescriptor {
    int fd;
    ~FileDescriptor()
    {
        if (fd >= 0)
            close(fd);
    }
};

/// Bytes of a file by offset, read a block at a time.
class FileBytes {
public:
    explicit FileBytes(int fd) : fd_(fd) {}
    /// The byte at `at`, or -1 past the end (or when it cannot be read).
    int At(off_t at)
    {
        if (at < start_ || at >= start_ + off_t(size_)) {
            start_ = at;
            const ssize_t n = pread(fd_, block_, sizeof block_, at);
            size_ = n > 0 ? size_t(n) : 0;
            if (size_ == 0)
                return -1;
        }
        return block_[at - start_];
    }

private:
    int fd_;
    uint8_t block_[65536];
    off_t start_ = 0;
    size_t size_ = 0;
};

/// The frame size in the first SOF marker of the JPEG at `path`, found as
/// libjpeg finds it: segments skipped by their length without being read,
/// bytes that are not a marker where one should be passed over. False when
/// there is no SOF before the scan data or the end of the file (the decoder
/// then says what is wrong).
bool JpegFrameSize(const std::string& path, uint32_t& width, uint32_t& height)
{
    const FileDescriptor file{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0)
        return false;
    const auto bytes = std::make_unique<FileBytes>(file.fd);
    off_t at = 2;  // after SOI
    for (;;) {
        // The next marker: 0xFF (any number of them) and a byte that is not 0.
        int c = bytes->At(at++);
        int marker = 0;
        while (c >= 0 && marker == 0) {
            while (c >= 0 && c != 0xFF)
                c = bytes->At(at++);
            while (c == 0xFF)
                c = bytes->At(at++);
            marker = c;
            if (c == 0)
                c = bytes->At(at++);
        }
        if (c < 0)
            return false;
        if (marker == 0xD9 || marker == 0xDA)  // EOI, SOS
            return false;
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7))  // TEM, RSTn: no length
            continue;
        const int hi = bytes->At(at), lo = bytes->At(at + 1);
        if (hi < 0 || lo < 0)
            return false;
        const off_t length = off_t(hi) << 8 | lo;
        // SOF0-SOF15 but DHT (C4), JPG (C8) and DAC (CC): length, precision, height, width.
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
            int v[4];
            for (int i = 0; i < 4; ++i)
                if ((v[i] = bytes->At(at + 3 + i)) < 0)
                    return false;
            height = uint32_t(v[0]) << 8 | uint32_t(v[1]);
            width = uint32_t(v[2]) << 8 | uint32_t(v[3]);
            return true;
        }
        at += length;
    }
}

/// False with `problem` set for a frame the host cannot take.
bool FrameSizeTaken(uint32_t width, uint32_t height, std::string& problem)
{
    if (width > 65535 || height > 65535) {
        problem = "unsupported: " + std::to_string(width) + " x " + std::to_string(height) +
                  " pixels; a host bitmap is at most 65535 wide and high";
        return false;
    }
    if (uint64_t(width) * height > kMaxFramePixels) {
        problem = "unsupported: " + std::to_string(width) + " x " + std::to_string(height) +
                  " pixels is more than the frame server holds (" + std::to_string(kMaxFramePixels / 1000000) +
                  " million pixels a frame)";
        return false;
    }
    return true;
}

std::string ChangedSize(uint64_t width, uint64_t height)
{
    return "changed since it was checked (now " + std::to_string(width) + " x " + std::to_string(height) +
           " pixels)";
}

/// Samples as stored: no premultiplying of unassociated alpha (TIFF, DPX).
const OIIO::ImageSpec& AsStored()
{
    static const OIIO::ImageSpec config = [] {
        OIIO::ImageSpec c;
        c.attribute("oiio:UnassociatedAlpha", 1);
        return c;
    }();
    return config;
}

bool ProbeWithOiio(const std::string& path, ImageHeader& header, std::string& problem)
{
    auto in = OIIO::ImageInput::open(path, &AsStored());
    if (!in) {
        problem = Damaged(header.format, OIIO::geterror(), "its header cannot be read");
        return false;
    }
    const OIIO::ImageSpec& spec = in->spec();
    if (spec.width <= 0 || spec.height <= 0 || spec.nchannels <= 0) {
        problem = std::string("damaged ") + FormatName(header.format) + " (no pixels)";
        return false;
    }
    if (spec.deep) {
        problem = "unsupported: deep image data";
        return false;
    }
    header.width = uint32_t(spec.width);
    header.height = uint32_t(spec.height);
    header.floatSamples = spec.format.is_floating_point();
    header.compression = spec.get_string_attribute("compression");
    return true;
}

/// Expands `n` channels a pixel of 16-bit samples into RGBA in place, from
/// the end so that nothing is overwritten before it is read.
void ExpandToRgba(uint16_t* samples, size_t pixels, int n, int alphaChannel)
{
    Pixel64* out = reinterpret_cast<Pixel64*>(samples);
    for (size_t i = pixels; i-- > 0;) {
        const uint16_t* s = samples + i * size_t(n);
        Pixel64 p;
        if (n == 1 || (n == 2 && alphaChannel == 1)) {
            p = {s[0], s[0], s[0], n == 2 ? s[1] : uint16_t(65535)};
        } else if (n == 2) {
            p = {s[0], s[1], 0, 65535};
        } else {
            p = {s[0], s[1], s[2], n >= 4 ? s[3] : uint16_t(65535)};
        }
        out[i] = p;
    }
}

bool ReadWithOiio(const std::string& path, ImageFormat format, Pixel64* pixels, size_t capacity,
                  uint32_t& width, uint32_t& height, std::string& problem)
{
    auto in = OIIO::ImageInput::open(path, &AsStored());
    if (!in) {
        problem = Damaged(format, OIIO::geterror(), "its header cannot be read");
        return false;
    }
    const OIIO::ImageSpec spec = in->spec();
    if (spec.width <= 0 || spec.height <= 0 || uint64_t(spec.width) * uint64_t(spec.height) > capacity) {
        problem = ChangedSize(uint64_t(std::max(spec.width, 0)), uint64_t(std::max(spec.height, 0)));
        return false;
    }
    const int n = std::min(spec.nchannels, 4);
    const size_t count = size_t(spec.width) * size_t(spec.height);
    uint16_t* samples = reinterpret_cast<uint16_t*>(pixels);
    // Reads straight into the slot: n <= 4 channels take no more room than RGBA.
    if (!in->read_image(0, 0, 0, n, OIIO::TypeDesc::UINT16, samples)) {
        problem = Damaged(format, in->geterror(), "its pixel data cannot be read; the file may be truncated");
        return false;
    }
    const int alpha = spec.alpha_channel >= 0 && spec.alpha_channel < n ? spec.alpha_channel : (n == 2 ? 1 : -1);
    if (n < 4)
        ExpandToRgba(samples, count, n, alpha);
    width = uint32_t(spec.width);
    height = uint32_t(spec.height);
    return true;
}

bool WriteWithOiio(const std::string& path, const Pixel64* pixels, uint32_t width, uint32_t height,
                   const OutputEncoding& e, std::string& problem)
{
    const char* name = e.format == ImageFormat::Tiff      ? "tiff"
                       : e.format == ImageFormat::OpenExr ? "openexr"
                       : e.format == ImageFormat::Dpx     ? "dpx"
                                                          : "jpeg";
    auto out = OIIO::ImageOutput::create(name);
    if (!out) {
        problem = std::string("cannot write ") + FormatName(e.format) + " (" + OIIO::geterror() + ")";
        return false;
    }
    const OIIO::TypeDesc type = e.samples == SampleType::Uint8    ? OIIO::TypeDesc::UINT8
                                : e.samples == SampleType::Uint16 ? OIIO::TypeDesc::UINT16
                                : e.samples == SampleType::Half   ? OIIO::TypeDesc::HALF
                                                                  : OIIO::TypeDesc::FLOAT;
    const int channels = e.format == ImageFormat::Jpeg ? 3 : 4;
    OIIO::ImageSpec spec(int(width), int(height), channels, type);
    if (channels == 4) {
        spec.alpha_channel = 3;
        // The host's alpha is not premultiplied; OpenEXR's always is.
        if (e.format != ImageFormat::OpenExr)
            spec.attribute("oiio:UnassociatedAlpha", 1);
    }
    if (e.format == ImageFormat::Jpeg)
        spec.attribute("Compression", "jpeg:95");
    else if (!e.fileCompression.empty() && e.format != ImageFormat::Dpx)
        spec.attribute("compression", e.fileCompression);
    if (!out->open(path, spec)) {
        problem = "cannot write (" + out->geterror() + ")";
        return false;
    }
    const bool ok = out->write_image(OIIO::TypeDesc::UINT16, pixels, sizeof(Pixel64));
    const bool closed = out->close();
    if (!ok || !closed) {
        problem = "cannot write (" + out->geterror() + ")";
        return false;
    }
    return SyncFile(path, problem);
}

}  // namespace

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

bool ProbeImage(const std::string& path, ImageHeader& header, std::string& problem)
{
    std::vector<uint8_t> head;
    if (!ReadFileBytes(path, 64, head, problem))
        return false;
    std::string other;
    if (!FormatOfBytes(head.data(), head.size(), header.format, other)) {
        problem = other.empty() ? "not an image"
                                : "unsupported image format (" + other +
                                      "); PNG, TIFF, OpenEXR, DPX and JPEG are read";
        return false;
    }
    if (header.format == ImageFormat::Png) {
        if (head.size() < 33 || std::memcmp(head.data() + 12, "IHDR", 4) != 0 || BigEndian32(head.data() + 8) != 13) {
            problem = "damaged PNG (no header)";
            return false;
        }
        header.width = BigEndian32(head.data() + 16);
        header.height = BigEndian32(head.data() + 20);
        if (header.width == 0 || header.height == 0) {
            problem = "damaged PNG (a size of 0 pixels)";
            return false;
        }
    } else {
        // The JPEG decoder sizes its buffers from the frame as the file is
        // opened (a progressive one: all of its coefficients): a frame the
        // host cannot take is refused before.
        uint32_t w = 0, h = 0;
        if (header.format == ImageFormat::Jpeg && JpegFrameSize(path, w, h) && !FrameSizeTaken(w, h, problem))
            return false;
        if (!HeaderFitsFile(path, header.format, head, problem) || !ProbeWithOiio(path, header, problem))
            return false;
    }
    return FrameSizeTaken(header.width, header.height, problem);
}

bool ReadImage(const std::string& path, Pixel64* pixels, size_t capacity, uint32_t& width, uint32_t& height,
               std::string& problem)
{
    std::vector<uint8_t> head;
    if (!ReadFileBytes(path, 64, head, problem))
        return false;
    ImageFormat format;
    std::string other;
    if (!FormatOfBytes(head.data(), head.size(), format, other)) {
        problem = "changed since it was checked (no longer an image this host reads)";
        return false;
    }
    if (format != ImageFormat::Png) {
        uint32_t w = 0, h = 0;
        if (format == ImageFormat::Jpeg && JpegFrameSize(path, w, h) && uint64_t(w) * h > capacity) {
            problem = ChangedSize(w, h);
            return false;
        }
        return HeaderFitsFile(path, format, head, problem) &&
               ReadWithOiio(path, format, pixels, capacity, width, height, problem);
    }
    std::vector<uint8_t> data;
    if (!ReadFileBytes(path, SIZE_MAX, data, problem))
        return false;
    return DecodePng(data.data(), data.size(), pixels, capacity, width, height, problem);
}

ImageFormat FormatOfOutput(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return ImageFormat::Png;
    std::string ext = path.substr(dot + 1);
    for (char& c : ext)
        c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (ext == "tif" || ext == "tiff")
        return ImageFormat::Tiff;
    if (ext == "exr")
        return ImageFormat::OpenExr;
    if (ext == "dpx")
        return ImageFormat::Dpx;
    if (ext == "jpg" || ext == "jpeg")
        return ImageFormat::Jpeg;
    return ImageFormat::Png;
}

bool FormatTakes(ImageFormat format, SampleType samples, std::string& problem)
{
    bool ok = true;
    switch (format) {
    case ImageFormat::Png:
    case ImageFormat::Dpx:
        ok = samples == SampleType::Uint8 || samples == SampleType::Uint16;
        break;
    case ImageFormat::OpenExr:
        ok = samples == SampleType::Half || samples == SampleType::Float;
        break;
    case ImageFormat::Jpeg:
        ok = samples == SampleType::Uint8;
        break;
    case ImageFormat::Tiff:
        break;
    }
    if (!ok)
        problem = std::string(FormatName(format)) + " does not store " + SampleTypeName(samples) +
                  (samples == SampleType::Uint8 || samples == SampleType::Uint16 ? "-bit" : "") + " samples";
    return ok;
}

bool WriteImage(const std::string& path, const Pixel64* pixels, uint32_t width, uint32_t height,
                const OutputEncoding& encoding, std::string& problem)
{
    if (encoding.format != ImageFormat::Png)
        return WriteWithOiio(path, pixels, width, height, encoding, problem);
    std::vector<uint8_t> png;
    return EncodePng(pixels, width, height, encoding.samples == SampleType::Uint8 ? 8 : 16, encoding.compression,
                     png, problem) &&
           WriteWholeFile(path, png.data(), png.size(), problem);
}
