#include "batch/render/images/image_io.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "batch/render/images/openexr/exr_frame.h"
#include "batch/render/images/image_extras.h"
#include "batch/render/images/input_file.h"
#include "batch/render/images/module/module_codec.h"
#include "batch/render/posix/posix_files.h"

namespace {

VmImagesEncoding EncodingFor(const OutputEncoding& e)
{
    return VmImagesEncoding{int(e.format), int(e.samples), e.fileCompression.c_str()};
}

/// A probe's header as the module fills it in.
struct HeaderItems {
    ImageHeader& header;
    bool outOfMemory = false;
};

/// What a probe in the module found beyond the header's numbers.
void PutHeaderItem(void* to, int kind, const char* name, size_t nameBytes, const char* value, size_t valueBytes)
{
    HeaderItems& items = *static_cast<HeaderItems*>(to);
    try {
        if (kind == VM_IMAGES_COMPRESSION)
            items.header.compression.assign(value, valueBytes);
        else if (kind == VM_IMAGES_EXTRA_CHANNEL)
            items.header.extraChannels.emplace_back(value, valueBytes);
        else if (kind == VM_IMAGES_ATTRIBUTE)
            items.header.attributes[std::string(name, nameBytes)].assign(value, valueBytes);
    } catch (...) {
        items.outOfMemory = true;  // thrown once the module has answered
    }
}

/// A PNG input's metadata as the module takes it; `text` holds its spans.
/// `modified`: the file's modification time (seconds since 1970; -1: not known).
VmImagesPngMetadata MetadataOf(const PngAncillary& png, int64_t modified, std::vector<VmImagesPngText>& text)
{
    text.clear();
    for (const auto& [keyword, value] : png.text)
        text.push_back(VmImagesPngText{keyword.data(), keyword.size(), value.data(), value.size()});
    VmImagesPngMetadata m{};
    m.text = text.data();
    m.textCount = text.size();
    m.icc = png.iccProfile.data();
    m.iccBytes = png.iccProfile.size();
    m.exif = png.exif.data();
    m.exifBytes = png.exif.size();
    m.hasPhysical = png.hasPhysical ? 1 : 0;
    m.pixelsPerUnitX = png.pixelsPerUnitX;
    m.pixelsPerUnitY = png.pixelsPerUnitY;
    m.perMetre = png.perMetre ? 1 : 0;
    m.modified = modified;
    return m;
}

/// Another input's metadata as a PNG output's chunks: the ICC profile, the
/// resolution, the Exif block, the text.
void MetadataToPngChunks(const VmImagesPngMetadata& m, std::vector<uint8_t>& chunks)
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
    for (size_t i = 0; i < m.textCount; ++i)
        AppendPngText(chunks, std::string(m.text[i].keyword, m.text[i].keywordBytes),
                      std::string(m.text[i].text, m.text[i].textBytes));
}

}  // namespace

FrameExtras::FrameExtras() : held_(std::make_unique<Held>()) {}
FrameExtras::~FrameExtras() = default;
FrameExtras::FrameExtras(FrameExtras&&) noexcept = default;
FrameExtras& FrameExtras::operator=(FrameExtras&&) noexcept = default;

void FrameExtras::ReleaseMemory()
{
    Held& h = *held_;
    h.valid = h.fromPng = false;
    h.png = PngAncillary();
    h.module = ImageModuleFrame();
    h.exr.ReleaseMemory();
}

void FrameExtras::Held::Reset()
{
    valid = fromPng = false;
    png.Clear();
    exr.Reset();
}

std::string ChannelsNotWritten(const ImageHeader& header, ImageFormat format)
{
    if (header.extraChannels.empty() || FormatHoldsExtraChannels(format))
        return std::string();
    std::string names;
    for (const std::string& n : header.extraChannels)
        names += (names.empty() ? "" : ", ") + n;
    return "its channels past RGBA (" + names + ") are not written: " + FormatName(format) +
           " output holds RGBA alone (" + FormatNames([](const FormatRow& r) { return r.extraChannels; }, true) +
           " hold them)";
}

uint64_t KeptBytes(const ImageHeader& header, const OutputEncoding& output)
{
    const bool colour = header.floatSamples && (output.samples == SampleType::Half || output.samples == SampleType::Float);
    const bool extras = !header.extraChannels.empty() && FormatHoldsExtraChannels(output.format);
    // The host's own OpenEXR path keeps the input's header and offset table alone.
    if (header.hostReads && output.format == ImageFormat::OpenExr && output.samples == header.samples &&
        output.fileCompression == header.compression)
        return 0;
    return colour || extras ? uint64_t(header.width) * header.height * header.storedPixelBytes : 0;
}


namespace {

/// Opens `path` as `file` and tells its format by its first bytes; false for
/// a file that cannot be read, or of no format the host reads.
bool OpenKnownFormat(const std::string& path, InputFile& file, ImageFormat& format)
{
    std::string ignored;
    uint8_t head[64];
    if (!file.Open(path, ignored))
        return false;
    const ssize_t got = file.ReadAt(head, sizeof head, 0);
    return got > 0 && FormatOfBytes(head, size_t(got), format, ignored);
}

}  // namespace

bool NeedsImageModule(const std::string& path)
{
    InputFile file;
    ImageFormat format = ImageFormat::Png;
    return OpenKnownFormat(path, file, format) && RowOf(format).needsModule;
}

bool ProbeWithoutModule(const std::string& path, ImageHeader& header)
{
    InputFile file;
    ImageFormat format = ImageFormat::Png;
    if (!OpenKnownFormat(path, file, format))
        return false;
    std::string ignored;
    if (format == ImageFormat::Png)
        return ProbeImage(path, header, ignored, false);
    return format == ImageFormat::OpenExr && ExrFrame::Probe(file, header) &&
           FrameSizeProblem(header.width, header.height).empty();
}

bool ProbeImage(const std::string& path, ImageHeader& header, std::string& problem, bool attributes)
{
    InputFile file;
    if (!file.Open(path, problem))
        return false;
    uint8_t head[64];
    const ssize_t got = file.ReadAt(head, sizeof head, 0);
    if (got < 0) {
        problem = "unreadable (" + ErrorText(errno) + ")";
        return false;
    }
    std::string other;
    header.hostReads = false;
    if (!FormatOfBytes(head, size_t(got), header.format, other)) {
        problem = other.empty() ? "not an image"
                                : "unsupported image format (" + other + "); " +
                                      FormatNames([](const FormatRow&) { return true; }) + " are read";
        return false;
    }
    if (header.format == ImageFormat::Png) {
        if (got < 33 || std::memcmp(head + 12, "IHDR", 4) != 0 || BigEndian32(head + 8) != 13) {
            problem = "damaged PNG (no header)";
            return false;
        }
        header.width = BigEndian32(head + 16);
        header.height = BigEndian32(head + 20);
        header.samples = head[24] == 16 ? SampleType::Uint16 : SampleType::Uint8;
        if (header.width == 0 || header.height == 0) {
            problem = "damaged PNG (a size of 0 pixels)";
            return false;
        }
    } else if (header.hostReads = header.format == ImageFormat::OpenExr && ExrFrame::Probe(file, header);
               attributes || !header.hostReads) {
        const VmImagesApi* api = ImageModule(problem);
        if (!api)
            return false;
        VmImagesHeader numbers{};
        HeaderItems items{header};
        const bool probed = api->probe(path.c_str(), file.Descriptor(), file.Size(), int(header.format), &numbers,
                                       VmImagesItems{&items, PutHeaderItem}, TextInto(problem)) != 0;
        if (items.outOfMemory)
            throw std::bad_alloc();
        if (!probed)
            return false;
        header.width = numbers.width;
        header.height = numbers.height;
        header.floatSamples = numbers.floatSamples != 0;
        header.samples = SampleType(numbers.samples);
        header.storedPixelBytes = numbers.storedPixelBytes;
    }
    problem = FrameSizeProblem(header.width, header.height);
    return problem.empty();
}

bool ReadImage(const std::string& path, const OutputEncoding& output, Pixel64* pixels, size_t capacity,
               FrameExtras& extras, uint32_t& width, uint32_t& height, std::string& problem)
{
    FrameExtras::Held& held = extras.held();
    held.Reset();
    InputFile file;
    if (!file.Open(path, problem))
        return false;
    uint8_t head[64];
    const ssize_t got = file.ReadAt(head, sizeof head, 0);
    if (got < 0) {
        problem = "unreadable (" + ErrorText(errno) + ")";
        return false;
    }
    ImageFormat format;
    std::string other;
    if (!FormatOfBytes(head, size_t(got), format, other)) {
        problem = "changed since it was checked (no longer an image this host reads)";
        return false;
    }
    if (format == ImageFormat::OpenExr && held.exr.Read(file, output, pixels, capacity, width, height)) {
        held.valid = true;
        return true;
    }
    if (format != ImageFormat::Png) {
        const VmImagesApi* api = ImageModule(problem);
        VmImagesFrame* frame = api ? held.module.Get(*api) : nullptr;
        if (api && !frame)
            throw std::bad_alloc();
        if (!frame)
            return false;
        const VmImagesEncoding encoding = EncodingFor(output);
        held.valid = api->read(path.c_str(), file.Descriptor(), file.Size(), int(format), &encoding, pixels, capacity,
                               frame, &width, &height, TextInto(problem)) != 0;
        return held.valid;
    }
    std::vector<uint8_t> data;
    if (!file.ReadAll(data, problem) ||
        !DecodePngWith(data.data(), data.size(), pixels, capacity, width, height, &held.png, problem))
        return false;
    held.fromPng = true;
    if (output.format != ImageFormat::Png) {
        const VmImagesApi* api = ImageModule(problem);
        VmImagesFrame* frame = api ? held.module.Get(*api) : nullptr;
        if (api && !frame)
            throw std::bad_alloc();
        thread_local std::vector<VmImagesPngText> text;
        struct stat st;
        const int64_t modified = fstat(file.Descriptor(), &st) == 0 ? int64_t(st.st_mtim.tv_sec) : -1;
        const VmImagesPngMetadata metadata = MetadataOf(held.png, modified, text);
        if (!frame || !api->fromPng(frame, &metadata, TextInto(problem)))
            return false;
    }
    held.valid = true;
    return true;
}

bool WriteImage(const std::string& path, const Pixel64* pixels, uint32_t width, uint32_t height,
                const OutputEncoding& encoding, FrameExtras& extras, std::string& problem,
                const CodecThreads& threads, const RowRanges* changed, const std::function<void()>& pixelsDone,
                const std::string& name)
{
    FrameExtras::Held& held = extras.held();
    if (held.valid && held.exr.Holds() && encoding.format == ImageFormat::OpenExr)
        return held.exr.Write(path, pixels, changed, pixelsDone, problem);
    // What the module holds of this frame's input: none without a read, or
    // with a read the host did itself.
    VmImagesFrame* const frame = held.valid && !held.exr.Holds() ? held.module.Made() : nullptr;
    if (encoding.format != ImageFormat::Png) {
        const VmImagesApi* api = ImageModule(problem);
        if (!api)
            return false;
        thread_local std::vector<VmImagesRows> rows;
        rows.clear();
        if (changed)
            for (const frame_protocol::RowRange& r : *changed)
                rows.push_back(VmImagesRows{r.first, r.count});
        const VmImagesEncoding e = EncodingFor(encoding);
        return api->write(path.c_str(), name.empty() ? path.c_str() : name.c_str(), pixels, width, height, &e, frame,
                          changed ? rows.data() : nullptr, rows.size(), TextInto(problem)) != 0;
    }
    thread_local std::vector<uint8_t> metadata;
    metadata.clear();
    if (held.valid && !held.fromPng) {
        // Read through the module, which holds the input's metadata.
        const VmImagesApi* api = ImageModule(problem);
        VmImagesPngMetadata m{};
        if (!api || !frame || !api->toPng(frame, &m, TextInto(problem)))
            return false;
        MetadataToPngChunks(m, metadata);
    }
    const std::vector<uint8_t>& before = held.valid && held.fromPng ? held.png.beforeImage : metadata;
    static const std::vector<uint8_t> none;
    const std::vector<uint8_t>& after = held.valid && held.fromPng ? held.png.afterImage : none;
    std::vector<uint8_t> png;
    if (!EncodePngWith(pixels, width, height, encoding.samples == SampleType::Uint8 ? 8 : 16, encoding.compression,
                       before, after, png, problem, threads))
        return false;
    if (pixelsDone)
        pixelsDone();
    return WriteWholeFile(path, png.data(), png.size(), problem);
}
