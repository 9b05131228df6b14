#include "batch/render/images/tiff/tiff_strip_codec.h"

#include <sys/stat.h>

#include <cstring>

#include "batch/render/images/frame_samples.h"
#include "batch/render/images/oiio/oiio_codec.h"
#include "batch/render/images/tiff/tiff_strips.h"
#include "batch/render/posix/posix_files.h"

namespace {

/// A TIFF input read strip by strip, to be written with every strip the
/// filters did not touch as it is: `file` holds its bytes, which `strips`
/// describes.
struct StripFrame : CodecFrame {
    bool stripped = false;  ///< the output keeps it as it is: written strip by strip
    std::vector<uint8_t> file;
    TiffStrips strips;
    void Reset() override { stripped = false; }
};

/// Reads a TIFF input strip by strip when it is of the kind tiff_strips.h
/// takes, to be written strip by strip (`own.stripped`) when `output` keeps
/// it as it is (TIFF, its compression, its 8 or 16 bits), and its header
/// through OpenImageIO into `held`; false, with nothing decided, for any
/// other file (OpenImageIO then reads it, and says what is wrong with it), or
/// with `damaged` and `problem` set for a strip whose data is damaged.
bool ReadTiffStrips(const std::string& path, const InputFile& file, const OutputEncoding& output, Pixel64* pixels,
                    size_t capacity, StripFrame& own, OiioFrame& held, uint32_t& width, uint32_t& height, bool& damaged,
                    std::string& problem)
{
    if (file.Size() > uint64_t(capacity) * 8 + (uint64_t(64) << 20))
        return false;
    std::string why;
    if (!file.ReadAll(own.file, why) || !own.strips.Parse(own.file.data(), own.file.size(), why))
        return false;
    const TiffStrips& strips = own.strips;
    if (uint64_t(strips.Width()) * uint64_t(strips.Height()) > capacity)
        return false;
    // Its header through OpenImageIO too, for a write that cannot keep the
    // file's layout (a strip that outgrows its field) and goes through it.
    OiioInput in;
    std::string ignored;
    if (!in.Open(path, file, ImageFormat::Tiff, ignored) || in->spec().nchannels != 4)
        return false;
    held.spec = in->spec();
    held.tiffTags.clear();
    if (!ReadTiffTags(file, held.tiffBigEndian, held.tiffTags, why))
        held.tiffTags.clear();
    ColourLayout(held.spec, ImageFormat::Tiff, held.colour, held.extraChannels);
    held.alphaAssociated = TiffAlphaAssociated(held.spec, ImageFormat::Tiff);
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
    own.stripped = output.format == ImageFormat::Tiff && output.fileCompression == strips.CompressionName() &&
                   output.samples == (strips.BitsPerSample() == 8 ? SampleType::Uint8 : SampleType::Uint16);
    return true;
}

/// Writes an input read by ReadTiffStrips: the file with each strip that
/// holds a changed row unpacked, its pixels that the filters changed put in
/// from the frame (the others keep their samples), and packed again.
bool WriteTiffStrips(const WriteJob& job, const StripFrame& own, const OiioFrame& held, std::string& problem)
{
    const TiffStrips& strips = own.strips;
    const Pixel64* const pixels = job.pixels;
    const SampleTables& tables = SampleConversions();
    const std::vector<char> rowChanged = ChangedRowMask(job.changed, uint32_t(strips.Height()));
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
        return WriteWithOiio(job, held, problem);
    return WriteWholeFilePieces(job.path, pieces, problem);
}

}  // namespace

std::unique_ptr<CodecFrame> TiffStripCodec::NewFrame() const { return std::make_unique<StripFrame>(); }

CodecAnswer TiffStripCodec::Probe(const ProbeJob&, ImageHeader&, std::string&) const { return CodecAnswer::Passed; }

CodecAnswer TiffStripCodec::Read(const ReadJob& job, FrameExtras& extras, uint32_t& width, uint32_t& height,
                                 std::string& problem) const
{
    StripFrame& own = extras.Of<StripFrame>(*this);
    OiioFrame& held = extras.Of<OiioFrame>(TheOiioCodec());
    bool damaged = false;
    if (ReadTiffStrips(job.path, job.file, job.output, job.pixels, job.capacity, own, held, width, height, damaged,
                       problem)) {
        struct stat st;
        if (fstat(job.file.Descriptor(), &st) == 0)
            held.modified = int64_t(st.st_mtim.tv_sec);
        held.valid = true;
        return CodecAnswer::Done;
    }
    if (damaged)
        return CodecAnswer::Failed;
    own.file.clear();
    return CodecAnswer::Passed;
}

CodecAnswer TiffStripCodec::Write(const WriteJob& job, FrameExtras& extras, std::string& problem) const
{
    const StripFrame* const own = extras.Reader() == this ? extras.Made<StripFrame>(*this) : nullptr;
    const OiioFrame* const held = extras.Made<OiioFrame>(TheOiioCodec());
    if (!own || !own->stripped || !held || job.encoding.format != ImageFormat::Tiff)
        return CodecAnswer::Passed;
    return WriteTiffStrips(job, *own, *held, problem) ? CodecAnswer::Done : CodecAnswer::Failed;
}

bool TiffStripCodec::KeptBytes(const ImageHeader&, const OutputEncoding&, uint64_t&) const { return false; }

const TiffStripCodec& TheTiffStripCodec()
{
    static const TiffStripCodec codec;
    return codec;
}
