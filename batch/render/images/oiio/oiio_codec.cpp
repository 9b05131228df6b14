#include "batch/render/images/oiio/oiio_codec.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "batch/common/frame_limits.h"
#include "batch/render/images/dpx/dpx_header.h"
#include "batch/render/images/formats.h"
#include "batch/render/images/frame_samples.h"
#include "batch/render/images/input_file.h"
#include "batch/render/images/oiio/oiio_format.h"
#include "batch/render/images/oiio/oiio_metadata.h"
#include "batch/render/images/oiio/oiio_samples.h"
#include "batch/render/posix/posix_files.h"

using OIIO::TypeDesc;
using namespace oiio_samples;

void OiioFrame::Reset()
{
    valid = metadataOnly = colourKept = extrasKept = alphaAssociated = false;
    modified = -1;
    spec = OIIO::ImageSpec();
    colour[0] = 0;
    colour[1] = 1;
    colour[2] = 2;
    colour[3] = -1;
    extraChannels.clear();
    tiffTags.clear();
    tiffBigEndian = false;
    part = 0;
    otherParts.clear();
}

std::string FirstLine(const std::string& text, const char* fallback)
{
    const std::string line = text.substr(0, text.find('\n'));
    return line.empty() ? fallback : line;
}

std::string Damaged(ImageFormat format, const std::string& why)
{
    return std::string("damaged ") + FormatName(format) + " (" + why + ")";
}

TypeDesc TypeOf(SampleType samples)
{
    switch (samples) {
    case SampleType::Uint8: return TypeDesc::UINT8;
    case SampleType::Uint16:
    case SampleType::Uint10:
    case SampleType::Uint12: return TypeDesc::UINT16;
    case SampleType::Half: return TypeDesc::HALF;
    case SampleType::Float: break;
    }
    return TypeDesc::FLOAT;
}

bool TiffAlphaAssociated(const OIIO::ImageSpec& spec, ImageFormat format)
{
    // Read with oiio:UnassociatedAlpha set, OpenImageIO marks the spec of a
    // file whose ExtraSamples says unassociated, and leaves its samples.
    return format == ImageFormat::Tiff && spec.alpha_channel >= 0 &&
           spec.get_int_attribute("oiio:UnassociatedAlpha", 0) == 0 &&
           spec.get_int_attribute("tiff:UnassociatedAlpha", 0) == 0;
}

void ColourLayout(const OIIO::ImageSpec& spec, ImageFormat format, int colour[4], std::vector<int>& extras)
{
    const int n = spec.nchannels;
    int alpha = -1;
    if (RowOf(format).namedChannels) {
        // Alpha by its name alone: "A" (a layer's "LAYER.A" is that layer's, not the frame's).
        for (int c = 0; c < n && alpha < 0; ++c)
            if (spec.channelnames[size_t(c)] == "A")
                alpha = c;
    } else {
        alpha = spec.alpha_channel >= 0 && spec.alpha_channel < n ? spec.alpha_channel : -1;
        if (alpha < 0 && n == 2)
            alpha = 1;
        if (alpha < 0 && n == 4)
            alpha = 3;
    }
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

namespace {

/// OpenImageIO's name of the reader and writer of `format`.
const char* OiioFormatName(ImageFormat format) { return RowOf(format).libraryName; }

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

/// What `in` reported (and takes from it) that makes the frame damaged: its
/// first line; empty when it reported nothing, or only what its format's
/// hooks call harmless (JPEG warnings that leave the image data whole).
std::string ReportedDamage(OIIO::ImageInput& in, ImageFormat format)
{
    if (!in.has_error())
        return std::string();
    const std::string text = in.geterror();
    size_t at = 0;
    while (at <= text.size()) {
        const size_t end = std::min(text.find('\n', at), text.size());
        const std::string line = text.substr(at, end - at);
        if (!line.empty() && !HooksOf(format).HarmlessReport(line))
            return line;
        at = end + 1;
    }
    return std::string();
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

}  // namespace

bool ChoosePart(OIIO::ImageInput& in, const std::string& asked, std::vector<std::string>& names, int& chosen,
                std::string& problem)
{
    names.clear();
    chosen = -1;
    int withColour = -1;
    for (int i = 0; in.seek_subimage(i, 0); ++i) {
        const OIIO::ImageSpec& s = in.spec();
        names.push_back(s.get_string_attribute("oiio:subimagename"));
        const auto has = [&](const char* c) {
            return std::find(s.channelnames.begin(), s.channelnames.end(), c) != s.channelnames.end();
        };
        if (withColour < 0 && has("R") && has("G") && has("B"))
            withColour = i;
        if (chosen < 0 && !asked.empty() && names.back() == asked)
            chosen = i;
    }
    if (names.empty()) {
        problem = Damaged(ImageFormat::OpenExr, FirstLine(in.geterror(), "no part can be read"));
        return false;
    }
    if (chosen < 0 && !asked.empty()) {
        std::string list;
        for (const std::string& n : names)
            list += (list.empty() ? "" : ", ") + (n.empty() ? std::string("(no name)") : n);
        problem = "has no part \"" + asked + "\" (its part" + (names.size() > 1 ? "s: " : ": ") + list + ")";
        in.seek_subimage(0, 0);
        return false;
    }
    if (chosen < 0)
        chosen = withColour >= 0 ? withColour : 0;
    in.seek_subimage(chosen, 0);
    return true;
}

OiioInput::~OiioInput()
{
    in_.reset();
    stdio_.reset();
    if (stream_)
        fclose(stream_);
}

bool OiioInput::Open(const std::string& path, const InputFile& file, ImageFormat format, std::string& problem)
{
    in_ = OIIO::ImageInput::create(OiioFormatName(format));
    if (!in_ || !in_->supports("ioproxy")) {
        problem = std::string("cannot read ") + FormatName(format) + " (" +
                  FirstLine(OIIO::geterror(), "no reader in OpenImageIO") + ")";
        in_.reset();
        return false;
    }
    if (HooksOf(format).ReadsStream()) {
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

namespace {

bool IsFloatType(TypeDesc t)
{
    return t.basetype == TypeDesc::HALF || t.basetype == TypeDesc::FLOAT || t.basetype == TypeDesc::DOUBLE;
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
    case TypeDesc::UINT8: return SampleType::Uint8;
    case TypeDesc::HALF: return SampleType::Half;
    case TypeDesc::FLOAT:
    case TypeDesc::DOUBLE: return SampleType::Float;
    default: return SampleType::Uint16;
    }
}

/// Converts `count` stored pixels of `pixelBytes` each into the host's pixels.
void ConvertPixels(const uint8_t* stored, size_t pixelBytes, size_t count, const ColourSources& sources, Pixel64* out)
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
            out[i] =
                Pixel64{tables.halfToU16[h[0]], tables.halfToU16[h[1]], tables.halfToU16[h[2]], tables.halfToU16[h[3]]};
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
    case 1: return colour[0] == 0 && colour[1] == 0 && colour[2] == 0 && colour[3] == -1;
    case 2: return colour[0] == 0 && colour[1] == 0 && colour[2] == 0 && colour[3] == 1;
    case 3: return colour[0] == 0 && colour[1] == 1 && colour[2] == 2 && colour[3] == -1;
    case 4: return colour[0] == 0 && colour[1] == 1 && colour[2] == 2 && colour[3] == 3;
    default: return false;
    }
}

/// Bits of the codes an input's channels all hold when they are 16-bit
/// samples of fewer bits (10- and 12-bit DPX and TIFF, which OpenImageIO
/// gives as 16 bits, its codes' bits repeated from the top); else 0.
int PackedBits(const OIIO::ImageSpec& spec)
{
    const int bits = spec.get_int_attribute("oiio:BitsPerSample", 0);
    if (bits <= 8 || bits >= 16)
        return 0;
    for (int c = 0; c < spec.nchannels; ++c)
        if (spec.channelformat(c) != TypeDesc::UINT16)
            return 0;
    return bits;
}

/// The pixels OpenImageIO gave as 16 bits of codes of `bits` (PackedBits)
/// into the host's: each code c as CodeToU16 gives it, so that it goes out
/// as c again. The code is the sample's top bits, however the reader widened it.
void CodesToHost(Pixel64* pixels, size_t count, int bits)
{
    std::vector<uint16_t> of(size_t(1) << bits);
    for (uint32_t c = 0; c < of.size(); ++c)
        of[c] = CodeToU16(c, bits);
    uint16_t* s = &pixels[0].r;
    for (size_t i = 0; i < count * 4; ++i)
        s[i] = of[s[i] >> (16 - bits)];
}

/// Reads the frame through OpenImageIO into `pixels`, and into `held` its
/// header and what `output` keeps of its samples.
bool ReadWithOiio(const std::string& path, const InputFile& file, ImageFormat format, const OutputEncoding& output,
                  Pixel64* pixels, size_t capacity, OiioFrame& held, uint32_t& width, uint32_t& height,
                  std::string& problem)
{
    OiioInput in;
    if (!in.Open(path, file, format, problem))
        return false;
    std::vector<std::string> parts;
    held.part = 0;
    if (format == ImageFormat::OpenExr && !ChoosePart(*in, output.part, parts, held.part, problem))
        return false;
    held.spec = in->spec();
    held.tiffTags.clear();
    if (std::string why; format == ImageFormat::Tiff && !ReadTiffTags(file, held.tiffBigEndian, held.tiffTags, why))
        held.tiffTags.clear();
    const OIIO::ImageSpec& spec = held.spec;
    if (spec.width <= 0 || spec.height <= 0 || spec.nchannels <= 0 || spec.deep ||
        uint64_t(spec.width) * uint64_t(spec.height) > capacity) {
        problem = "changed since it was checked (now " + std::to_string(spec.width) + " x " +
                  std::to_string(spec.height) + " pixels)";
        return false;
    }
    if (const std::string wrong = HooksOf(format).DataProblem(file); !wrong.empty()) {
        problem = Damaged(format, wrong);
        return false;
    }
    ColourLayout(spec, format, held.colour, held.extraChannels);
    held.alphaAssociated = TiffAlphaAssociated(spec, format);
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
        allSixteenOrEight = allSixteenOrEight &&
                            (spec.channelformat(c) == TypeDesc::UINT16 || spec.channelformat(c) == TypeDesc::UINT8);
    if (held.colourKept || held.extrasKept) {
        // The samples as stored stay with the frame: read once, converted once.
        held.stored.resize(count * pixelBytes);
        if (damaged(in->read_image(held.part, 0, 0, n, TypeDesc::UNKNOWN, held.stored.data())))
            return false;
        ConvertPixels(held.stored.data(), pixelBytes, count, sources, pixels);
    } else if (allSixteenOrEight && PlainLayout(n, held.colour)) {
        // Straight into the slot: n <= 4 channels of 16 bits take no more room than RGBA.
        if (damaged(in->read_image(held.part, 0, 0, n, TypeDesc::UINT16, pixels)))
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
            const bool ok = spec.tile_width > 0 ? in->read_tiles(held.part, 0, spec.x, spec.x + spec.width, spec.y + y,
                                                                 spec.y + y + rows, spec.z, spec.z + 1, 0, n,
                                                                 TypeDesc::UNKNOWN, scratch.data())
                                                : in->read_scanlines(held.part, 0, spec.y + y, spec.y + y + rows,
                                                                     spec.z, 0, n, TypeDesc::UNKNOWN, scratch.data());
            if (damaged(ok))
                return false;
            ConvertPixels(scratch.data(), pixelBytes, size_t(spec.width) * size_t(rows), sources,
                          pixels + size_t(y) * size_t(spec.width));
        }
    }
    if (const int bits = PackedBits(spec))
        CodesToHost(pixels, count, bits);
    std::vector<uint16_t> rowEnds;
    if (format == ImageFormat::Dpx && n == 4 && held.colour[3] == 3 &&
        DpxRowEndCodes(file, uint32_t(spec.width), uint32_t(spec.height), rowEnds, problem)) {
        if (!problem.empty()) {
            problem = Damaged(format, problem);
            return false;
        }
        for (size_t y = 0; y < rowEnds.size(); ++y)
            pixels[(y + 1) * size_t(spec.width) - 1].a = CodeToU16(rowEnds[y], 10);
    }
    // OpenEXR output carries every other part as stored.
    for (int i = 0; output.format == ImageFormat::OpenExr && i < int(parts.size()); ++i) {
        if (i == held.part || !in->seek_subimage(i, 0)) {
            if (i != held.part && damaged(false))
                return false;
            continue;
        }
        OiioFrame::OtherPart other;
        other.index = i;
        other.spec = in->spec();
        if (other.spec.deep) {
            problem = "unsupported: deep image data in its part \"" + parts[size_t(i)] +
                      "\" (a varying number of samples a pixel)";
            return false;
        }
        other.stored.resize(other.spec.image_bytes(true));
        if (damaged(in->read_image(i, 0, 0, other.spec.nchannels, TypeDesc::UNKNOWN, other.stored.data())))
            return false;
        held.otherParts.push_back(std::move(other));
    }
    width = uint32_t(spec.width);
    height = uint32_t(spec.height);
    return true;
}

/// What of the storage of the part `part` of `in` (an OpenEXR file) no output keeps: every output is
/// written as scan lines of the full-resolution level (the text is drawn on
/// that level alone; levels made again from it would be resampled data this
/// tool does not make). Empty for a file of scan lines.
std::string StorageNotKept(OIIO::ImageInput& in, int part)
{
    const OIIO::ImageSpec spec = in.spec();
    int levels = 1;
    while (in.seek_subimage(part, levels))
        ++levels;
    in.seek_subimage(part, 0);
    std::string what;
    if (spec.tile_width > 0)
        what = "its " + std::to_string(spec.tile_width) + " x " + std::to_string(spec.tile_height) + " tiles";
    if (levels > 1)
        what += (what.empty() ? "its " : " and its ") + std::to_string(levels - 1) + " MIP level" +
                (levels > 2 ? "s" : "") + " past the first";
    return what;
}

}  // namespace

std::unique_ptr<CodecFrame> OiioCodec::NewFrame() const { return std::make_unique<OiioFrame>(); }

CodecAnswer OiioCodec::Probe(const ProbeJob& job, ImageHeader& header, std::string& problem) const
{
    const InputFile& file = job.file;
    const OiioFormatHooks& hooks = HooksOf(job.format);
    header.format = job.format;
    // A decoder that sizes its buffers from the frame as the file is opened
    // (JPEG's), and OpenImageIO, which sizes some from a header's fields
    // (DPX's and OpenEXR's): what the host cannot take, or the file cannot
    // hold, is refused before.
    uint32_t w = 0, h = 0;
    if (hooks.FrameSize(file, w, h) && (w > kMaxFrameSide || h > kMaxFrameSide || uint64_t(w) * h > kMaxFramePixels)) {
        header.width = w;
        header.height = h;
        return CodecAnswer::Done;
    }
    if (!hooks.HeaderFits(file, job.head, job.headBytes, problem))
        return CodecAnswer::Failed;
    OiioInput in;
    if (!in.Open(job.path, file, job.format, problem))
        return CodecAnswer::Failed;
    std::vector<std::string> parts;
    int part = 0;
    if (job.format == ImageFormat::OpenExr && !ChoosePart(*in, job.part, parts, part, problem))
        return CodecAnswer::Failed;
    const OIIO::ImageSpec spec = in->spec();
    if (spec.width <= 0 || spec.height <= 0 || spec.nchannels <= 0) {
        problem = Damaged(job.format, "no pixels");
        return CodecAnswer::Failed;
    }
    if (spec.deep) {
        problem = "unsupported: deep image data (a varying number of samples a pixel; the frame holds one)";
        return CodecAnswer::Failed;
    }
    header.width = uint32_t(spec.width);
    header.height = uint32_t(spec.height);
    if (job.format == ImageFormat::OpenExr && spec.full_width > 0 && spec.full_height > 0 &&
        (spec.full_x != spec.x || spec.full_y != spec.y || spec.full_width != spec.width ||
         spec.full_height != spec.height)) {
        header.shownX = int32_t(int64_t(spec.full_x) - spec.x);
        header.shownY = int32_t(int64_t(spec.full_y) - spec.y);
        header.shownWidth = uint32_t(spec.full_width);
        header.shownHeight = uint32_t(spec.full_height);
    }
    int colour[4];
    std::vector<int> extras;
    ColourLayout(spec, job.format, colour, extras);
    header.floatSamples = ColourIsFloat(spec, colour);
    bool allEight = true, anyFloat = false;
    for (int c = 0; c < 4; ++c) {
        if (colour[c] < 0)
            continue;
        const SampleType s = SampleTypeOf(spec.channelformat(colour[c]));
        allEight = allEight && s == SampleType::Uint8;
        anyFloat = anyFloat || s == SampleType::Float;
    }
    const int packedBits = PackedBits(spec);
    header.samples = header.floatSamples ? (anyFloat ? SampleType::Float : SampleType::Half)
                     : allEight          ? SampleType::Uint8
                     : packedBits == 10  ? SampleType::Uint10
                     : packedBits == 12  ? SampleType::Uint12
                                         : SampleType::Uint16;
    for (const int c : extras)
        header.extraChannels.push_back(spec.channelnames[size_t(c)]);
    if (job.format == ImageFormat::OpenExr)
        header.notKept = StorageNotKept(*in, part);
    if (parts.size() > 1) {
        header.parts = parts;
        header.part = parts[size_t(part)];
        std::string levelled;  // the other parts stored in tiles or MIP levels
        for (int i = 0; i < int(parts.size()); ++i) {
            if (i == part || !in->seek_subimage(i, 0))
                continue;
            if (in->spec().deep) {
                problem = "unsupported: deep image data in its part \"" + parts[size_t(i)] +
                          "\" (a varying number of samples a pixel)";
                return CodecAnswer::Failed;
            }
            header.otherPartBytes += uint64_t(in->spec().image_bytes(true));
            if (in->spec().tile_width > 0 || in->seek_subimage(i, 1))
                levelled += (levelled.empty() ? "" : ", ") + parts[size_t(i)];
        }
        if (!levelled.empty())
            header.notKept += (header.notKept.empty() ? "" : " and ") +
                              std::string("the tiles and MIP levels of its part") +
                              (levelled.find(',') != std::string::npos ? "s " : " ") + levelled;
        in->seek_subimage(part, 0);
    }
    // A TIFF's later images (a thumbnail, pages), which no output holds:
    // counted for the warning that names them (ImagesNotWritten).
    if (job.format == ImageFormat::Tiff && in->seek_subimage(1, 0)) {
        int images = 2;
        while (images < 65536 && in->seek_subimage(images, 0))
            ++images;
        header.attributes[kImagesAttribute] = std::to_string(images);
        (void)in->geterror();
    }
    // A TIFF's tags that no output written anew carries, for the warning that names them (TagsNotCarried).
    if (job.format == ImageFormat::Tiff) {
        bool bigEndian = false;
        std::vector<TiffTag> tags;
        std::string why;
        std::string names;
        if (ReadTiffTags(file, bigEndian, tags, why))
            for (const uint16_t tag : TiffTagsNotCarried(tags))
                names += (names.empty() ? "" : ", ") + std::to_string(tag);
        if (!names.empty())
            header.attributes[kTagsNotCarriedAttribute] = names;
    }
    header.storedPixelBytes = uint32_t(spec.pixel_bytes(true));
    header.compression = spec.get_string_attribute("compression");
    for (const OIIO::ParamValue& p : spec.extra_attribs) {
        const TypeDesc t = p.type();
        // One value: not the blobs (ICC profiles, Exif blocks) nor arrays.
        if (p.nvalues() == 1 && (t.arraylen == 0 || t == OIIO::TypeRational || t == OIIO::TypeTimeCode))
            header.attributes[p.name().string()] = p.get_string();
    }
    return CodecAnswer::Done;
}

CodecAnswer OiioCodec::Read(const ReadJob& job, FrameExtras& extras, uint32_t& width, uint32_t& height,
                            std::string& problem) const
{
    OiioFrame& held = extras.Of<OiioFrame>(*this);
    const InputFile& file = job.file;
    uint8_t head[64];
    const ssize_t got = file.ReadAt(head, sizeof head, 0);
    if (got < 0) {
        problem = "unreadable (" + ErrorText(errno) + ")";
        return CodecAnswer::Failed;
    }
    struct stat st;
    if (fstat(file.Descriptor(), &st) == 0)
        held.modified = int64_t(st.st_mtim.tv_sec);
    const OiioFormatHooks& hooks = HooksOf(job.format);
    uint32_t w = 0, h = 0;
    if (hooks.FrameSize(file, w, h) && uint64_t(w) * h > job.capacity) {
        problem = "changed since it was checked (now " + std::to_string(w) + " x " + std::to_string(h) + " pixels)";
        return CodecAnswer::Failed;
    }
    // The file may have changed since it was probed: its header is checked again.
    if (!hooks.HeaderFits(file, head, size_t(got), problem))
        return CodecAnswer::Failed;
    held.valid =
        ReadWithOiio(job.path, file, job.format, job.output, job.pixels, job.capacity, held, width, height, problem);
    return held.valid ? CodecAnswer::Done : CodecAnswer::Failed;
}

CodecAnswer OiioCodec::Write(const WriteJob& job, FrameExtras& extras, std::string& problem) const
{
    static const OiioFrame none;
    const OiioFrame* const held = extras.Made<OiioFrame>(*this);
    return WriteWithOiio(job, held ? *held : none, problem) ? CodecAnswer::Done : CodecAnswer::Failed;
}

bool OiioCodec::KeptBytes(const ImageHeader& header, const OutputEncoding& output, uint64_t& bytes) const
{
    bytes = StoredSamplesKept(header, output);
    return true;
}

CodecAnswer OiioCodec::GiveMetadata(FrameExtras& extras, CarriedMetadata& metadata, std::string&) const
{
    SpecToCarried(extras.Of<OiioFrame>(*this), metadata);
    return CodecAnswer::Done;
}

CodecAnswer OiioCodec::TakeMetadata(FrameExtras& extras, const CarriedMetadata& metadata, std::string&) const
{
    OiioFrame& held = extras.Of<OiioFrame>(*this);
    held.Reset();
    CarriedToSpec(metadata, held.spec);
    held.modified = metadata.modified;
    held.metadataOnly = held.valid = true;
    return CodecAnswer::Done;
}

const OiioCodec& TheOiioCodec()
{
    static const OiioCodec codec;
    return codec;
}
