#include "batch/render/images/tiff/tiff_strips.h"

#include <algorithm>
#include <array>
#include <tuple>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <libdeflate.h>

#include "batch/common/frame_limits.h"
#include "batch/render/images/input_file.h"
#include "batch/render/posix/unique_fd.h"

namespace {

// clang-format off
enum Tag : uint16_t {
    kWidth = 256, kLength = 257, kBitsPerSample = 258, kCompression = 259, kPhotometric = 262, kFillOrder = 266,
    kStripOffsets = 273, kSamplesPerPixel = 277, kRowsPerStrip = 278, kStripByteCounts = 279, kPlanar = 284,
    kPredictor = 317, kTileWidth = 322, kTileLength = 323, kTileOffsets = 324, kTileByteCounts = 325,
    kSubIfds = 330, kExtraSamples = 338, kSampleFormat = 339,
};
// clang-format on

/// Bytes of one value of a TIFF field type; 0 for a type this reader does not know.
size_t TypeBytes(uint16_t type)
{
    switch (type) {
    case 1:
    case 2:
    case 6:
    case 7: return 1;
    case 3:
    case 8: return 2;
    case 4:
    case 9:
    case 11:
    case 13: return 4;
    case 5:
    case 10:
    case 12: return 8;
    default: return 0;
    }
}

struct Decompressor {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};
struct Compressor {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

}  // namespace

namespace {

/// A field's values, for the fields this reader reads.
struct Field {
    uint16_t type = 0;
    uint32_t count = 0;
    uint64_t at = 0;  ///< where its values are
    bool present = false;
};

/// The first image's tags as this reader takes them.
struct FirstImage {
    uint64_t at = 0, end = 0;  ///< its tags' place: [at, end)
    Field width, length, bits, offsets, counts, extraSamples, sampleFormat;
    uint64_t rowsPerStrip = 0xFFFFFFFFu;
    int samples = 1, photometric = -1, planar = 1, fillOrder = 1, compression = 1, predictor = 1;
};

/// The file's bytes in its byte order.
struct TiffBytes {
    const uint8_t* data;
    size_t size;
    bool bigEndian;
    uint16_t U16(uint64_t at) const
    {
        const uint8_t* p = data + at;
        return bigEndian ? uint16_t(p[0] << 8 | p[1]) : uint16_t(p[1] << 8 | p[0]);
    }
    uint32_t U32(uint64_t at) const
    {
        const uint8_t* p = data + at;
        return bigEndian ? uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]
                         : uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
    }
    /// Value i of a field of shorts or longs; 0 for another type.
    uint64_t Number(const Field& f, uint32_t i) const
    {
        return f.type == 3 ? U16(f.at + 2 * uint64_t(i)) : f.type == 4 ? U32(f.at + 4 * uint64_t(i)) : 0;
    }
};

/// Where the first image's tags are, from the file's header: a TIFF (not
/// BigTIFF) of one page. False with `why` set.
bool FindFirstImage(const TiffBytes& b, FirstImage& image, std::string& why)
{
    if (b.U16(2) != 42) {
        why = b.U16(2) == 43 ? "BigTIFF" : "not a TIFF file";
        return false;
    }
    image.at = b.U32(4);
    if (image.at < 8 || image.at + 2 > b.size) {
        why = "its first image lies outside the file";
        return false;
    }
    const uint32_t entries = b.U16(image.at);
    image.end = image.at + 2 + 12 * uint64_t(entries) + 4;
    if (entries == 0 || image.end > b.size) {
        why = "its first image's tags run past the end of the file";
        return false;
    }
    if (b.U32(image.end - 4) != 0) {
        why = "more than one page";
        return false;
    }
    return true;
}

/// The fields of the first image's tags that this reader reads. False with
/// `why` set for a tag that runs past the end of the file, or a tiled or
/// sub-image file.
bool ReadTags(const TiffBytes& b, FirstImage& image, std::string& why)
{
    const uint32_t entries = b.U16(image.at);
    for (uint32_t e = 0; e < entries; ++e) {
        const uint64_t at = image.at + 2 + 12 * uint64_t(e);
        const uint16_t tag = b.U16(at), type = b.U16(at + 2);
        const uint32_t count = b.U32(at + 4);
        const size_t bytes = TypeBytes(type);
        if (bytes == 0 || count == 0)
            continue;  // a field this reader has no use for
        const uint64_t total = uint64_t(bytes) * count;
        const uint64_t valuesAt = total <= 4 ? at + 8 : b.U32(at + 8);
        if (valuesAt + total > b.size) {
            why = "tag " + std::to_string(tag) + " runs past the end of the file";
            return false;
        }
        // The first value, for the fields of one value.
        const uint64_t first = type == 3   ? b.U16(valuesAt)
                               : type == 4 ? b.U32(valuesAt)
                               : type == 1 ? b.data[valuesAt]
                                           : 0;
        const Field field{type, count, valuesAt, true};
        switch (tag) {
        case kTileWidth:
        case kTileLength:
        case kTileOffsets:
        case kTileByteCounts: why = "tiled"; return false;
        case kSubIfds: why = "sub-images"; return false;
        case kCompression: image.compression = int(first); break;
        case kPhotometric: image.photometric = int(first); break;
        case kFillOrder: image.fillOrder = int(first); break;
        case kSamplesPerPixel: image.samples = int(first); break;
        case kRowsPerStrip: image.rowsPerStrip = first; break;
        case kPlanar: image.planar = int(first); break;
        case kPredictor: image.predictor = int(first); break;
        case kWidth: image.width = field; break;
        case kLength: image.length = field; break;
        case kBitsPerSample: image.bits = field; break;
        case kStripOffsets: image.offsets = field; break;
        case kStripByteCounts: image.counts = field; break;
        case kExtraSamples: image.extraSamples = field; break;
        case kSampleFormat: image.sampleFormat = field; break;
        default: break;
        }
    }
    return true;
}

/// False with `why` set when the first image's samples are not of the kind
/// this reader takes: interleaved unsigned RGBA of 8 or 16 bits,
/// uncompressed or deflated, with or without the horizontal predictor.
bool SamplesTaken(const TiffBytes& b, const FirstImage& image, int bits, std::string& why)
{
    if (image.samples != 4 || image.photometric != 2 || image.planar != 1 || image.fillOrder != 1 ||
        image.bits.count != 4 || (bits != 8 && bits != 16) || !image.extraSamples.present ||
        image.extraSamples.count != 1) {
        why = "not interleaved RGBA of 8 or 16 bits";
        return false;
    }
    for (uint32_t i = 1; i < 4; ++i)
        if (int(b.Number(image.bits, i)) != bits) {
            why = "channels of different depths";
            return false;
        }
    if (image.sampleFormat.present)
        for (uint32_t i = 0; i < image.sampleFormat.count; ++i)
            if (b.Number(image.sampleFormat, i) != 1) {
                why = "samples that are not unsigned integers";
                return false;
            }
    if (image.compression != 1 && image.compression != 8 && image.compression != 32946) {
        why = "compression " + std::to_string(image.compression);
        return false;
    }
    if (image.predictor != 1 && image.predictor != 2) {
        why = "predictor " + std::to_string(image.predictor);
        return false;
    }
    return true;
}

}  // namespace

uint16_t TiffStrips::U16(uint64_t at) const { return TiffBytes{data_, size_, bigEndian_}.U16(at); }

uint32_t TiffStrips::U32(uint64_t at) const { return TiffBytes{data_, size_, bigEndian_}.U32(at); }

bool TiffStrips::Parse(const uint8_t* data, size_t size, std::string& why)
{
    data_ = data;
    size_ = size;
    offsets_.clear();
    counts_.clear();
    if (size < 8 || !((data[0] == 'I' && data[1] == 'I') || (data[0] == 'M' && data[1] == 'M'))) {
        why = "not a TIFF file";
        return false;
    }
    bigEndian_ = data[0] == 'M';
    const TiffBytes b{data, size, bigEndian_};
    FirstImage image;
    compression_ = 1;
    predictor_ = 1;
    if (!FindFirstImage(b, image, why) || !ReadTags(b, image, why))
        return false;
    compression_ = image.compression;
    predictor_ = image.predictor;
    if (!image.width.present || !image.length.present || !image.bits.present || !image.offsets.present ||
        !image.counts.present) {
        why = "a first image without its size, samples or strips";
        return false;
    }
    width_ = int(std::min<uint64_t>(b.Number(image.width, 0), uint64_t(kMaxFrameSide) + 1));
    height_ = int(std::min<uint64_t>(b.Number(image.length, 0), uint64_t(kMaxFrameSide) + 1));
    bits_ = int(b.Number(image.bits, 0));
    if (width_ <= 0 || height_ <= 0 || width_ > int(kMaxFrameSide) || height_ > int(kMaxFrameSide)) {
        why = "a size this host does not take";
        return false;
    }
    if (!SamplesTaken(b, image, bits_, why))
        return false;
    rowsPerStrip_ = int(std::min<uint64_t>(std::max<uint64_t>(image.rowsPerStrip, 1), uint64_t(height_)));
    const uint32_t strips = uint32_t((height_ + rowsPerStrip_ - 1) / rowsPerStrip_);
    const Field& offsets = image.offsets;
    const Field& counts = image.counts;
    if ((offsets.type != 3 && offsets.type != 4) || (counts.type != 3 && counts.type != 4) || offsets.count != strips ||
        counts.count != strips) {
        why = "strip offsets or byte counts that are not one number a strip";
        return false;
    }
    offsetsAt_ = offsets.at;
    countsAt_ = counts.at;
    offsetsType_ = offsets.type;
    countsType_ = counts.type;
    // The regions the output changes in place must not lie in a strip.
    const uint64_t fixedLow = std::min({image.at, offsetsAt_, countsAt_});
    const uint64_t fixedHigh = std::max({image.end, offsetsAt_ + uint64_t(offsetsType_ == 3 ? 2 : 4) * strips,
                                         countsAt_ + uint64_t(countsType_ == 3 ? 2 : 4) * strips});
    for (uint32_t k = 0; k < strips; ++k) {
        const uint64_t offset = b.Number(offsets, k), count = b.Number(counts, k);
        const uint64_t unpacked = uint64_t(Rows(int(k))) * RowBytes();
        if (offset < 8 || count == 0 || offset + count > size_ || (compression_ == 1 && count < unpacked)) {
            why = "strip " + std::to_string(k) + " lies outside the file or is short";
            return false;
        }
        if (offset < fixedHigh && offset + count > fixedLow) {
            why = "strip " + std::to_string(k) + " overlaps the image's tags";
            return false;
        }
        offsets_.push_back(uint32_t(offset));
        counts_.push_back(uint32_t(count));
    }
    return true;
}

const char* TiffStrips::CompressionName() const { return compression_ == 1 ? "none" : "zip"; }

int TiffStrips::Rows(int k) const { return std::min(rowsPerStrip_, height_ - k * rowsPerStrip_); }

bool TiffStrips::Unpack(int k, std::vector<uint8_t>& out, std::string& why) const
{
    const size_t expected = size_t(Rows(k)) * RowBytes();
    const uint8_t* stored = data_ + offsets_[size_t(k)];
    const size_t n = counts_[size_t(k)];
    if (compression_ == 1) {
        out.assign(stored, stored + expected);
    } else {
        // A last strip may hold the rows of a whole one: what is past the image is not used.
        out.resize(size_t(rowsPerStrip_) * RowBytes());
        thread_local std::unique_ptr<libdeflate_decompressor, Decompressor> inflater(libdeflate_alloc_decompressor());
        size_t produced = 0;
        const libdeflate_result r =
            inflater ? libdeflate_zlib_decompress(inflater.get(), stored, n, out.data(), out.size(), &produced)
                     : LIBDEFLATE_BAD_DATA;
        if (r != LIBDEFLATE_SUCCESS || produced < expected) {
            why = "strip " + std::to_string(k) +
                  (r == LIBDEFLATE_SUCCESS ? " ends short of its rows" : " holds damaged deflate data");
            return false;
        }
        out.resize(expected);
    }
    const size_t perRow = size_t(width_) * 4;
    if (bits_ == 16) {
        uint16_t* s = reinterpret_cast<uint16_t*>(out.data());
        const size_t count = expected / 2;
        const bool swap = bigEndian_ != (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__);
        if (swap)
            for (size_t i = 0; i < count; ++i)
                s[i] = uint16_t(s[i] << 8 | s[i] >> 8);
        if (predictor_ == 2)
            for (size_t row = 0; row < count; row += perRow)
                for (size_t i = 4; i < perRow; ++i)
                    s[row + i] = uint16_t(s[row + i] + s[row + i - 4]);
    } else if (predictor_ == 2) {
        for (size_t row = 0; row < expected; row += perRow)
            for (size_t i = 4; i < perRow; ++i)
                out[row + i] = uint8_t(out[row + i] + out[row + i - 4]);
    }
    return true;
}

void TiffStrips::Pack(int k, const uint8_t* samples, std::vector<uint8_t>& out) const
{
    const size_t n = size_t(Rows(k)) * RowBytes();
    const size_t perRow = size_t(width_) * 4;
    thread_local std::vector<uint8_t> stored;
    stored.assign(samples, samples + n);
    if (bits_ == 16) {
        uint16_t* s = reinterpret_cast<uint16_t*>(stored.data());
        const size_t count = n / 2;
        if (predictor_ == 2)
            for (size_t row = 0; row < count; row += perRow)
                for (size_t i = perRow; i-- > 4;)
                    s[row + i] = uint16_t(s[row + i] - s[row + i - 4]);
        if (bigEndian_ != (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__))
            for (size_t i = 0; i < count; ++i)
                s[i] = uint16_t(s[i] << 8 | s[i] >> 8);
    } else if (predictor_ == 2) {
        for (size_t row = 0; row < n; row += perRow)
            for (size_t i = perRow; i-- > 4;)
                stored[row + i] = uint8_t(stored[row + i] - stored[row + i - 4]);
    }
    if (compression_ == 1) {
        out = stored;
        return;
    }
    thread_local std::unique_ptr<libdeflate_compressor, Compressor> deflater(libdeflate_alloc_compressor(6));
    out.resize(deflater ? libdeflate_zlib_compress_bound(deflater.get(), n) : 0);
    out.resize(deflater ? libdeflate_zlib_compress(deflater.get(), stored.data(), n, out.data(), out.size()) : 0);
}

bool TiffStrips::Output(const std::vector<std::vector<uint8_t>>& packed, std::vector<uint8_t>& patched,
                        std::vector<WritePiece>& pieces) const
{
    // The changes, each some bytes at a place in the file, and the strips
    // that no longer fit where they were, after its end (at even places).
    struct Change {
        uint64_t at;
        size_t from;  ///< in `patched`, or in a strip of `packed` when `strip` >= 0
        size_t n;
        int strip;
    };
    std::vector<Change> changes;
    patched.clear();
    patched.reserve(16 * packed.size());
    uint64_t end = size_ + (size_ & 1);
    std::vector<std::pair<int, uint64_t>> appended;
    bool fits = true;
    // A number of a strip's into its field, short (3) or long (4).
    auto put = [&](uint64_t fieldAt, int type, size_t k, uint64_t v) {
        const int bytes = type == 3 ? 2 : 4;
        fits = fits && v <= (type == 3 ? 0xFFFFu : 0xFFFFFFFFu);
        const size_t from = patched.size();
        for (int i = 0; i < bytes; ++i)
            patched.push_back(uint8_t(bigEndian_ ? v >> (8 * (bytes - 1 - i)) : v >> (8 * i)));
        changes.push_back(Change{fieldAt + uint64_t(bytes) * k, from, size_t(bytes), -1});
    };
    for (size_t k = 0; k < packed.size(); ++k) {
        if (packed[k].empty())
            continue;
        uint64_t at = offsets_[k];
        if (packed[k].size() > counts_[k]) {
            at = end;
            end += packed[k].size() + (packed[k].size() & 1);
            appended.emplace_back(int(k), at);
            put(offsetsAt_, offsetsType_, k, at);
        } else {
            changes.push_back(Change{at, 0, packed[k].size(), int(k)});
        }
        put(countsAt_, countsType_, k, packed[k].size());
    }
    if (!fits)
        return false;
    std::sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) { return a.at < b.at; });
    pieces.clear();
    uint64_t at = 0;
    for (const Change& c : changes) {
        pieces.push_back(WritePiece{data_ + at, size_t(c.at - at)});
        pieces.push_back(WritePiece{c.strip >= 0 ? packed[size_t(c.strip)].data() : patched.data() + c.from, c.n});
        at = c.at + c.n;
    }
    pieces.push_back(WritePiece{data_ + at, size_t(size_ - at)});
    static const uint8_t kPad = 0;
    if (size_ & 1)
        pieces.push_back(WritePiece{&kPad, 1});
    for (const auto& [k, place] : appended) {
        pieces.push_back(WritePiece{packed[size_t(k)].data(), packed[size_t(k)].size()});
        if (packed[size_t(k)].size() & 1)
            pieces.push_back(WritePiece{&kPad, 1});
        (void)place;
    }
    return true;
}

namespace {

/// A first directory as read: the file's byte order, where the directory is,
/// the place of the header's pointer to it, and its tags.
struct Directory {
    bool bigEndian = false;
    uint64_t at = 0;
    uint32_t next = 0;  ///< the next directory's place (0: none)
    std::vector<TiffTag> tags;
    std::vector<std::array<uint8_t, 12>> entries;  ///< each tag's entry as stored
};

bool ReadAtExactly(const InputFile& file, void* to, size_t n, uint64_t at)
{
    return at + n <= file.Size() && file.ReadAt(to, n, at) == ssize_t(n);
}

/// The first directory of `file`. False with `why` set.
bool ReadDirectory(const InputFile& file, Directory& dir, std::string& why)
{
    uint8_t head[8];
    if (!ReadAtExactly(file, head, 8, 0) ||
        !((head[0] == 'I' && head[1] == 'I') || (head[0] == 'M' && head[1] == 'M'))) {
        why = "not a TIFF file";
        return false;
    }
    dir.bigEndian = head[0] == 'M';
    const TiffBytes h{head, 8, dir.bigEndian};
    if (h.U16(2) != 42) {
        why = h.U16(2) == 43 ? "BigTIFF" : "not a TIFF file";
        return false;
    }
    dir.at = h.U32(4);
    uint8_t countBytes[2];
    if (dir.at < 8 || !ReadAtExactly(file, countBytes, 2, dir.at)) {
        why = "its first image lies outside the file";
        return false;
    }
    const uint32_t entries = TiffBytes{countBytes, 2, dir.bigEndian}.U16(0);
    std::vector<uint8_t> table(12 * size_t(entries) + 4);
    if (!ReadAtExactly(file, table.data(), table.size(), dir.at + 2)) {
        why = "its first image's tags run past the end of the file";
        return false;
    }
    const TiffBytes t{table.data(), table.size(), dir.bigEndian};
    dir.next = t.U32(12 * uint64_t(entries));
    dir.tags.clear();
    dir.entries.clear();
    for (uint32_t e = 0; e < entries; ++e) {
        const uint64_t at = 12 * uint64_t(e);
        TiffTag tag;
        tag.tag = t.U16(at);
        tag.type = t.U16(at + 2);
        tag.count = t.U32(at + 4);
        const uint64_t total = uint64_t(TypeBytes(tag.type)) * tag.count;
        if (TypeBytes(tag.type) != 0) {
            if (total <= 4) {
                tag.bytes.assign(table.data() + at + 8, table.data() + at + 8 + total);
            } else {
                tag.bytes.resize(size_t(std::min<uint64_t>(total, file.Size())));
                if (total > file.Size() || !ReadAtExactly(file, tag.bytes.data(), size_t(total), t.U32(at + 8))) {
                    why = "tag " + std::to_string(tag.tag) + " runs past the end of the file";
                    return false;
                }
            }
        }
        std::array<uint8_t, 12> raw;
        std::memcpy(raw.data(), table.data() + at, 12);
        dir.entries.push_back(raw);
        dir.tags.push_back(std::move(tag));
    }
    return true;
}

/// Pointers to other directories that OpenImageIO carries itself (Exif's, GPS's, Interop's).
bool CarriedByOiio(uint16_t tag) { return tag == 34665 || tag == 34853 || tag == 40965; }

/// A tag the output may take from its input.
bool Carriable(const TiffTag& t)
{
    return !TiffTagOfLayout(t.tag) && !CarriedByOiio(t.tag) && t.type != 13 && TypeBytes(t.type) != 0;
}

/// `bytes` (values of `type`) in the other byte order.
void SwapValues(uint16_t type, std::vector<uint8_t>& bytes)
{
    // Rationals are two longs.
    const size_t unit = type == 5 || type == 10 ? 4 : TypeBytes(type);
    if (unit < 2)
        return;
    for (size_t i = 0; i + unit <= bytes.size(); i += unit)
        std::reverse(bytes.begin() + ptrdiff_t(i), bytes.begin() + ptrdiff_t(i + unit));
}

void Put16(uint8_t* p, uint32_t v, bool big)
{
    p[big ? 0 : 1] = uint8_t(v >> 8);
    p[big ? 1 : 0] = uint8_t(v);
}

void Put32(uint8_t* p, uint32_t v, bool big)
{
    for (int i = 0; i < 4; ++i)
        p[big ? 3 - i : i] = uint8_t(v >> (8 * i));
}

}  // namespace

bool ReadTiffTags(const InputFile& file, bool& bigEndian, std::vector<TiffTag>& tags, std::string& why)
{
    Directory dir;
    if (!ReadDirectory(file, dir, why))
        return false;
    bigEndian = dir.bigEndian;
    tags = std::move(dir.tags);
    return true;
}

bool TiffTagOfLayout(uint16_t tag)
{
    switch (tag) {
    case kWidth:
    case kLength:
    case kBitsPerSample:
    case kCompression:
    case kPhotometric:
    case kFillOrder:
    case kStripOffsets:
    case kSamplesPerPixel:
    case kRowsPerStrip:
    case kStripByteCounts:
    case kPlanar:
    case kPredictor:
    case kTileWidth:
    case kTileLength:
    case kTileOffsets:
    case kTileByteCounts:
    case kSubIfds:
    case kExtraSamples:
    case kSampleFormat:
    case 288:  // FreeOffsets
    case 289:  // FreeByteCounts
    case 513:  // JPEGInterchangeFormat
    case 514:  // JPEGInterchangeFormatLength
        return true;
    default: return false;
    }
}

std::vector<uint16_t> TiffTagsNotCarried(const std::vector<TiffTag>& tags)
{
    std::vector<uint16_t> out;
    for (const TiffTag& t : tags)
        if (t.tag == kSubIfds || (!TiffTagOfLayout(t.tag) && !CarriedByOiio(t.tag) && !Carriable(t)))
            out.push_back(t.tag);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

bool CarryTiffTags(const std::string& path, bool bigEndian, const std::vector<TiffTag>& tags, bool& skipped,
                   std::string& problem)
{
    skipped = false;
    InputFile written;
    std::string why;
    Directory dir;
    if (!written.Open(path, why) || !ReadDirectory(written, dir, why)) {
        if (why == "BigTIFF") {
            skipped = true;
            return true;
        }
        problem = "cannot write (the written file does not read back: " + why + ")";
        return false;
    }
    // The entries of the new directory: the written file's as they are (their
    // values stay where they are) and the input's it lacks, with their values.
    struct Entry {
        uint16_t tag;
        std::array<uint8_t, 12> raw;
        const TiffTag* carried;  ///< null: the written file's own
    };
    std::vector<Entry> entries;
    for (size_t i = 0; i < dir.tags.size(); ++i)
        entries.push_back(Entry{dir.tags[i].tag, dir.entries[i], nullptr});
    const size_t own = entries.size();
    for (const TiffTag& t : tags) {
        if (!Carriable(t))
            continue;
        bool present = false;
        for (size_t i = 0; i < own && !present; ++i)
            present = entries[i].tag == t.tag;
        for (size_t i = own; i < entries.size() && !present; ++i)
            present = entries[i].tag == t.tag;
        if (!present)
            entries.push_back(Entry{t.tag, {}, &t});
    }
    if (entries.size() == own)
        return true;
    if (entries.size() > 0xFFFF) {
        problem = "cannot write (more than 65535 tags)";
        return false;
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    const bool big = dir.bigEndian;
    const uint64_t start = written.Size() + (written.Size() & 1);
    const uint64_t tableBytes = 2 + 12 * uint64_t(entries.size()) + 4;
    std::vector<uint8_t> out(size_t(written.Size() & 1), 0);
    out.resize(out.size() + size_t(tableBytes), 0);
    uint8_t* table = out.data() + (written.Size() & 1);
    Put16(table, uint32_t(entries.size()), big);
    uint64_t valuesAt = start + tableBytes + (tableBytes & 1);
    std::vector<uint8_t> values;
    for (size_t i = 0; i < entries.size(); ++i) {
        uint8_t* e = out.data() + (written.Size() & 1) + 2 + 12 * i;
        const Entry& entry = entries[i];
        if (!entry.carried) {
            std::memcpy(e, entry.raw.data(), 12);
            continue;
        }
        const TiffTag& t = *entry.carried;
        std::vector<uint8_t> bytes = t.bytes;
        if (bigEndian != big)
            SwapValues(t.type, bytes);
        Put16(e, t.tag, big);
        Put16(e + 2, t.type, big);
        Put32(e + 4, t.count, big);
        if (bytes.size() <= 4) {
            std::memcpy(e + 8, bytes.data(), bytes.size());
        } else {
            const uint64_t at = valuesAt + values.size();
            if (at + bytes.size() > 0xFFFFFFFFu) {
                problem = "cannot write (its tags would lie past 4 GiB)";
                return false;
            }
            Put32(e + 8, uint32_t(at), big);
            values.insert(values.end(), bytes.begin(), bytes.end());
            if (values.size() & 1)
                values.push_back(0);
        }
    }
    Put32(out.data() + (written.Size() & 1) + 2 + 12 * entries.size(), dir.next, big);
    if (tableBytes & 1)
        out.push_back(0);
    out.insert(out.end(), values.begin(), values.end());
    if (start > 0xFFFFFFFFu) {
        problem = "cannot write (its tags would lie past 4 GiB)";
        return false;
    }
    uint8_t pointer[4];
    Put32(pointer, uint32_t(start), big);
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        problem = "cannot write (" + ErrorText(errno) + ")";
        return false;
    }
    UniqueFd held(fd);
    // The new directory first, then the pointer to it: a file cut short
    // between the two still reads as it was written.
    for (const auto& [data, n, at] :
         {std::tuple<const uint8_t*, size_t, uint64_t>{out.data(), out.size(), written.Size()},
          std::tuple<const uint8_t*, size_t, uint64_t>{pointer, 4, 4}}) {
        size_t done = 0;
        while (done < n) {
            const ssize_t w = pwrite(fd, data + done, n - done, off_t(at + done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                problem = "cannot write (" + ErrorText(w < 0 ? errno : ENOSPC) + ")";
                return false;
            }
            done += size_t(w);
        }
    }
    return true;
}
