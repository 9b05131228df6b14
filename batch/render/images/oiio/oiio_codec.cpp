// vmrender's image module (image_module.h): TIFF, OpenEXR, DPX and JPEG
// through OpenImageIO, and the host's own reader and writer of TIFF strips
// (tiff_strips.h); samples go through the host's conversion tables
// (frame_samples.h), which give what OpenImageIO's conversions give. What
// image_io.h says of samples, metadata and exactness is done here for these
// formats; image_io.cpp does PNG and the OpenEXR files the host reads itself
// (exr_frame.h), and forwards the rest.
#include "batch/render/images/module/image_module.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <new>
#include <utility>

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>
#include <OpenImageIO/tiffutils.h>

#include "batch/common/frame_limits.h"
#include "batch/render/images/formats.h"
#include "batch/render/images/frame_samples.h"
#include "batch/render/images/input_file.h"
#include "batch/render/images/image_io.h"
#include "batch/render/posix/posix_files.h"
#include "batch/render/images/tiff/tiff_strips.h"

/// The inside of a frame holder. Reset by each read; its buffers keep their memory.
struct VmImagesFrame {
    bool valid = false;  ///< set by a successful read, or by a PNG input's metadata

    /// A TIFF input read strip by strip (tiff_strips.h), to be written with
    /// every strip the filters did not touch as it is: `file` holds its
    /// bytes, which `strips` describes.
    bool stripped = false;
    std::vector<uint8_t> file;
    TiffStrips strips;

    bool fromPng = false;  ///< `spec` holds a PNG input's metadata as attributes alone
    /// The input file's modification time, seconds since 1970 (UTC); -1: not known.
    int64_t modified = -1;

    /// An OpenImageIO input's header as read (channels, per-channel sample
    /// types, data and display windows, metadata); for a PNG input, its
    /// metadata as attributes alone.
    OIIO::ImageSpec spec;
    /// The input channel that gives red, green, blue and alpha; -1: none (blue
    /// 0, alpha 65535). Grey gives all three colours.
    int colour[4] = {0, 1, 2, -1};
    std::vector<int> extraChannels;  ///< input channels past the colour ones, in order
    /// `stored` holds the input's colour samples, which the writer takes for
    /// every pixel the filters left as it was (half or float colour into half
    /// or float output).
    bool colourKept = false;
    bool extrasKept = false;  ///< `stored` holds the extra channels, for an output that writes them
    /// Every input channel as stored (spec.pixel_bytes(true) a pixel, rows
    /// from the top) when colourKept or extrasKept; else unused.
    std::vector<uint8_t> stored;

    /// What toPng last gave out, which its spans point into.
    std::vector<char> pngExif;
    std::vector<std::pair<std::string, std::string>> pngText;
    std::vector<VmImagesPngText> pngTextSpans;

    void Reset()
    {
        valid = fromPng = colourKept = extrasKept = stripped = false;
        modified = -1;
        spec = OIIO::ImageSpec();
        colour[0] = 0;
        colour[1] = 1;
        colour[2] = 2;
        colour[3] = -1;
        extraChannels.clear();
    }
};

namespace {

using OIIO::TypeDesc;

/// OpenImageIO's name of the reader and writer of `format`.
const char* OiioFormatName(ImageFormat format)
{
    return RowOf(format).libraryName;
}

/// OpenImageIO's reads of an InputFile.
class InputProxy : public OIIO::Filesystem::IOProxy {
public:
    InputProxy(const std::string& path, const InputFile& file) : IOProxy(path, Read), file_(file) {}
    const char* proxytype() const override { return "vellumark-input"; }
    size_t read(void* buf, size_t size) override
    {
        const size_t got = pread(buf, size, m_pos);
        m_pos += int64_t(got);
        return got;
    }
    size_t pread(void* buf, size_t size, int64_t offset) override
    {
        if (offset < 0)
            return 0;
        const ssize_t got = file_.ReadAt(buf, size, uint64_t(offset));
        return got < 0 ? 0 : size_t(got);
    }
    bool seek(int64_t offset) override
    {
        m_pos = offset;
        return offset >= 0;
    }
    size_t size() const override { return size_t(file_.Size()); }

private:
    const InputFile& file_;
};

/// The first line of what a library reported; `fallback` when it said nothing.
std::string FirstLine(const std::string& text, const char* fallback)
{
    const std::string line = text.substr(0, text.find('\n'));
    return line.empty() ? fallback : line;
}

/// True for what libjpeg warns of that leaves the image data whole: a newer
/// JFIF revision, an unknown Adobe transform code, a bad ICC marker (the
/// profile is left out), stray bytes before the end-of-image marker.
bool HarmlessJpegWarning(const std::string& line)
{
    static const char* const kHarmless[] = {"unknown JFIF revision number", "Unknown Adobe color transform code",
                                            "bad ICC marker", "extraneous bytes before marker 0xd9"};
    for (const char* h : kHarmless)
        if (line.find(h) != std::string::npos)
            return true;
    return false;
}

/// What `in` reported (and takes from it) that makes the frame damaged: its
/// first line; empty when it reported nothing, or only JPEG warnings that
/// leave the image data whole.
std::string ReportedDamage(OIIO::ImageInput& in, ImageFormat format)
{
    if (!in.has_error())
        return std::string();
    const std::string text = in.geterror();
    size_t at = 0;
    while (at <= text.size()) {
        const size_t end = std::min(text.find('\n', at), text.size());
        const std::string line = text.substr(at, end - at);
        if (!line.empty() && !(format == ImageFormat::Jpeg && HarmlessJpegWarning(line)))
            return line;
        at = end + 1;
    }
    return std::string();
}

std::string Damaged(ImageFormat format, const std::string& why)
{
    return std::string("damaged ") + FormatName(format) + " (" + why + ")";
}


/// How much of an OpenEXR file's start is read to check its header's sizes;
/// attributes past it are left to OpenEXR.
constexpr size_t kExrHeaderBytes = size_t(1) << 20;


/// False with `problem` set when an attribute of the OpenEXR header(s) in
/// `data` (the file's first bytes) claims more bytes than the file holds, or
/// a part's data window is larger than the host takes (OpenEXR sizes its
/// line buffers from it as the file is opened).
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
        if (bytes == 16 && std::strcmp(reinterpret_cast<const char*>(name), "dataWindow") == 0 &&
            std::strcmp(reinterpret_cast<const char*>(name) + sizeof "dataWindow", "box2i") == 0) {
            const auto edge = [&](size_t k) { return int64_t(int32_t(LittleEndian32(data.data() + at + 4 * k))); };
            const int64_t width = edge(2) - edge(0) + 1, height = edge(3) - edge(1) + 1;
            if (width > 0 && height > 0) {
                problem = FrameSizeProblem(uint64_t(width), uint64_t(height));
                if (!problem.empty())
                    return false;
            }
        }
        at += bytes;
    }
    return true;
}

/// False with `problem` set when the header of `file` (`head`: its first
/// `headBytes` bytes) claims more than the file holds in a field that
/// OpenImageIO sizes a buffer from before it reads it: a DPX's user data, an
/// OpenEXR header's attributes. A 2 KiB file must not cost gigabytes.
bool HeaderFitsFile(const InputFile& file, ImageFormat format, const uint8_t* head, size_t headBytes,
                    std::string& problem)
{
    if (format != ImageFormat::Dpx && format != ImageFormat::OpenExr)
        return true;
    const uint64_t fileBytes = file.Size();
    if (format == ImageFormat::OpenExr) {
        std::vector<uint8_t> start(size_t(std::min<uint64_t>(fileBytes, kExrHeaderBytes)));
        const ssize_t got = file.ReadAt(start.data(), start.size(), 0);
        if (got < 0) {
            problem = "unreadable (" + ErrorText(errno) + ")";
            return false;
        }
        start.resize(size_t(got));
        return ExrAttributesFit(start, fileBytes, problem);
    }
    if (headBytes < 36)
        return true;
    const uint32_t userBytes = head[0] == 'S' ? BigEndian32(head + 32) : LittleEndian32(head + 32);
    // All ones: not given.
    if (userBytes != 0xFFFFFFFFu && userBytes > fileBytes) {
        problem = "damaged DPX (its header claims " + std::to_string(userBytes) +
                  " bytes of user data; the file has " + std::to_string(fileBytes) + ")";
        return false;
    }
    return true;
}

/// Bytes of a file by offset, read a block at a time.
class FileBytes {
public:
    explicit FileBytes(const InputFile& file) : file_(file) {}
    /// The byte at `at`, or -1 past the end (or when it cannot be read).
    int At(off_t at)
    {
        if (at < start_ || at >= start_ + off_t(size_)) {
            start_ = at;
            const ssize_t n = file_.ReadAt(block_, sizeof block_, uint64_t(at));
            size_ = n > 0 ? size_t(n) : 0;
            if (size_ == 0)
                return -1;
        }
        return block_[at - start_];
    }

private:
    const InputFile& file_;
    uint8_t block_[65536];
    off_t start_ = 0;
    size_t size_ = 0;
};

/// The frame size in the first SOF marker of the JPEG `file`, found as
/// libjpeg finds it: segments skipped by their length without being read,
/// bytes that are not a marker where one should be passed over. False when
/// there is no SOF before the scan data or the end of the file (the decoder
/// then says what is wrong).
bool JpegFrameSize(const InputFile& file, uint32_t& width, uint32_t& height)
{
    const auto bytes = std::make_unique<FileBytes>(file);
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

/// OpenImageIO's reader of an InputFile, reading through the descriptor the
/// file already has (JPEG's reader takes a stdio stream of it alone).
class OiioInput {
public:
    OiioInput() = default;
    ~OiioInput()
    {
        in_.reset();
        stdio_.reset();
        if (stream_)
            fclose(stream_);
    }
    /// False with `problem` set.
    bool Open(const std::string& path, const InputFile& file, ImageFormat format, std::string& problem)
    {
        in_ = OIIO::ImageInput::create(OiioFormatName(format));
        if (!in_ || !in_->supports("ioproxy")) {
            problem = std::string("cannot read ") + FormatName(format) + " (" +
                      FirstLine(OIIO::geterror(), "no reader in OpenImageIO") + ")";
            in_.reset();
            return false;
        }
        if (format == ImageFormat::Jpeg) {
            const int fd = dup(file.Descriptor());
            stream_ = fd >= 0 ? fdopen(fd, "rb") : nullptr;
            if (!stream_) {
                const int code = errno;
                if (fd >= 0)
                    close(fd);
                problem = "unreadable (" + ErrorText(code) + ")";
                return false;
            }
            stdio_ = std::make_unique<OIIO::Filesystem::IOFile>(stream_, OIIO::Filesystem::IOProxy::Read);
            in_->set_ioproxy(stdio_.get());
        } else {
            proxy_ = std::make_unique<InputProxy>(path, file);
            in_->set_ioproxy(proxy_.get());
        }
        OIIO::ImageSpec spec;
        if (!in_->open(path, spec, AsStored())) {
            problem = Damaged(format, FirstLine(in_->geterror(), "cannot read its header"));
            return false;
        }
        return true;
    }
    OIIO::ImageInput* operator->() const { return in_.get(); }
    OIIO::ImageInput& operator*() const { return *in_; }

    OiioInput(const OiioInput&) = delete;
    OiioInput& operator=(const OiioInput&) = delete;

private:
    std::unique_ptr<InputProxy> proxy_;
    FILE* stream_ = nullptr;
    std::unique_ptr<OIIO::Filesystem::IOFile> stdio_;
    std::unique_ptr<OIIO::ImageInput> in_;
};

bool IsFloatType(TypeDesc t)
{
    return t.basetype == TypeDesc::HALF || t.basetype == TypeDesc::FLOAT || t.basetype == TypeDesc::DOUBLE;
}

/// Which input channels give red, green, blue and alpha, and which are extra.
/// The alpha channel is the one the file marks; without a mark, the second of
/// two channels and (but in a format whose channels are named) the fourth of four.
/// `spec` has at least one channel.
void ColourLayout(const OIIO::ImageSpec& spec, ImageFormat format, int colour[4], std::vector<int>& extras)
{
    const int n = spec.nchannels;
    int alpha = spec.alpha_channel >= 0 && spec.alpha_channel < n ? spec.alpha_channel : -1;
    if (alpha < 0 && n == 2)
        alpha = 1;
    if (alpha < 0 && n == 4 && !RowOf(format).namedChannels)
        alpha = 3;
    // A lone channel marked as alpha (a DPX matte) is the image itself: grey.
    if (n == 1)
        alpha = -1;
    std::vector<int> others;
    for (int c = 0; c < n; ++c)
        if (c != alpha)
            others.push_back(c);
    colour[3] = alpha;
    size_t used = 0;
    if (others.size() == 1 || (others.size() == 2 && alpha < 0)) {
        colour[0] = colour[1] = colour[2] = others[0];
        used = 1;
    } else if (others.size() == 2) {
        colour[0] = others[0];
        colour[1] = others[1];
        colour[2] = -1;
        used = 2;
    } else {
        colour[0] = others[0];
        colour[1] = others[1];
        colour[2] = others[2];
        used = 3;
    }
    extras.assign(others.begin() + std::ptrdiff_t(used), others.end());
}

bool ColourIsFloat(const OIIO::ImageSpec& spec, const int colour[4])
{
    for (int c = 0; c < 4; ++c)
        if (colour[c] >= 0 && IsFloatType(spec.channelformat(colour[c])))
            return true;
    return false;
}

SampleType SampleTypeOf(TypeDesc t)
{
    switch (t.basetype) {
    case TypeDesc::UINT8:
        return SampleType::Uint8;
    case TypeDesc::HALF:
        return SampleType::Half;
    case TypeDesc::FLOAT:
    case TypeDesc::DOUBLE:
        return SampleType::Float;
    default:
        return SampleType::Uint16;
    }
}

TypeDesc TypeOf(SampleType samples)
{
    switch (samples) {
    case SampleType::Uint8:
        return TypeDesc::UINT8;
    case SampleType::Uint16:
        return TypeDesc::UINT16;
    case SampleType::Half:
        return TypeDesc::HALF;
    case SampleType::Float:
        break;
    }
    return TypeDesc::FLOAT;
}

// ---------------------------------------------------------------------------
// Sample conversions, each done once a sample.

/// One stored sample of type `t` at `p` as the host's 16 bits.
inline uint16_t StoredToU16(TypeDesc::BASETYPE t, const uint8_t* p, const SampleTables& tables)
{
    switch (t) {
    case TypeDesc::UINT8:
        return uint16_t(*p * 257u);
    case TypeDesc::UINT16: {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return v;
    }
    case TypeDesc::HALF: {
        uint16_t bits;
        std::memcpy(&bits, p, 2);
        return tables.halfToU16[bits];
    }
    case TypeDesc::FLOAT: {
        float f;
        std::memcpy(&f, p, 4);
        return FloatToU16(f);
    }
    case TypeDesc::DOUBLE: {
        double d;
        std::memcpy(&d, p, 8);
        return std::isnan(d) ? 0 : FloatToU16(float(std::clamp(d, 0.0, 1.0)));
    }
    default: {
        uint16_t v = 0;
        OIIO::convert_pixel_values(TypeDesc(t), p, TypeDesc::UINT16, &v, 1);
        return v;
    }
    }
}

/// Where each of red, green, blue and alpha comes from in a stored pixel.
struct ColourSources {
    int offset[4];                  ///< byte offset in the stored pixel; -1: none
    TypeDesc::BASETYPE type[4];
    uint16_t missing[4] = {0, 0, 0, 65535};  ///< the value of a channel with no source

    ColourSources(const OIIO::ImageSpec& spec, const int colour[4])
    {
        std::vector<size_t> at(size_t(spec.nchannels) + 1, 0);
        for (int c = 0; c < spec.nchannels; ++c)
            at[size_t(c) + 1] = at[size_t(c)] + spec.channelformat(c).size();
        for (int c = 0; c < 4; ++c) {
            offset[c] = colour[c] >= 0 ? int(at[size_t(colour[c])]) : -1;
            type[c] = colour[c] >= 0 ? TypeDesc::BASETYPE(spec.channelformat(colour[c]).basetype) : TypeDesc::UNKNOWN;
        }
    }
    /// The host's pixel of the stored pixel at `p`.
    Pixel64 Convert(const uint8_t* p, const SampleTables& tables) const
    {
        uint16_t v[4];
        for (int c = 0; c < 4; ++c)
            v[c] = offset[c] < 0 ? missing[c] : StoredToU16(type[c], p + offset[c], tables);
        return Pixel64{v[0], v[1], v[2], v[3]};
    }
};

/// Converts `count` stored pixels of `pixelBytes` each into the host's pixels.
void ConvertPixels(const uint8_t* stored, size_t pixelBytes, size_t count, const ColourSources& sources,
                   Pixel64* out)
{
    const SampleTables& tables = SampleConversions();
    bool allHalf = true;
    for (int c = 0; c < 4; ++c)
        allHalf = allHalf && sources.offset[c] >= 0 && sources.type[c] == TypeDesc::HALF;
    if (allHalf) {
        // The common OpenEXR plate, in one tight loop.
        const int* o = sources.offset;
        for (size_t i = 0; i < count; ++i, stored += pixelBytes) {
            uint16_t h[4];
            for (int c = 0; c < 4; ++c)
                std::memcpy(&h[c], stored + o[c], 2);
            out[i] = Pixel64{tables.halfToU16[h[0]], tables.halfToU16[h[1]], tables.halfToU16[h[2]],
                             tables.halfToU16[h[3]]};
        }
        return;
    }
    for (size_t i = 0; i < count; ++i, stored += pixelBytes)
        out[i] = sources.Convert(stored, tables);
}

/// Expands `n` channels a pixel of 16-bit samples into RGBA in place, from
/// the end so that nothing is overwritten before it is read.
void ExpandToRgba(uint16_t* samples, size_t pixels, int n)
{
    Pixel64* out = reinterpret_cast<Pixel64*>(samples);
    for (size_t i = pixels; i-- > 0;) {
        const uint16_t* s = samples + i * size_t(n);
        Pixel64 p;
        if (n == 1 || n == 2)
            p = {s[0], s[0], s[0], n == 2 ? s[1] : uint16_t(65535)};
        else
            p = {s[0], s[1], s[2], n >= 4 ? s[3] : uint16_t(65535)};
        out[i] = p;
    }
}

/// True when the colour channels are the first n in the order ExpandToRgba takes them.
bool PlainLayout(int n, const int colour[4])
{
    switch (n) {
    case 1:
        return colour[0] == 0 && colour[1] == 0 && colour[2] == 0 && colour[3] == -1;
    case 2:
        return colour[0] == 0 && colour[1] == 0 && colour[2] == 0 && colour[3] == 1;
    case 3:
        return colour[0] == 0 && colour[1] == 1 && colour[2] == 2 && colour[3] == -1;
    case 4:
        return colour[0] == 0 && colour[1] == 1 && colour[2] == 2 && colour[3] == 3;
    default:
        return false;
    }
}

// ---------------------------------------------------------------------------
// DPX: how much image data the header calls for.

/// The channels of a DPX image element by its descriptor; 0 for one not known.
int DpxChannels(int descriptor)
{
    if ((descriptor >= 1 && descriptor <= 9))
        return 1;
    switch (descriptor) {
    case 50: return 3;   // RGB
    case 51: return 4;   // RGBA
    case 52: return 4;   // ABGR
    case 100: return 2;  // CbYCrY, 4:2:2
    case 101: return 3;  // CbYACrYA
    case 102: return 3;  // CbYCr
    case 103: return 4;  // CbYCrA
    default:
        if (descriptor >= 150 && descriptor <= 156)
            return descriptor - 148;  // user defined, 2 to 8
        return 0;
    }
}

/// Checks that the file holds the image data its header calls for: at least
/// the bytes of every element's samples, packed as tightly as its packing
/// allows, after the element's offset. Empty, or what is wrong.
std::string DpxExtentProblem(const InputFile& file)
{
    uint8_t h[1408];
    if (file.ReadAt(h, sizeof h, 0) != ssize_t(sizeof h))
        return "truncated: the file ends inside its header";
    const bool big = h[0] == 'S';
    auto u16 = [&](size_t at) { return big ? uint32_t(h[at]) << 8 | h[at + 1] : uint32_t(h[at + 1]) << 8 | h[at]; };
    auto u32 = [&](size_t at) {
        return big ? BigEndian32(h + at)
                   : uint32_t(h[at + 3]) << 24 | uint32_t(h[at + 2]) << 16 | uint32_t(h[at + 1]) << 8 | h[at];
    };
    const uint32_t imageOffset = u32(4);
    const uint32_t elements = u16(770);
    const uint64_t width = u32(772), lines = u32(776);
    if (elements == 0 || elements > 8)
        return std::to_string(elements) + " image elements in its header";
    for (uint32_t e = 0; e < elements; ++e) {
        const size_t at = 780 + 72 * size_t(e);
        const int channels = DpxChannels(h[at + 20]);
        const int bits = h[at + 23];
        const uint32_t packing = u16(at + 24), encoding = u16(at + 26);
        uint64_t offset = u32(at + 28);
        const uint32_t lineEnd = u32(at + 32);
        if (channels == 0 || encoding != 0)
            continue;  // left to the reader, which refuses what it does not know
        if (offset == 0xFFFFFFFFu || offset == 0)
            offset = imageOffset;
        const uint64_t samples = width * lines * uint64_t(channels);
        uint64_t bytes = 0;
        switch (bits) {
        case 1: bytes = (samples + 7) / 8; break;
        case 8: bytes = samples; break;
        case 10: bytes = packing == 0 ? (samples * 10 + 7) / 8 : (samples + 2) / 3 * 4; break;
        case 12: bytes = packing == 0 ? (samples * 12 + 7) / 8 : samples * 2; break;
        case 16: bytes = samples * 2; break;
        case 32: bytes = samples * 4; break;
        case 64: bytes = samples * 8; break;
        default: continue;
        }
        if (lineEnd != 0xFFFFFFFFu && lines > 0)
            bytes += uint64_t(lineEnd) * (lines - 1);
        if (offset + bytes > file.Size())
            return "truncated: its image data runs to byte " + std::to_string(offset + bytes) + ", the file has " +
                   std::to_string(file.Size());
    }
    return std::string();
}

// ---------------------------------------------------------------------------
// Metadata.

bool StartsWithText(const std::string& s, const char* prefix)
{
    return s.compare(0, std::strlen(prefix), prefix) == 0;
}

/// True for an attribute that describes how the input was stored rather than
/// the image: its compression, layout, sample packing and reader state.
bool DescribesStorage(const std::string& name)
{
    static const char* const kNames[] = {
        "compression", "Compression", "CompressionQuality", "planarconfig", "tiff:Compression",
        "tiff:PhotometricInterpretation", "tiff:PlanarConfiguration", "tiff:RowsPerStrip", "tiff:SampleFormat",
        "tiff:subfiletype", "tiff:ColorSpace", "tiff:UnassociatedAlpha", "tiff:zipquality", "tiff:bigtiff",
        "dpx:ImageDescriptor", "dpx:Packing", "dpx:EndOfLinePadding", "dpx:EndOfImagePadding", "dpx:LowData",
        "dpx:HighData", "dpx:DataSign", "dpx:Encoding", "dpx:BitDepth", "dpx:DataOffset", "openexr:chunkCount",
        "openexr:version"};
    for (const char* n : kNames)
        if (name == n)
            return true;
    return StartsWithText(name, "oiio:") || StartsWithText(name, "jpeg:") || StartsWithText(name, "png:");
}

/// The input's metadata onto an output's header: every attribute but those
/// that describe the input's storage. Each writer keeps those its format
/// holds. DPX's reference code values (low and high data code, the
/// television header's black and white levels) are scaled from the input's
/// bits a sample to the output's, v * (2^out - 1) / (2^in - 1), the data codes
/// rounded to whole codes; the frame rate goes between OpenEXR's rational and
/// DPX's number.
void CarryMetadata(const OIIO::ImageSpec& from, OIIO::ImageSpec& to, ImageFormat format)
{
    for (const OIIO::ParamValue& p : from.extra_attribs) {
        const std::string name = p.name().string();
        if (!DescribesStorage(name) && !to.find_attribute(name))
            to.attribute(name, p.type(), p.data());
    }
    const int inBits = from.get_int_attribute("oiio:BitsPerSample", int(from.format.size()) * 8);
    const int outBits = int(to.format.size()) * 8;
    const bool integers = inBits > 0 && inBits < 32 && outBits < 32;
    const double scale = integers ? double((1u << outBits) - 1) / double((1u << inBits) - 1) : 1.0;
    for (const char* name : {"dpx:LowData", "dpx:HighData"}) {
        const OIIO::ParamValue* p = from.find_attribute(name);
        if (!p || p->type() != OIIO::TypeUInt || !integers)
            continue;
        const uint32_t v = p->get<uint32_t>();
        if (v == 0xFFFFFFFFu)  // undefined
            to.attribute(name, v);
        else
            to.attribute(name, uint32_t(std::lround(double(v) * scale)));
    }
    for (const char* name : {"dpx:BlackLevel", "dpx:WhiteLevel"}) {
        const OIIO::ParamValue* p = from.find_attribute(name);
        if (!p || p->type() != OIIO::TypeFloat || !integers || !std::isfinite(p->get<float>()))
            continue;
        to.attribute(name, float(double(p->get<float>()) * scale));
    }
    const OIIO::ParamValue* fps = from.find_attribute("FramesPerSecond");
    const FrameRateField rateField = RowOf(format).frameRate;
    if (rateField == FrameRateField::Number && fps && fps->type() == OIIO::TypeRational &&
        !to.find_attribute("dpx:FrameRate")) {
        const int* r = static_cast<const int*>(fps->data());
        if (r[1] != 0)
            to.attribute("dpx:FrameRate", float(double(r[0]) / double(r[1])));
    }
    const float rate = from.get_float_attribute("dpx:FrameRate");
    if (rateField == FrameRateField::Rational && rate > 0 && std::isfinite(rate) &&
        !to.find_attribute("FramesPerSecond")) {
        // Whole rates and the NTSC ones (24000/1001 ...) exactly; others to a thousandth.
        const double whole = std::round(rate), ntsc = std::round(double(rate) * 1001.0 / 1000.0);
        int r[2] = {int(std::lround(double(rate) * 1000.0)), 1000};
        if (std::fabs(rate - whole) < 1e-4) {
            r[0] = int(whole);
            r[1] = 1;
        } else if (std::fabs(rate - ntsc * 1000.0 / 1001.0) < 1e-3) {
            r[0] = int(ntsc * 1000.0);
            r[1] = 1001;
        }
        to.attribute("FramesPerSecond", OIIO::TypeRational, r);
    }
}

/// PNG text keywords and the names OpenImageIO's formats give the same fields.
const char* const kTextNames[][2] = {
    {"Description", "ImageDescription"}, {"Author", "Artist"}, {"Title", "DocumentName"}};

/// A PNG input's metadata as attributes, for the other formats.
void PngMetadataToSpec(const VmImagesPngMetadata& png, OIIO::ImageSpec& spec)
{
    if (png.exifBytes > 0)
        OIIO::decode_exif(OIIO::cspan<uint8_t>(png.exif, png.exifBytes), spec);
    for (size_t i = 0; i < png.textCount; ++i) {
        const std::string keyword(png.text[i].keyword, png.text[i].keywordBytes);
        std::string name = keyword;
        for (const auto& pair : kTextNames)
            if (keyword == pair[0])
                name = pair[1];
        spec.attribute(name, std::string(png.text[i].text, png.text[i].textBytes));
    }
    if (png.iccBytes > 0)
        spec.attribute("ICCProfile", TypeDesc(TypeDesc::UINT8, int(png.iccBytes)), png.icc);
    if (png.hasPhysical && png.pixelsPerUnitX > 0 && png.pixelsPerUnitY > 0) {
        if (png.perMetre) {
            spec.attribute("XResolution", float(png.pixelsPerUnitX) / 100.0f);
            spec.attribute("YResolution", float(png.pixelsPerUnitY) / 100.0f);
            spec.attribute("ResolutionUnit", "cm");
        }
        spec.attribute("PixelAspectRatio", float(png.pixelsPerUnitY) / float(png.pixelsPerUnitX));
    }
}

/// An OpenImageIO input's metadata as a PNG output carries it (the host makes
/// the chunks, in this order): the ICC profile, the resolution, the Exif block
/// and the text attributes whose names carry no format's prefix. `png`'s
/// spans point into `held`.
void SpecToPngMetadata(VmImagesFrame& held, VmImagesPngMetadata& png)
{
    const OIIO::ImageSpec& spec = held.spec;
    png = VmImagesPngMetadata();
    if (const OIIO::ParamValue* icc = spec.find_attribute("ICCProfile");
        icc && icc->type().basetype == TypeDesc::UINT8 && icc->type().size() > 0) {
        png.icc = static_cast<const uint8_t*>(icc->data());
        png.iccBytes = icc->type().size();
    }
    const float xres = spec.get_float_attribute("XResolution"), yres = spec.get_float_attribute("YResolution");
    const std::string unit = spec.get_string_attribute("ResolutionUnit");
    const double perMetre = unit == "in" || unit == "inch" ? 1.0 / 0.0254 : unit == "cm" ? 100.0 : 0.0;
    if (xres > 0 && yres > 0 && perMetre > 0) {
        png.hasPhysical = 1;
        png.perMetre = 1;
        png.pixelsPerUnitX = uint32_t(std::lround(xres * perMetre));
        png.pixelsPerUnitY = uint32_t(std::lround(yres * perMetre));
    }
    bool hasExif = false;
    for (const OIIO::ParamValue& p : spec.extra_attribs)
        hasExif = hasExif || StartsWithText(p.name().string(), "Exif:") || StartsWithText(p.name().string(), "GPS:");
    held.pngExif.clear();
    if (hasExif) {
        // eXIf holds the TIFF structure alone, without JPEG's "Exif\0\0",
        // which some versions of OpenImageIO put first and others do not.
        OIIO::encode_exif(spec, held.pngExif);
        const size_t skip =
            held.pngExif.size() >= 6 && std::memcmp(held.pngExif.data(), "Exif\0\0", 6) == 0 ? 6 : 0;
        if (held.pngExif.size() > skip + 8) {
            png.exif = reinterpret_cast<const uint8_t*>(held.pngExif.data()) + skip;
            png.exifBytes = held.pngExif.size() - skip;
        }
    }
    held.pngText.clear();
    for (const OIIO::ParamValue& p : spec.extra_attribs) {
        const std::string name = p.name().string();
        if (p.type() != OIIO::TypeString || name.find(':') != std::string::npos || DescribesStorage(name) ||
            name == "ResolutionUnit")
            continue;
        std::string keyword = name;
        for (const auto& pair : kTextNames)
            if (name == pair[1])
                keyword = pair[0];
        held.pngText.emplace_back(keyword, p.get_string());
    }
    held.pngTextSpans.clear();
    for (const auto& [keyword, text] : held.pngText)
        held.pngTextSpans.push_back(VmImagesPngText{keyword.data(), keyword.size(), text.data(), text.size()});
    png.text = held.pngTextSpans.data();
    png.textCount = held.pngTextSpans.size();
}

// ---------------------------------------------------------------------------
// Reading.

bool ReadWithOiio(const std::string& path, const InputFile& file, ImageFormat format, const OutputEncoding& output,
                  Pixel64* pixels, size_t capacity, VmImagesFrame& held, uint32_t& width, uint32_t& height,
                  std::string& problem)
{
    // The file may have changed since it was probed: its header is checked again.
    if (format == ImageFormat::OpenExr && !HeaderFitsFile(file, format, nullptr, 0, problem))
        return false;
    OiioInput in;
    if (!in.Open(path, file, format, problem))
        return false;
    held.spec = in->spec();
    const OIIO::ImageSpec& spec = held.spec;
    if (spec.width <= 0 || spec.height <= 0 || spec.nchannels <= 0 || spec.deep ||
        uint64_t(spec.width) * uint64_t(spec.height) > capacity) {
        problem = "changed since it was checked (now " + std::to_string(spec.width) + " x " +
                  std::to_string(spec.height) + " pixels)";
        return false;
    }
    if (format == ImageFormat::Dpx) {
        const std::string wrong = DpxExtentProblem(file);
        if (!wrong.empty()) {
            problem = Damaged(format, wrong);
            return false;
        }
    }
    ColourLayout(spec, format, held.colour, held.extraChannels);
    held.colourKept =
        ColourIsFloat(spec, held.colour) && (output.samples == SampleType::Half || output.samples == SampleType::Float);
    held.extrasKept = !held.extraChannels.empty() && FormatHoldsExtraChannels(output.format);
    const int n = spec.nchannels;
    const size_t count = size_t(spec.width) * size_t(spec.height);
    const size_t pixelBytes = spec.pixel_bytes(true);
    const ColourSources sources(spec, held.colour);
    // A read that answers success may still have reported damage (libjpeg's
    // warnings of truncated or corrupt data, libtiff's short strips).
    auto damaged = [&](bool ok) {
        const std::string why = ReportedDamage(*in, format);
        if (ok && why.empty())
            return false;
        problem = Damaged(format, why.empty() ? "cannot read its image data" : why);
        return true;
    };
    bool allSixteenOrEight = true;
    for (int c = 0; c < n; ++c)
        allSixteenOrEight = allSixteenOrEight && (spec.channelformat(c) == TypeDesc::UINT16 ||
                                                  spec.channelformat(c) == TypeDesc::UINT8);
    if (held.colourKept || held.extrasKept) {
        // The samples as stored stay with the frame: read once, converted once.
        held.stored.resize(count * pixelBytes);
        if (damaged(in->read_image(0, 0, 0, n, TypeDesc::UNKNOWN, held.stored.data())))
            return false;
        ConvertPixels(held.stored.data(), pixelBytes, count, sources, pixels);
    } else if (allSixteenOrEight && PlainLayout(n, held.colour)) {
        // Straight into the slot: n <= 4 channels of 16 bits take no more room than RGBA.
        if (damaged(in->read_image(0, 0, 0, n, TypeDesc::UINT16, pixels)))
            return false;
        if (n < 4)
            ExpandToRgba(reinterpret_cast<uint16_t*>(pixels), count, n);
    } else {
        // Bands of rows as stored, each converted into the slot.
        const int tileRows = spec.tile_width > 0 ? std::max(spec.tile_height, 1) : 1;
        const int band = std::max(256 / tileRows, 1) * tileRows;
        thread_local std::vector<uint8_t> scratch;
        scratch.resize(size_t(spec.width) * size_t(band) * pixelBytes);
        for (int y = 0; y < spec.height; y += band) {
            const int rows = std::min(band, spec.height - y);
            const bool ok = spec.tile_width > 0
                                ? in->read_tiles(0, 0, spec.x, spec.x + spec.width, spec.y + y, spec.y + y + rows,
                                                 spec.z, spec.z + 1, 0, n, TypeDesc::UNKNOWN, scratch.data())
                                : in->read_scanlines(0, 0, spec.y + y, spec.y + y + rows, spec.z, 0, n,
                                                     TypeDesc::UNKNOWN, scratch.data());
            if (damaged(ok))
                return false;
            ConvertPixels(scratch.data(), pixelBytes, size_t(spec.width) * size_t(rows), sources,
                          pixels + size_t(y) * size_t(spec.width));
        }
    }
    width = uint32_t(spec.width);
    height = uint32_t(spec.height);
    return true;
}

// ---------------------------------------------------------------------------
// Writing.

/// One sample of the filter's 16-bit value in the output's type.
inline void PutFromU16(uint16_t v, TypeDesc::BASETYPE type, uint8_t* to, const SampleTables& tables)
{
    switch (type) {
    case TypeDesc::UINT8:
        *to = tables.u16ToU8[v];
        break;
    case TypeDesc::UINT16:
        std::memcpy(to, &v, 2);
        break;
    case TypeDesc::HALF:
        std::memcpy(to, &tables.u16ToHalf[v], 2);
        break;
    default:
        std::memcpy(to, &tables.u16ToFloat[v], 4);
        break;
    }
}

/// One stored sample in the output's type: its bits where the types agree.
inline void PutStored(const uint8_t* from, TypeDesc::BASETYPE fromType, TypeDesc::BASETYPE type, uint8_t* to,
                      const SampleTables& tables)
{
    if (fromType == type) {
        std::memcpy(to, from, TypeDesc(type).size());
    } else if (fromType == TypeDesc::HALF && type == TypeDesc::FLOAT) {
        uint16_t bits;
        std::memcpy(&bits, from, 2);
        std::memcpy(to, &tables.halfToFloat[bits], 4);
    } else {
        OIIO::convert_pixel_values(TypeDesc(fromType), from, TypeDesc(type), to, 1);
    }
}

/// Writes the frame with what its input kept: red, green and blue and alpha of
/// each pixel from the input's samples where the filters left the pixel as it
/// was and colour was kept, else from the filters; then the extra channels.
/// In bands of rows, so that no copy of the whole frame is made. A row the
/// filters did not change (`changed`) is the input's samples, copied whole
/// where the output stores them as the input did.
bool WriteComposed(OIIO::ImageOutput& out, const Pixel64* pixels, const VmImagesFrame& held,
                   const RowRanges* changed, std::string& problem)
{
    // The writer's own header: a format may store a type other than the one
    // asked for (OpenImageIO's TIFF writes half as float).
    const OIIO::ImageSpec& outSpec = out.spec();
    const SampleTables& tables = SampleConversions();
    const OIIO::ImageSpec& in = held.spec;
    const size_t inPixelBytes = in.pixel_bytes(true);
    const ColourSources sources(in, held.colour);
    std::vector<size_t> inOffset(size_t(in.nchannels) + 1, 0);
    for (int c = 0; c < in.nchannels; ++c)
        inOffset[size_t(c) + 1] = inOffset[size_t(c)] + in.channelformat(c).size();
    const int outChannels = outSpec.nchannels;
    std::vector<size_t> outOffset(size_t(outChannels) + 1, 0);
    std::vector<TypeDesc::BASETYPE> outType(static_cast<size_t>(outChannels));
    for (int c = 0; c < outChannels; ++c) {
        outType[size_t(c)] = TypeDesc::BASETYPE(outSpec.channelformat(c).basetype);
        outOffset[size_t(c) + 1] = outOffset[size_t(c)] + outSpec.channelformat(c).size();
    }
    const size_t outPixelBytes = outOffset.back();
    // The output pixel is the input pixel, channel for channel and type for type.
    bool sameLayout = held.colourKept && in.nchannels == outChannels;
    for (int c = 0; c < outChannels && sameLayout; ++c) {
        const int from = c < 4 ? held.colour[c] : held.extraChannels[size_t(c - 4)];
        sameLayout = from == c && in.channelformat(c).basetype == outType[size_t(c)];
    }
    const int width = outSpec.width, height = outSpec.height;
    const std::vector<char> rowChanged = ChangedRowMask(changed, uint32_t(height));
    const int band = 64;
    thread_local std::vector<uint8_t> rows;
    rows.resize(size_t(width) * size_t(band) * outPixelBytes);
    for (int y0 = 0; y0 < height; y0 += band) {
        const int n = std::min(band, height - y0);
        for (int r = 0; r < n; ++r) {
            const size_t rowAt = size_t(y0 + r) * size_t(width);
            uint8_t* const rowOut = rows.data() + size_t(r) * size_t(width) * outPixelBytes;
            const bool clean = !rowChanged[size_t(y0 + r)];
            if (clean && sameLayout) {
                std::memcpy(rowOut, held.stored.data() + rowAt * inPixelBytes, size_t(width) * outPixelBytes);
                continue;
            }
            for (size_t x = 0; x < size_t(width); ++x) {
                const size_t at = rowAt + x;
                const Pixel64& p = pixels[at];
                const uint8_t* stored = held.stored.data() + at * inPixelBytes;
                uint8_t* o = rowOut + x * outPixelBytes;
                const uint16_t now[4] = {p.r, p.g, p.b, p.a};
                bool asRead = held.colourKept;
                if (asRead && !clean) {
                    const Pixel64 before = sources.Convert(stored, tables);
                    asRead = before.r == p.r && before.g == p.g && before.b == p.b && before.a == p.a;
                }
                for (int c = 0; c < 4; ++c) {
                    if (asRead && sources.offset[c] >= 0)
                        PutStored(stored + sources.offset[c], sources.type[c], outType[size_t(c)],
                                  o + outOffset[size_t(c)], tables);
                    else
                        PutFromU16(now[c], outType[size_t(c)], o + outOffset[size_t(c)], tables);
                }
                for (size_t e = 0; e + 4 < size_t(outChannels); ++e) {
                    const int ch = held.extraChannels[e];
                    PutStored(stored + inOffset[size_t(ch)], TypeDesc::BASETYPE(in.channelformat(ch).basetype),
                              outType[4 + e], o + outOffset[4 + e], tables);
                }
            }
        }
        if (!out.write_scanlines(outSpec.y + y0, outSpec.y + y0 + n, outSpec.z, TypeDesc::UNKNOWN, rows.data())) {
            problem = "cannot write (" + FirstLine(out.geterror(), "the writer gave no reason") + ")";
            return false;
        }
    }
    return true;
}

/// "YYYY:MM:DD HH:MM:SS" of `seconds` since 1970, in UTC: OpenImageIO's DateTime.
std::string DateTimeOf(int64_t seconds)
{
    const time_t t = time_t(seconds);
    struct tm utc {};
    if (!gmtime_r(&t, &utc))
        return std::string();
    char text[80];
    std::snprintf(text, sizeof text, "%04d:%02d:%02d %02d:%02d:%02d", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

/// The last part of a path: a file's name.
std::string LastPart(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool WriteWithOiio(const std::string& path, const std::string& name, const Pixel64* pixels, uint32_t width,
                   uint32_t height, const OutputEncoding& e, const VmImagesFrame& held, const RowRanges* changed,
                   std::string& problem)
{
    // A DPX's file, when its bytes go to a file of another name (the
    // writer's proxy): declared first, so that the writer is gone first.
    struct CloseStream {
        void operator()(FILE* f) const { fclose(f); }
    };
    std::unique_ptr<FILE, CloseStream> stream;
    std::unique_ptr<OIIO::Filesystem::IOFile> named;
    const FormatRow& row = RowOf(e.format);
    auto out = OIIO::ImageOutput::create(OiioFormatName(e.format));
    if (!out) {
        problem = std::string("cannot write ") + FormatName(e.format) + " (" +
                  FirstLine(OIIO::geterror(), "no writer in OpenImageIO") + ")";
        return false;
    }
    const TypeDesc type = TypeOf(e.samples);
    const bool composed = held.valid && !held.fromPng && (held.colourKept || held.extrasKept);
    const size_t extras = composed && held.extrasKept ? held.extraChannels.size() : 0;
    const int channels = row.alpha ? 4 + int(extras) : 3;
    OIIO::ImageSpec spec(int(width), int(height), channels, type);
    spec.channelnames.resize(size_t(channels));
    for (size_t c = 0; c < extras; ++c)
        spec.channelnames[4 + c] = held.spec.channelnames[size_t(held.extraChannels[c])];
    if (row.channelTypes && extras > 0) {
        // Each extra channel keeps its own sample type.
        spec.channelformats.assign(size_t(channels), type);
        for (size_t c = 0; c < extras; ++c)
            spec.channelformats[4 + c] = held.spec.channelformat(held.extraChannels[c]);
    }
    if (channels >= 4) {
        spec.alpha_channel = 3;
        // The host's alpha is not premultiplied; OpenEXR's always is.
        if (!row.premultiplied)
            spec.attribute("oiio:UnassociatedAlpha", 1);
    }
    if (held.valid && !held.fromPng) {
        // The data and display windows.
        spec.x = held.spec.x;
        spec.y = held.spec.y;
        spec.full_x = held.spec.full_x;
        spec.full_y = held.spec.full_y;
        spec.full_width = held.spec.full_width;
        spec.full_height = held.spec.full_height;
    }
    if (held.valid)
        CarryMetadata(held.spec, spec, e.format);
    // The writers of TIFF and OpenEXR date a file that is given no date with
    // the clock: a frame written again would not give the same bytes.
    if (row.datedByClock && held.valid && held.modified >= 0 &&
        !spec.find_attribute("DateTime")) {
        const std::string date = DateTimeOf(held.modified);
        if (!date.empty())
            spec.attribute("DateTime", date);
    }
    if (row.fixedCompression)
        spec.attribute("Compression", row.fixedCompression);
    else if (!e.fileCompression.empty() && row.namedCompression)
        spec.attribute("compression", e.fileCompression);
    // DPX stores the name its file is opened by: the output's, not the
    // temporary file's that the bytes go to.
    if (row.storesFileName && name != path) {
        stream.reset(fopen(path.c_str(), "wbe"));
        if (!stream) {
            problem = "cannot write (" + ErrorText(errno) + ")";
            return false;
        }
        named = std::make_unique<OIIO::Filesystem::IOFile>(stream.get(), OIIO::Filesystem::IOProxy::Write);
        out->set_ioproxy(named.get());
    }
    if (!out->open(named ? LastPart(name) : path, spec)) {
        problem = "cannot write (" + FirstLine(out->geterror(), "the writer gave no reason") + ")";
        return false;
    }
    const bool ok = composed ? WriteComposed(*out, pixels, held, changed, problem)
                             : out->write_image(TypeDesc::UINT16, pixels, sizeof(Pixel64));
    bool closed = out->close();
    if (stream) {
        named.reset();
        // What the stream held back reaches the file here, or fails here.
        const bool flushed = fflush(stream.get()) == 0 && !ferror(stream.get());
        const int code = errno;
        const bool shut = fclose(stream.release()) == 0;
        if (ok && closed && (!flushed || !shut)) {
            problem = "cannot write (" + ErrorText(flushed ? errno : code) + ")";
            return false;
        }
    }
    if (!ok || !closed) {
        if (problem.empty() || (ok && !closed))
            problem = "cannot write (" + FirstLine(out->geterror(), "the writer gave no reason") + ")";
        return false;
    }
    return SyncFile(path, problem);
}

// ---------------------------------------------------------------------------
// TIFF strip by strip (tiff_strips.h).

/// Reads a TIFF input strip by strip when it is of the kind tiff_strips.h
/// takes, to be written strip by strip (`held.stripped`) when `output` keeps
/// it as it is (TIFF, its compression, its 8 or 16 bits); false, with nothing
/// decided, for any other file (OpenImageIO then reads it, and says what is
/// wrong with it), or with `damaged` and `problem` set for a strip whose
/// data is damaged.
bool ReadTiffStrips(const std::string& path, const InputFile& file, const OutputEncoding& output, Pixel64* pixels,
                    size_t capacity, VmImagesFrame& held, uint32_t& width, uint32_t& height, bool& damaged,
                    std::string& problem)
{
    if (file.Size() > uint64_t(capacity) * 8 + (uint64_t(64) << 20))
        return false;
    std::string why;
    if (!file.ReadAll(held.file, why) || !held.strips.Parse(held.file.data(), held.file.size(), why))
        return false;
    const TiffStrips& strips = held.strips;
    if (uint64_t(strips.Width()) * uint64_t(strips.Height()) > capacity)
        return false;
    // Its header through OpenImageIO too, for a write that cannot keep the
    // file's layout (a strip that outgrows its field) and goes through it.
    OiioInput in;
    std::string ignored;
    if (!in.Open(path, file, ImageFormat::Tiff, ignored) || in->spec().nchannels != 4)
        return false;
    held.spec = in->spec();
    ColourLayout(held.spec, ImageFormat::Tiff, held.colour, held.extraChannels);
    thread_local std::vector<uint8_t> unpacked;
    const size_t samples = size_t(strips.Width()) * 4;
    for (int k = 0; k < strips.StripCount(); ++k) {
        if (!strips.Unpack(k, unpacked, why)) {
            // Data that fails its own check (libtiff takes a deflated strip
            // whose checksum is wrong as it comes out): damage.
            problem = Damaged(ImageFormat::Tiff, why);
            damaged = true;
            return false;
        }
        uint16_t* out = &pixels[size_t(strips.FirstRow(k)) * size_t(strips.Width())].r;
        const size_t n = size_t(strips.Rows(k)) * samples;
        if (strips.BitsPerSample() == 16)
            std::memcpy(out, unpacked.data(), n * 2);
        else
            for (size_t i = 0; i < n; ++i)
                out[i] = uint16_t(unpacked[i] * 257u);
    }
    width = uint32_t(strips.Width());
    height = uint32_t(strips.Height());
    held.stripped = output.format == ImageFormat::Tiff && output.fileCompression == strips.CompressionName() &&
                    output.samples == (strips.BitsPerSample() == 8 ? SampleType::Uint8 : SampleType::Uint16);
    return true;
}

/// Writes an input read by ReadTiffStrips: the file with each strip that
/// holds a changed row unpacked, its pixels that the filters changed put in
/// from the frame (the others keep their samples), and packed again.
bool WriteTiffStrips(const std::string& path, const std::string& name, const Pixel64* pixels,
                     const OutputEncoding& output, const VmImagesFrame& held, const RowRanges* changed,
                     std::string& problem)
{
    const TiffStrips& strips = held.strips;
    const SampleTables& tables = SampleConversions();
    const std::vector<char> rowChanged = ChangedRowMask(changed, uint32_t(strips.Height()));
    const bool eight = strips.BitsPerSample() == 8;
    const size_t samples = size_t(strips.Width()) * 4;
    std::vector<std::vector<uint8_t>> packed;
    packed.resize(size_t(strips.StripCount()));
    std::vector<uint8_t> unpacked;
    for (int k = 0; k < strips.StripCount(); ++k) {
        if (!AnyRowChanged(rowChanged, strips.FirstRow(k), strips.Rows(k)))
            continue;
        std::string why;
        if (!strips.Unpack(k, unpacked, why)) {
            problem = "cannot write (the input no longer reads: " + why + ")";
            return false;
        }
        for (int r = 0; r < strips.Rows(k); ++r) {
            const size_t y = size_t(strips.FirstRow(k) + r);
            if (!rowChanged[y])
                continue;
            const uint16_t* now = &pixels[y * size_t(strips.Width())].r;
            for (size_t i = 0; i < samples; ++i) {
                const size_t at = size_t(r) * samples + i;
                if (eight) {
                    if (uint16_t(unpacked[at] * 257u) != now[i])
                        unpacked[at] = tables.u16ToU8[now[i]];
                } else {
                    uint16_t v;
                    std::memcpy(&v, &unpacked[2 * at], 2);
                    if (v != now[i])
                        std::memcpy(&unpacked[2 * at], &now[i], 2);
                }
            }
        }
        strips.Pack(k, unpacked.data(), packed[size_t(k)]);
        if (packed[size_t(k)].empty()) {
            problem = "cannot write (a strip could not be packed: out of memory)";
            return false;
        }
    }
    std::vector<uint8_t> patched;
    std::vector<WritePiece> pieces;
    if (!strips.Output(packed, patched, pieces))
        return WriteWithOiio(path, name, pixels, uint32_t(strips.Width()), uint32_t(strips.Height()), output, held,
                             changed, problem);
    return WriteWholeFilePieces(path, pieces, problem);
}


// ---------------------------------------------------------------------------
// What the table's functions do, in the host's types.

bool Probe(const std::string& path, const InputFile& file, ImageFormat format, ImageHeader& header,
           std::string& problem)
{
    uint8_t head[64];
    const ssize_t got = file.ReadAt(head, sizeof head, 0);
    if (got < 0) {
        problem = "unreadable (" + ErrorText(errno) + ")";
        return false;
    }
    header.format = format;
    // The JPEG decoder sizes its buffers from the frame as the file is
    // opened (a progressive one: all of its coefficients), OpenImageIO
    // some of a DPX's and an OpenEXR's fields: what the host cannot take,
    // or the file cannot hold, is refused before.
    uint32_t w = 0, h = 0;
    if (header.format == ImageFormat::Jpeg && JpegFrameSize(file, w, h) &&
        (w > kMaxFrameSide || h > kMaxFrameSide || uint64_t(w) * h > kMaxFramePixels)) {
        header.width = w;
        header.height = h;
        return true;
    }
    if (!HeaderFitsFile(file, header.format, head, size_t(got), problem))
        return false;
    OiioInput in;
    if (!in.Open(path, file, header.format, problem))
        return false;
    const OIIO::ImageSpec& spec = in->spec();
    if (spec.width <= 0 || spec.height <= 0 || spec.nchannels <= 0) {
        problem = Damaged(header.format, "no pixels");
        return false;
    }
    if (spec.deep) {
        problem = "unsupported: deep image data";
        return false;
    }
    header.width = uint32_t(spec.width);
    header.height = uint32_t(spec.height);
    int colour[4];
    std::vector<int> extras;
    ColourLayout(spec, header.format, colour, extras);
    header.floatSamples = ColourIsFloat(spec, colour);
    bool allEight = true, anyFloat = false;
    for (int c = 0; c < 4; ++c) {
        if (colour[c] < 0)
            continue;
        const SampleType s = SampleTypeOf(spec.channelformat(colour[c]));
        allEight = allEight && s == SampleType::Uint8;
        anyFloat = anyFloat || s == SampleType::Float;
    }
    header.samples = header.floatSamples ? (anyFloat ? SampleType::Float : SampleType::Half)
                     : allEight          ? SampleType::Uint8
                                         : SampleType::Uint16;
    for (const int c : extras)
        header.extraChannels.push_back(spec.channelnames[size_t(c)]);
    header.storedPixelBytes = uint32_t(spec.pixel_bytes(true));
    header.compression = spec.get_string_attribute("compression");
    for (const OIIO::ParamValue& p : spec.extra_attribs) {
        const TypeDesc t = p.type();
        // One value: not the blobs (ICC profiles, Exif blocks) nor arrays.
        if (p.nvalues() == 1 && (t.arraylen == 0 || t == OIIO::TypeRational || t == OIIO::TypeTimeCode))
            header.attributes[p.name().string()] = p.get_string();
    }
    return true;
}

bool Read(const std::string& path, const InputFile& file, ImageFormat format, const OutputEncoding& output,
          Pixel64* pixels, size_t capacity, VmImagesFrame& held, uint32_t& width, uint32_t& height,
          std::string& problem)
{
    held.Reset();
    uint8_t head[64];
    const ssize_t got = file.ReadAt(head, sizeof head, 0);
    if (got < 0) {
        problem = "unreadable (" + ErrorText(errno) + ")";
        return false;
    }
    struct stat st;
    if (fstat(file.Descriptor(), &st) == 0)
        held.modified = int64_t(st.st_mtim.tv_sec);
    bool damaged = false;
    if (format == ImageFormat::Tiff &&
        ReadTiffStrips(path, file, output, pixels, capacity, held, width, height, damaged, problem)) {
        held.valid = true;
        return true;
    }
    if (damaged)
        return false;
    held.file.clear();
    uint32_t w = 0, h = 0;
    if (format == ImageFormat::Jpeg && JpegFrameSize(file, w, h) && uint64_t(w) * h > capacity) {
        problem = "changed since it was checked (now " + std::to_string(w) + " x " + std::to_string(h) +
                  " pixels)";
        return false;
    }
    if (!HeaderFitsFile(file, format, head, size_t(got), problem))
        return false;
    held.valid = ReadWithOiio(path, file, format, output, pixels, capacity, held, width, height, problem);
    return held.valid;
}

bool Write(const std::string& path, const std::string& name, const Pixel64* pixels, uint32_t width,
           uint32_t height, const OutputEncoding& encoding, const VmImagesFrame& held, const RowRanges* changed,
           std::string& problem)
{
    if (held.valid && held.stripped && encoding.format == ImageFormat::Tiff)
        return WriteTiffStrips(path, name, pixels, encoding, held, changed, problem);
    return WriteWithOiio(path, name, pixels, width, height, encoding, held, changed, problem);
}

// ---------------------------------------------------------------------------
// The table: each function in C terms, answering 0 and a problem for any
// exception.

void Put(VmImagesText sink, const std::string& text)
{
    if (sink.put)
        sink.put(sink.to, text.data(), text.size());
}

/// What an exception in a read or a write is reported as: the texts the
/// render pipeline gives an exception of its own.
struct ExceptionTexts {
    const char* outOfMemory;  ///< std::bad_alloc
    const char* withReason;   ///< another std::exception: this, " (", its text, ")"
    const char* other;        ///< anything else
};
constexpr ExceptionTexts kReading = {"out of memory while reading the frame", "cannot read the frame",
                                     "cannot read the frame"};
constexpr ExceptionTexts kWriting = {"out of memory while writing the frame", "cannot write", "cannot write"};

/// Runs `work` (which sets `problem` when it answers false); 1 when it
/// succeeds, else 0 with the problem given to `sink`, an exception's as `texts` say.
template <typename Work>
int Guarded(VmImagesText sink, const ExceptionTexts& texts, Work&& work) noexcept
{
    try {
        std::string problem;
        try {
            if (work(problem))
                return 1;
        } catch (const std::bad_alloc&) {
            problem = texts.outOfMemory;
        } catch (const std::exception& e) {
            problem = std::string(texts.withReason) + " (" + e.what() + ")";
        } catch (...) {
            problem = texts.other;
        }
        Put(sink, problem);
    } catch (...) {
        Put(sink, std::string());  // out of memory even for the text: the answer still says it failed
    }
    return 0;
}

OutputEncoding EncodingOf(const VmImagesEncoding& e)
{
    OutputEncoding out;
    out.format = ImageFormat(e.format);
    out.samples = SampleType(e.samples);
    out.fileCompression = e.fileCompression ? e.fileCompression : "";
    return out;
}

VmImagesFrame* FrameNew()
{
    return new (std::nothrow) VmImagesFrame;
}

void FrameFree(VmImagesFrame* frame)
{
    delete frame;
}

int ProbeEntry(const char* path, int fd, uint64_t fileBytes, int format, VmImagesHeader* out, VmImagesItems items,
               VmImagesText problem)
{
    return Guarded(problem, kReading, [&](std::string& why) {
        const InputFile file(fd, fileBytes);
        ImageHeader header;
        if (!Probe(path, file, ImageFormat(format), header, why))
            return false;
        out->width = header.width;
        out->height = header.height;
        out->floatSamples = header.floatSamples ? 1 : 0;
        out->samples = int(header.samples);
        out->storedPixelBytes = header.storedPixelBytes;
        const auto put = [&](int kind, const std::string& name, const std::string& value) {
            items.put(items.to, kind, name.data(), name.size(), value.data(), value.size());
        };
        put(VM_IMAGES_COMPRESSION, std::string(), header.compression);
        for (const std::string& c : header.extraChannels)
            put(VM_IMAGES_EXTRA_CHANNEL, std::string(), c);
        for (const auto& [name, value] : header.attributes)
            put(VM_IMAGES_ATTRIBUTE, name, value);
        return true;
    });
}

int ReadEntry(const char* path, int fd, uint64_t fileBytes, int format, const VmImagesEncoding* output, void* pixels,
              size_t capacity, VmImagesFrame* frame, uint32_t* width, uint32_t* height, VmImagesText problem)
{
    return Guarded(problem, kReading, [&](std::string& why) {
        const InputFile file(fd, fileBytes);
        return Read(path, file, ImageFormat(format), EncodingOf(*output), static_cast<Pixel64*>(pixels), capacity,
                    *frame, *width, *height, why);
    });
}

int FromPngEntry(VmImagesFrame* frame, const VmImagesPngMetadata* metadata, VmImagesText problem)
{
    return Guarded(problem, kReading, [&](std::string&) {
        frame->Reset();
        PngMetadataToSpec(*metadata, frame->spec);
        frame->modified = metadata->modified;
        frame->fromPng = frame->valid = true;
        return true;
    });
}

int ToPngEntry(VmImagesFrame* frame, VmImagesPngMetadata* metadata, VmImagesText problem)
{
    return Guarded(problem, kWriting, [&](std::string&) {
        SpecToPngMetadata(*frame, *metadata);
        return true;
    });
}

int WriteEntry(const char* path, const char* name, const void* pixels, uint32_t width, uint32_t height,
               const VmImagesEncoding* encoding, const VmImagesFrame* frame, const VmImagesRows* changed,
               size_t changedCount, VmImagesText problem)
{
    return Guarded(problem, kWriting, [&](std::string& why) {
        static const VmImagesFrame none;
        thread_local RowRanges rows;
        rows.clear();
        for (size_t i = 0; changed && i < changedCount; ++i)
            rows.push_back(frame_protocol::RowRange{changed[i].first, changed[i].count});
        return Write(path, name ? name : path, static_cast<const Pixel64*>(pixels), width, height,
                     EncodingOf(*encoding), frame ? *frame : none, changed ? &rows : nullptr, why);
    });
}

const VmImagesApi kApi = {
    VM_IMAGES_INTERFACE, FrameNew, FrameFree, ProbeEntry, ReadEntry, FromPngEntry, ToPngEntry, WriteEntry,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const VmImagesApi* vellumark_images_module(void)
{
    return &kApi;
}
