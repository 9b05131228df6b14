#include "batch/render/images/openexr/exr_frame.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "batch/common/frame_limits.h"
#include "batch/render/images/frame_samples.h"
#include "batch/render/posix/posix_files.h"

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
    // A display window other than the data window is placed by the module's header.
    if (!chunks.ParseHead(head.data(), head.size(), file.Size(), why) || chunks.Channels().size() != 4 ||
        !chunks.DisplayIsData())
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

namespace {

/// A stretch of an input file read into a buffer of this thread's, for
/// reading its chunks one after another without holding the file's bytes.
class ChunkWindow {
public:
    explicit ChunkWindow(const InputFile& file) : file_(file) {}
    /// Bytes [at, at + n) of the file; null when the file holds fewer.
    const uint8_t* At(uint64_t at, size_t n)
    {
        if (at >= from_ && at + n <= from_ + bytes_)
            return buffer().data() + (at - from_);
        std::vector<uint8_t>& b = buffer();
        const size_t want = std::max(n, kBytes);
        if (b.size() < want)
            b.resize(want);
        const uint64_t left = file_.Size() > at ? file_.Size() - at : 0;
        const ssize_t got = file_.ReadAt(b.data(), size_t(std::min<uint64_t>(want, left)), at);
        from_ = at;
        bytes_ = got > 0 ? size_t(got) : 0;
        return bytes_ >= n ? b.data() : nullptr;
    }

private:
    static constexpr size_t kBytes = size_t(1) << 20;
    static std::vector<uint8_t>& buffer()
    {
        thread_local std::vector<uint8_t> b;
        return b;
    }
    const InputFile& file_;
    uint64_t from_ = 0;
    size_t bytes_ = 0;
};

bool Identity(int fd, int64_t& bytes, int64_t& modified)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    bytes = int64_t(st.st_size);
    modified = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return true;
}

}  // namespace

bool ExrFrame::Read(const InputFile& file, const OutputEncoding& output, Pixel64* pixels, size_t capacity,
                    uint32_t& width, uint32_t& height)
{
    Reset();
    if (output.format != ImageFormat::OpenExr ||
        (output.samples != SampleType::Half && output.samples != SampleType::Float))
        return false;
    // A file larger than eight float channels of its room holds more than
    // its pixels: the module reads it, a part at a time.
    if (file.Size() > uint64_t(capacity) * 32 + (uint64_t(64) << 20))
        return false;
    // Taken before anything is read: a write to the input from here on fails Write.
    if (!Identity(file.Descriptor(), inputBytes_, inputModified_) || uint64_t(inputBytes_) != file.Size())
        return false;
    std::string why;
    type_ = output.samples == SampleType::Half ? 1 : 2;
    // The header and offset table: most fit in the first 64 KiB.
    bool parsed = false;
    for (const size_t most : {size_t(64) << 10, kHeadBytes}) {
        head_.resize(size_t(std::min<uint64_t>(file.Size(), most)));
        const ssize_t got = file.ReadAt(head_.data(), head_.size(), 0);
        if (got < 0 || size_t(got) != head_.size())
            return false;
        parsed = chunks_.ParseHead(head_.data(), head_.size(), file.Size(), why);
        if (parsed || head_.size() == file.Size())
            break;
    }
    if (!parsed || output.fileCompression != chunks_.CompressionName() || !ColourOffsets(chunks_, type_, offset_) ||
        uint64_t(chunks_.Width()) * uint64_t(chunks_.Height()) > capacity)
        return false;
    head_.resize(chunks_.HeaderBytes() + 8 * size_t(chunks_.ChunkCount()));
    const SampleTables& tables = SampleConversions();
    thread_local std::vector<uint8_t> unpacked;
    const size_t w = size_t(chunks_.Width());
    ChunkWindow window(file);
    for (int k = 0; k < chunks_.ChunkCount(); ++k) {
        const uint8_t* prefix = window.At(chunks_.Offset(k), 8);
        if (!prefix || !chunks_.CheckChunk(k, prefix, file.Size(), why))
            return false;
        const uint8_t* chunk = window.At(chunks_.Offset(k), chunks_.StoredBytes(k));
        if (!chunk || !chunks_.Unpack(k, chunk + 8, unpacked, why))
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
    // The file stays open for Write, which copies its untouched chunks.
    input_.Reset(fcntl(file.Descriptor(), F_DUPFD_CLOEXEC, 0));
    if (!input_.Valid())
        return false;
    width = uint32_t(chunks_.Width());
    height = uint32_t(chunks_.Height());
    held_ = true;
    return true;
}

void ExrFrame::Reset()
{
    held_ = false;
    input_.Reset();
}

void ExrFrame::PutChangedPixels(int k, const std::vector<char>& rowChanged, const Pixel64* pixels,
                                std::vector<uint8_t>& samples) const
{
    const SampleTables& tables = SampleConversions();
    const size_t w = size_t(chunks_.Width());
    const size_t bytes = type_ == 1 ? 2 : 4;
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
}

bool ExrFrame::RepackTouched(const Pixel64* pixels, const std::vector<char>& rowChanged, std::vector<uint8_t>& packed,
                             std::vector<std::pair<size_t, size_t>>& where, std::string& problem)
{
    const int count = chunks_.ChunkCount();
    thread_local std::vector<uint8_t> stored, samples;
    packed.clear();
    where.assign(size_t(count), {0, 0});
    for (int k = 0; k < count; ++k) {
        if (!AnyRowChanged(rowChanged, chunks_.FirstRow(k), chunks_.Rows(k)))
            continue;
        std::string why;
        stored.resize(chunks_.StoredBytes(k));
        const ssize_t got = pread(input_.Get(), stored.data(), stored.size(), off_t(chunks_.Offset(k)));
        if (got != ssize_t(stored.size())) {
            problem = got < 0 ? "cannot write (the input no longer reads: " + ErrorText(errno) + ")" : kInputChanged;
            return false;
        }
        if (!chunks_.Unpack(k, stored.data() + 8, samples, why)) {
            problem = "cannot write (the input no longer reads: " + why + ")";
            return false;
        }
        PutChangedPixels(k, rowChanged, pixels, samples);
        const size_t from = packed.size();
        chunks_.Pack(k, samples.data(), packed);
        where[size_t(k)] = {from, packed.size() - from};
    }
    return true;
}

bool ExrFrame::Write(const std::string& path, const Pixel64* pixels, const RowRanges* changed,
                     const std::function<void()>& pixelsDone, std::string& problem)
{
    const std::vector<char> rowChanged = ChangedRowMask(changed, uint32_t(chunks_.Height()));
    const int count = chunks_.ChunkCount();
    // The chunks packed again, one after another in a buffer of this
    // thread's (where[k]: their offset and size there; size 0 for a chunk
    // copied from the input). Kept between frames: growing a heap takes the
    // lock of the whole address space, stopping every other thread's page
    // faults.
    thread_local std::vector<uint8_t> packed;
    thread_local std::vector<std::pair<size_t, size_t>> where;
    if (!RepackTouched(pixels, rowChanged, packed, where, problem)) {
        Reset();
        return false;
    }
    // What the write needs from here on is its own: this object and the
    // slot's pixels go back for the next frame.
    std::vector<uint8_t> head = std::move(head_);
    head_.clear();
    const UniqueFd held = std::move(input_);
    const int input = held.Get();
    held_ = false;
    const int64_t inputBytes = inputBytes_, inputModified = inputModified_;
    std::vector<uint8_t> table(8 * size_t(count));
    thread_local std::vector<WritePiece> pieces;
    pieces.clear();
    pieces.push_back(WritePiece{head.data(), chunks_.HeaderBytes()});
    pieces.push_back(WritePiece{table.data(), table.size()});
    uint64_t at = chunks_.HeaderBytes() + table.size();
    for (int k = 0; k < count; ++k) {
        for (int i = 0; i < 8; ++i)
            table[8 * size_t(k) + size_t(i)] = uint8_t(at >> (8 * i));
        const auto& repacked = where[size_t(k)];
        if (repacked.second != 0) {
            pieces.push_back(WritePiece{packed.data() + repacked.first, repacked.second});
            at += repacked.second;
            continue;
        }
        // Untouched chunks that follow each other in the input are copied as one.
        const size_t n = chunks_.StoredBytes(k);
        WritePiece& last = pieces.back();
        if (last.fd == input && last.offset + last.size == chunks_.Offset(k))
            last.size += n;
        else
            pieces.push_back(WritePiece{nullptr, n, input, chunks_.Offset(k)});
        at += n;
    }
    if (pixelsDone)
        pixelsDone();
    bool ok = WriteWholeFilePieces(path, pieces, problem);
    int64_t bytesNow = 0, modifiedNow = 0;
    if (ok && (!Identity(input, bytesNow, modifiedNow) || bytesNow != inputBytes || modifiedNow != inputModified)) {
        problem = kInputChanged;
        ok = false;
    }
    return ok;
}
