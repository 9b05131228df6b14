#include "batch/render/images/png/png_image_codec.h"

#include <sys/stat.h>

#include <cstring>

#include "batch/render/images/host_codecs.h"
#include "batch/render/images/png/png_codec.h"
#include "batch/render/posix/posix_files.h"

namespace {

/// What a PNG input keeps beside its frame.
struct PngFrame : CodecFrame {
    PngAncillary png;
    void Reset() override { png.Clear(); }
};

/// A PNG input's metadata as other codecs' writers take it; its views point
/// into `png`. `modified`: the file's modification time (seconds since 1970;
/// -1: not known).
void CarriedOf(const PngAncillary& png, int64_t modified, CarriedMetadata& m)
{
    m = CarriedMetadata();
    for (const auto& [keyword, value] : png.text)
        m.text.push_back(CarriedMetadata::Text{keyword, value});
    m.icc = png.iccProfile.data();
    m.iccBytes = png.iccProfile.size();
    m.exif = png.exif.data();
    m.exifBytes = png.exif.size();
    m.hasPhysical = png.hasPhysical;
    m.pixelsPerUnitX = png.pixelsPerUnitX;
    m.pixelsPerUnitY = png.pixelsPerUnitY;
    m.perMetre = png.perMetre;
    m.modified = modified;
}

/// Another input's metadata as a PNG output's chunks: the ICC profile, the
/// resolution, the Exif block, the text.
void MetadataToPngChunks(const CarriedMetadata& m, std::vector<uint8_t>& chunks)
{
    chunks.clear();
    if (m.iccBytes > 0)
        AppendPngIccProfile(chunks, m.icc, m.iccBytes);
    if (m.hasPhysical) {
        uint8_t phys[9];
        for (int i = 0; i < 4; ++i) {
            phys[i] = uint8_t(m.pixelsPerUnitX >> (24 - 8 * i));
            phys[4 + i] = uint8_t(m.pixelsPerUnitY >> (24 - 8 * i));
        }
        phys[8] = 1;
        AppendPngChunk(chunks, "pHYs", phys, sizeof phys);
    }
    if (m.exifBytes > 0)
        AppendPngChunk(chunks, "eXIf", m.exif, m.exifBytes);
    for (const CarriedMetadata::Text& t : m.text)
        AppendPngText(chunks, std::string(t.keyword), std::string(t.text));
}

}  // namespace

std::unique_ptr<CodecFrame> PngImageCodec::NewFrame() const { return std::make_unique<PngFrame>(); }

CodecAnswer PngImageCodec::Probe(const ProbeJob& job, ImageHeader& header, std::string& problem) const
{
    const uint8_t* head = job.head;
    if (job.headBytes < 33 || std::memcmp(head + 12, "IHDR", 4) != 0 || BigEndian32(head + 8) != 13) {
        problem = "damaged PNG (no header)";
        return CodecAnswer::Failed;
    }
    header.width = BigEndian32(head + 16);
    header.height = BigEndian32(head + 20);
    header.samples = head[24] == 16 ? SampleType::Uint16 : SampleType::Uint8;
    if (header.width == 0 || header.height == 0) {
        problem = "damaged PNG (a size of 0 pixels)";
        return CodecAnswer::Failed;
    }
    return CodecAnswer::Done;
}

CodecAnswer PngImageCodec::Read(const ReadJob& job, FrameExtras& extras, uint32_t& width, uint32_t& height,
                                std::string& problem) const
{
    PngFrame& frame = extras.Of<PngFrame>(*this);
    std::vector<uint8_t> data;
    if (!job.file.ReadAll(data, problem) ||
        !DecodePngWith(data.data(), data.size(), job.pixels, job.capacity, width, height, &frame.png, problem))
        return CodecAnswer::Failed;
    if (job.output.format == ImageFormat::Png)
        return CodecAnswer::Done;
    // The output's codec takes the metadata now, while the file is open.
    struct stat st;
    const int64_t modified = fstat(job.file.Descriptor(), &st) == 0 ? int64_t(st.st_mtim.tv_sec) : -1;
    thread_local CarriedMetadata metadata;
    CarriedOf(frame.png, modified, metadata);
    for (const ImageCodec* codec : HostCodecs(job.output.format)) {
        const CodecAnswer answer = codec->TakeMetadata(extras, metadata, problem);
        if (answer == CodecAnswer::Failed)
            return answer;
        if (answer == CodecAnswer::Done)
            break;
    }
    return CodecAnswer::Done;
}

CodecAnswer PngImageCodec::Write(const WriteJob& job, FrameExtras& extras, std::string& problem) const
{
    const ImageCodec* const reader = extras.Reader();
    const PngFrame* const own = reader == this ? extras.Made<PngFrame>(*this) : nullptr;
    thread_local std::vector<uint8_t> metadata;
    metadata.clear();
    if (reader && reader != this) {
        thread_local CarriedMetadata carried;
        carried = CarriedMetadata();
        const CodecAnswer answer = reader->GiveMetadata(extras, carried, problem);
        if (answer == CodecAnswer::Failed)
            return answer;
        if (answer == CodecAnswer::Done)
            MetadataToPngChunks(carried, metadata);
    }
    static const std::vector<uint8_t> none;
    const std::vector<uint8_t>& before = own ? own->png.beforeImage : metadata;
    const std::vector<uint8_t>& after = own ? own->png.afterImage : none;
    std::vector<uint8_t> png;
    if (!EncodePngWith(job.pixels, job.width, job.height, job.encoding.samples == SampleType::Uint8 ? 8 : 16,
                       job.encoding.compression, before, after, png, problem, job.threads))
        return CodecAnswer::Failed;
    if (job.pixelsDone)
        job.pixelsDone();
    return WriteWholeFile(job.path, png.data(), png.size(), problem) ? CodecAnswer::Done : CodecAnswer::Failed;
}

bool PngImageCodec::KeptBytes(const ImageHeader&, const OutputEncoding&, uint64_t& bytes) const
{
    bytes = 0;  // its chunks alone, whatever the output
    return true;
}

const PngImageCodec& ThePngCodec()
{
    static const PngImageCodec codec;
    return codec;
}
