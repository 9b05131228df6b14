// The image module's writer: a frame through OpenImageIO, with what its
// input kept (oiio_codec.h).
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>

#include "batch/render/images/formats.h"
#include "batch/render/images/frame_samples.h"
#include "batch/render/images/oiio/oiio_codec.h"
#include "batch/render/images/oiio/oiio_metadata.h"
#include "batch/render/images/oiio/oiio_samples.h"
#include "batch/render/posix/posix_files.h"

using OIIO::TypeDesc;
using namespace oiio_samples;

namespace {

/// Writes the frame with what its input kept: red, green and blue and alpha of
/// each pixel from the input's samples where the filters left the pixel as it
/// was and colour was kept, else from the filters; then the extra channels.
/// In bands of rows, so that no copy of the whole frame is made. A row the
/// filters did not change (`changed`) is the input's samples, copied whole
/// where the output stores them as the input did. `codeBits`: 10 or 12 for an
/// output of codes (the frame's values rounded to them), else 0.
bool WriteComposed(OIIO::ImageOutput& out, const Pixel64* pixels, const OiioFrame& held, const RowRanges* changed,
                   int codeBits, std::string& problem)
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
                uint16_t now[4] = {p.r, p.g, p.b, p.a};
                if (codeBits)
                    for (uint16_t& v : now)
                        v = CodeAsStored16(U16ToCode(v, codeBits), codeBits);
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

/// Writes the frame as codes of `bits` (10 or 12) in 16-bit samples, each
/// of its values rounded to the nearest code, in bands of rows.
bool WriteCodes(OIIO::ImageOutput& out, const Pixel64* pixels, int bits, std::string& problem)
{
    const OIIO::ImageSpec& spec = out.spec();
    const size_t width = size_t(spec.width), channels = size_t(spec.nchannels);
    std::vector<uint16_t> of(65536);
    for (uint32_t v = 0; v < 65536; ++v)
        of[v] = CodeAsStored16(U16ToCode(uint16_t(v), bits), bits);
    const int band = 64;
    thread_local std::vector<uint16_t> rows;
    rows.resize(width * size_t(band) * channels);
    for (int y0 = 0; y0 < spec.height; y0 += band) {
        const int n = std::min(band, spec.height - y0);
        const Pixel64* p = pixels + size_t(y0) * width;
        uint16_t* o = rows.data();
        for (size_t i = 0; i < width * size_t(n); ++i, ++p) {
            const uint16_t v[4] = {p->r, p->g, p->b, p->a};
            for (size_t c = 0; c < channels; ++c)
                *o++ = of[v[c]];
        }
        if (!out.write_scanlines(spec.y + y0, spec.y + y0 + n, spec.z, TypeDesc::UINT16, rows.data())) {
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
    std::snprintf(text, sizeof text, "%04d:%02d:%02d %02d:%02d:%02d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                  utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

/// The last part of a path: a file's name.
std::string LastPart(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

/// The output's header: the frame's size, RGBA (RGB where the format holds
/// no alpha) and the extra channels `held` keeps for it, its data and
/// display windows, and the input's metadata as the format takes it.
/// `composed`: the input's samples kept are written with the frame's.
OIIO::ImageSpec OutputSpec(const WriteJob& job, const OiioFrame& held, bool composed)
{
    const OutputEncoding& e = job.encoding;
    const FormatRow& row = RowOf(e.format);
    const TypeDesc type = TypeOf(e.samples);
    const size_t extras = composed && held.extrasKept ? held.extraChannels.size() : 0;
    const int channels = row.alpha ? 4 + int(extras) : 3;
    OIIO::ImageSpec spec(int(job.width), int(job.height), channels, type);
    // Codes of 10 or 12 bits in 16-bit samples (CodeAsStored16), which the writer packs.
    if (const int bits = CodeBits(e.samples); bits == 10 || bits == 12)
        spec.attribute("oiio:BitsPerSample", bits);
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
        // The host's alpha is not premultiplied; OpenEXR's always is. A TIFF
        // input's alpha marked associated keeps its mark into TIFF.
        const bool associated =
            e.format == ImageFormat::Tiff && held.valid && !held.metadataOnly && held.alphaAssociated;
        if (!row.premultiplied && !associated)
            spec.attribute("oiio:UnassociatedAlpha", 1);
    }
    if (held.valid && !held.metadataOnly) {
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
    // A writer that dates a file given no date by the clock (TIFF's and
    // OpenEXR's): a frame written again would not give the same bytes.
    if (row.datedByClock && held.valid && held.modified >= 0 && !spec.find_attribute("DateTime")) {
        const std::string date = DateTimeOf(held.modified);
        if (!date.empty())
            spec.attribute("DateTime", date);
    }
    if (row.fixedCompression)
        spec.attribute("Compression", row.fixedCompression);
    else if (!e.fileCompression.empty() && row.namedCompression)
        spec.attribute("compression", e.fileCompression);
    return spec;
}

}  // namespace

bool WriteWithOiio(const WriteJob& job, const OiioFrame& held, std::string& problem)
{
    const std::string& path = job.path;
    const std::string& name = job.name.empty() ? job.path : job.name;
    const FormatRow& row = RowOf(job.encoding.format);
    // A file that stores its name (DPX's), when its bytes go to a file of
    // another name (the writer's proxy): declared first, so that the writer
    // is gone first.
    struct CloseStream {
        void operator()(FILE* f) const { fclose(f); }
    };
    std::unique_ptr<FILE, CloseStream> stream;
    std::unique_ptr<OIIO::Filesystem::IOFile> named;
    auto out = OIIO::ImageOutput::create(row.libraryName);
    if (!out) {
        problem = std::string("cannot write ") + row.name + " (" +
                  FirstLine(OIIO::geterror(), "no writer in OpenImageIO") + ")";
        return false;
    }
    const bool composed = held.valid && !held.metadataOnly && (held.colourKept || held.extrasKept);
    const OIIO::ImageSpec spec = OutputSpec(job, held, composed);
    // A multi-part input into OpenEXR: every part in its place, the frame's
    // under its own name, the others as they were read.
    const bool parts =
        held.valid && !held.metadataOnly && !held.otherParts.empty() && row.format == ImageFormat::OpenExr;
    std::vector<OIIO::ImageSpec> specs;
    if (parts) {
        specs.reserve(held.otherParts.size() + 1);
        size_t next = 0;
        for (size_t i = 0; i < held.otherParts.size() + 1; ++i) {
            if (int(i) == held.part) {
                specs.push_back(spec);
                const std::string name = held.spec.get_string_attribute("oiio:subimagename");
                if (!name.empty())
                    specs.back().attribute("oiio:subimagename", name);
            } else {
                // Written as scan lines of its full-resolution level, which is what was read.
                specs.push_back(held.otherParts[next++].spec);
                AsScanLines(specs.back());
            }
        }
    }
    // The name its file is opened by: the output's, not the temporary file's
    // that the bytes go to.
    if (row.storesFileName && name != path) {
        stream.reset(fopen(path.c_str(), "wbe"));
        if (!stream) {
            problem = "cannot write (" + ErrorText(errno) + ")";
            return false;
        }
        named = std::make_unique<OIIO::Filesystem::IOFile>(stream.get(), OIIO::Filesystem::IOProxy::Write);
        out->set_ioproxy(named.get());
    }
    const bool opened =
        parts ? out->open(path, int(specs.size()), specs.data()) : out->open(named ? LastPart(name) : path, spec);
    if (!opened) {
        problem = "cannot write (" + FirstLine(out->geterror(), "the writer gave no reason") + ")";
        return false;
    }
    const int bits = CodeBits(job.encoding.samples);
    const bool codes = bits == 10 || bits == 12;
    const auto writeFrame = [&] {
        return composed ? WriteComposed(*out, job.pixels, held, job.changed, codes ? bits : 0, problem)
               : codes  ? WriteCodes(*out, job.pixels, bits, problem)
                        : out->write_image(TypeDesc::UINT16, job.pixels, sizeof(Pixel64));
    };
    bool ok = true;
    if (parts) {
        size_t next = 0;
        for (size_t i = 0; ok && i < specs.size(); ++i) {
            if (i > 0 && !out->open(path, specs[i], OIIO::ImageOutput::AppendSubimage)) {
                ok = false;
                break;
            }
            ok = int(i) == held.part ? writeFrame()
                                     : out->write_image(TypeDesc::UNKNOWN, held.otherParts[next++].stored.data());
        }
    } else {
        ok = writeFrame();
    }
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
    // What OpenImageIO does not write of a TIFF input's tags, put in before
    // the file takes its name.
    if (job.encoding.format == ImageFormat::Tiff && held.valid && !held.metadataOnly && !held.tiffTags.empty()) {
        bool skipped = false;
        if (!CarryTiffTags(path, held.tiffBigEndian, held.tiffTags, skipped, problem))
            return false;
    }
    return SyncFile(path, problem);
}
