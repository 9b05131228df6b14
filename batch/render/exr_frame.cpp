#include "batch/render/exr_frame.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "batch/render/frame_samples.h"
#include "batch/render/posix_files.h"

namespace {

/// The most a probe reads: a header as large as the image module takes
/// (attributes past 1 MiB are its to refuse) and the offset table of the
/// highest frame.
constexpr size_t kHeadBytes = (size_t(1) << 20) + 8 * size_t(kMaxFrameSide);

/// Where red, green, blue and alpha are in a line of the file's samples: the
/// byte offset of each channel's samples; false when the file lacks one of
/// R, G, B, A or they are not all of `type` (1 half, 2 float). Other
/// channels are kept as they are stored.
bool ColourOffsets(const ExrChunks& chunks, int type, size_t offset[4])
{
    static const char* const kNames[4] = {"R", "G", "B", "A"};
    bool found[4] = {false, false, false, false};
    size_t at = 0;
    for (const ExrChannel& c : chunks.Channels()) {
        for (int k = 0; k < 4; ++k) {
            if (c.name == kNames[k]) {
                if (c.type != type)
                    return false;
                offset[k] = at;
                found[k] = true;
            }
        }
        at += size_t(chunks.Width()) * c.bytes;
    }
    return found[0] && found[1] && found[2] && found[3];
}

/// The host's pixel x of a line of samples of `type`.
inline Pixel64 LinePixel(const uint8_t* line, const size_t offset[4], int type, size_t x, const SampleTables& tables)
{
    uint16_t v[4];
    for (int c = 0; c < 4; ++c) {
        const uint8_t* p = line + offset[c] + x * (type == 1 ? 2 : 4);
        if (type == 1) {
            uint16_t bits;
            std::memcpy(&bits, p, 2);
            v[c] = tables.halfToU16[bits];
        } else {
            float f;
            std::memcpy(&f, p, 4);
            v[c] = FloatToU16(f);
        }
    }
    return Pixel64{v[0], v[1], v[2], v[3]};
}

/// The host's pixels of a line of half samples stored channel after channel
/// (red's `width` samples at line + offset[0], then green's where offset[1]
/// says, and so on): the common OpenEXR plate, in one tight loop.
void HalfLineToPixels(const uint8_t* line, const size_t offset[4], size_t width, const uint16_t* halfToU16,
                      Pixel64* out)
{
    const uint8_t* r = line + offset[0];
    const uint8_t* g = line + offset[1];
    const uint8_t* b = line + offset[2];
    const uint8_t* a = line + offset[3];
    for (size_t x = 0; x < width; ++x) {
        uint16_t h[4];
        std::memcpy(&h[0], r + 2 * x, 2);
        std::memcpy(&h[1], g + 2 * x, 2);
        std::memcpy(&h[2], b + 2 * x, 2);
        std::memcpy(&h[3], a + 2 * x, 2);
        out[x] = Pixel64{halfToU16[h[0]], halfToU16[h[1]], halfToU16[h[2]], halfToU16[h[3]]};
    }
}

}  // namespace

bool ExrFrame::Probe(const InputFile& file, ImageHeader& header)
{
    thread_local std::vector<uint8_t> head;
    head.resize(size_t(std::min<uint64_t>(file.Size(), kHeadBytes)));
    const ssize_t got = file.ReadAt(head.data(), head.size(), 0);
    if (got < 0 || size_t(got) != head.size())
        return false;
    ExrChunks chunks;
    std::string why;
    size_t offset[4];
    // R, G, B and A alone: the module names any other channels as it orders them.
    if (!chunks.ParseHead(head.data(), head.size(), file.Size(), why) || chunks.Channels().size() != 4)
        return false;
    const int type = chunks.Channels()[0].type;
    if ((type != 1 && type != 2) || !ColourOffsets(chunks, type, offset))
        return false;
    header.format = ImageFormat::OpenExr;
    header.width = uint32_t(chunks.Width());
    header.height = uint32_t(chunks.Height());
    header.floatSamples = true;
    header.samples = type == 1 ? SampleType::Half : SampleType::Float;
    header.compression = chunks.CompressionName();
    header.extraChannels.clear();
    header.storedPixelBytes = type == 1 ? 8 : 16;
    header.attributes.clear();
    return true;
}

bool ExrFrame::Read(const InputFile& file, const OutputEncoding& output, Pixel64* pixels, size_t capacity,
                    uint32_t& width, uint32_t& height)
{
    held_ = false;
    if (output.format != ImageFormat::OpenExr ||
        (output.samples != SampleType::Half && output.samples != SampleType::Float))
        return false;
    // A file larger than eight float channels of its room holds more than
    // its pixels: the module reads it, a part at a time.
    if (file.Size() > uint64_t(capacity) * 32 + (uint64_t(64) << 20))
        return false;
    std::string why;
    type_ = output.samples == SampleType::Half ? 1 : 2;
    if (!file.ReadAll(file_, why) || !chunks_.Parse(file_.data(), file_.size(), why) ||
        output.fileCompression != chunks_.CompressionName() || !ColourOffsets(chunks_, type_, offset_) ||
        uint64_t(chunks_.Width()) * uint64_t(chunks_.Height()) > capacity)
        return false;
    const SampleTables& tables = SampleConversions();
    thread_local std::vector<uint8_t> unpacked;
    const size_t w = size_t(chunks_.Width());
    for (int k = 0; k < chunks_.ChunkCount(); ++k) {
        if (!chunks_.Unpack(k, unpacked, why))
            return false;
        for (int r = 0; r < chunks_.Rows(k); ++r) {
            const uint8_t* line = unpacked.data() + size_t(r) * chunks_.LineBytes();
            Pixel64* out = pixels + size_t(chunks_.FirstRow(k) + r) * w;
            if (type_ == 1) {
                HalfLineToPixels(line, offset_, w, tables.halfToU16, out);
                continue;
            }
            for (size_t x = 0; x < w; ++x)
                out[x] = LinePixel(line, offset_, type_, x, tables);
        }
    }
    width = uint32_t(chunks_.Width());
    height = uint32_t(chunks_.Height());
    held_ = true;
    return true;
}

void ExrFrame::ReleaseMemory()
{
    held_ = false;
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    const uintptr_t from = (reinterpret_cast<uintptr_t>(file_.data()) + page - 1) / page * page;
    const uintptr_t to = (reinterpret_cast<uintptr_t>(file_.data()) + file_.capacity()) / page * page;
    if (to > from)
        madvise(reinterpret_cast<void*>(from), size_t(to - from), MADV_DONTNEED);
    file_.clear();
}

bool ExrFrame::Write(const std::string& path, const Pixel64* pixels, const RowRanges* changed,
                     std::string& problem) const
{
    const SampleTables& tables = SampleConversions();
    const std::vector<char> rowChanged = ChangedRowMask(changed, uint32_t(chunks_.Height()));
    const int count = chunks_.ChunkCount();
    const size_t w = size_t(chunks_.Width());
    const size_t bytes = type_ == 1 ? 2 : 4;
    // The chunks packed again, each in a buffer of its own; the others are
    // written from the input's bytes.
    std::vector<std::vector<uint8_t>> repacked(static_cast<size_t>(count));
    std::vector<uint8_t> samples;
    for (int k = 0; k < count; ++k) {
        if (!AnyRowChanged(rowChanged, chunks_.FirstRow(k), chunks_.Rows(k)))
            continue;
        std::string why;
        if (!chunks_.Unpack(k, samples, why)) {
            problem = "cannot write (the input no longer reads: " + why + ")";
            return false;
        }
        for (int r = 0; r < chunks_.Rows(k); ++r) {
            const size_t y = size_t(chunks_.FirstRow(k) + r);
            if (!rowChanged[y])
                continue;
            uint8_t* line = samples.data() + size_t(r) * chunks_.LineBytes();
            const Pixel64* now = pixels + y * w;
            for (size_t x = 0; x < w; ++x) {
                const Pixel64 before = LinePixel(line, offset_, type_, x, tables);
                const Pixel64& p = now[x];
                if (before.r == p.r && before.g == p.g && before.b == p.b && before.a == p.a)
                    continue;
                const uint16_t v[4] = {p.r, p.g, p.b, p.a};
                for (int c = 0; c < 4; ++c) {
                    uint8_t* to = line + offset_[c] + x * bytes;
                    if (type_ == 1)
                        std::memcpy(to, &tables.u16ToHalf[v[c]], 2);
                    else
                        std::memcpy(to, &tables.u16ToFloat[v[c]], 4);
                }
            }
        }
        chunks_.Pack(k, samples.data(), repacked[size_t(k)]);
    }
    std::vector<uint8_t> table(8 * size_t(count));
    std::vector<std::pair<const void*, size_t>> pieces;
    pieces.reserve(size_t(count) + 2);
    pieces.emplace_back(file_.data(), chunks_.HeaderBytes());
    pieces.emplace_back(table.data(), table.size());
    uint64_t at = chunks_.HeaderBytes() + table.size();
    for (int k = 0; k < count; ++k) {
        for (int i = 0; i < 8; ++i)
            table[8 * size_t(k) + size_t(i)] = uint8_t(at >> (8 * i));
        size_t n = 0;
        const uint8_t* stored = chunks_.Stored(k, n);
        if (!repacked[size_t(k)].empty()) {
            stored = repacked[size_t(k)].data();
            n = repacked[size_t(k)].size();
        }
        pieces.emplace_back(stored, n);
        at += n;
    }
    return WriteWholeFileGathered(path, pieces, problem);
}
