#include "batch/render/images/openexr/exr_chunks.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <libdeflate.h>

#include "batch/common/frame_limits.h"

namespace {

constexpr uint32_t kTiled = 0x200, kLongNames = 0x400, kNonImage = 0x800, kMultipart = 0x1000;
enum Compression { kNone = 0, kRle = 1, kZips = 2, kZip = 3 };

uint32_t Le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint64_t Le64(const uint8_t* p) { return uint64_t(Le32(p)) | uint64_t(Le32(p + 4)) << 32; }

void PutLe32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(uint8_t(v >> (8 * i)));
}

/// A zero-terminated string of at most `most` characters at data[at, size);
/// false when there is none.
bool TakeName(const uint8_t* data, size_t size, size_t& at, size_t most, std::string& name)
{
    const size_t end = std::min(size, at + most + 1);
    const void* nul = std::memchr(data + at, 0, end > at ? end - at : 0);
    if (!nul)
        return false;
    const size_t n = size_t(static_cast<const uint8_t*>(nul) - (data + at));
    name.assign(reinterpret_cast<const char*>(data + at), n);
    at += n + 1;
    return true;
}

/// OpenEXR's preparation for RLE and ZIP: the bytes split into the even ones
/// then the odd ones, then each the difference from the one before (+128).
void Predict(const uint8_t* in, size_t n, uint8_t* out)
{
    uint8_t* t1 = out;
    uint8_t* t2 = out + (n + 1) / 2;
    for (size_t i = 0; i < n; i += 2) {
        *t1++ = in[i];
        if (i + 1 < n)
            *t2++ = in[i + 1];
    }
    uint8_t previous = out[0];
    for (size_t i = 1; i < n; ++i) {
        const uint8_t v = out[i];
        out[i] = uint8_t(int(v) - int(previous) + 128);
        previous = v;
    }
}

/// Undoes Predict.
void Unpredict(uint8_t* in, size_t n, uint8_t* out)
{
    for (size_t i = 1; i < n; ++i)
        in[i] = uint8_t(int(in[i - 1]) + int(in[i]) - 128);
    const uint8_t* t1 = in;
    const uint8_t* t2 = in + (n + 1) / 2;
    for (size_t i = 0; i < n; i += 2) {
        out[i] = *t1++;
        if (i + 1 < n)
            out[i + 1] = *t2++;
    }
}

/// OpenEXR's RLE: a count byte c then, for c >= 0, one byte repeated c + 1
/// times; for c < 0, -c bytes as they are.
void RunLengthPack(const uint8_t* in, size_t n, std::vector<uint8_t>& out)
{
    size_t i = 0;
    while (i < n) {
        size_t run = 1;
        while (i + run < n && in[i + run] == in[i] && run < 128)
            ++run;
        if (run >= 3) {
            out.push_back(uint8_t(run - 1));
            out.push_back(in[i]);
            i += run;
            continue;
        }
        // Literals up to the next run of three, at most 127.
        size_t end = i;
        while (end < n && end - i < 127 && !(end + 2 < n && in[end] == in[end + 1] && in[end] == in[end + 2]))
            ++end;
        out.push_back(uint8_t(-int(end - i)));
        out.insert(out.end(), in + i, in + end);
        i = end;
    }
}

bool RunLengthUnpack(const uint8_t* in, size_t n, uint8_t* out, size_t expected)
{
    size_t at = 0, produced = 0;
    while (at < n) {
        const int8_t c = int8_t(in[at++]);
        if (c < 0) {
            const size_t count = size_t(-int(c));
            if (at + count > n || produced + count > expected)
                return false;
            std::memcpy(out + produced, in + at, count);
            at += count;
            produced += count;
        } else {
            const size_t count = size_t(c) + 1;
            if (at >= n || produced + count > expected)
                return false;
            std::memset(out + produced, in[at++], count);
            produced += count;
        }
    }
    return produced == expected;
}

struct Decompressor {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};
struct Compressor {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

}  // namespace

bool ExrChunks::ParseHeader(const uint8_t* data, size_t size, std::string& why)
{
    data_ = data;
    size_ = size;
    channels_.clear();
    offsets_.clear();
    if (size < 8 || Le32(data) != 20000630u) {
        why = "not an OpenEXR file";
        return false;
    }
    const uint32_t version = Le32(data + 4);
    if ((version & 0xFF) != 2 || (version & ~uint32_t(0xFF | kTiled | kLongNames | kNonImage | kMultipart)) != 0) {
        why = "version field " + std::to_string(version);
        return false;
    }
    if (version & (kTiled | kNonImage | kMultipart)) {
        why = version & kMultipart ? "several parts" : version & kNonImage ? "deep data" : "tiled";
        return false;
    }
    const size_t nameMost = version & kLongNames ? 255 : 31;
    bool haveChannels = false, haveCompression = false, haveWindow = false;
    int lineOrder = 0;
    int32_t box[4] = {0, 0, -1, -1};
    int32_t display[4] = {0, 0, -1, -1};
    size_t at = 8;
    for (;;) {
        if (at >= size) {
            why = "the header runs past the end of the file";
            return false;
        }
        if (data[at] == 0) {
            ++at;
            break;
        }
        std::string name, type;
        if (!TakeName(data, size, at, nameMost, name) || !TakeName(data, size, at, nameMost, type) || at + 4 > size) {
            why = "a malformed attribute in the header";
            return false;
        }
        const uint32_t n = Le32(data + at);
        at += 4;
        if (n > size - at) {
            why = "attribute " + name + " runs past the end of the file";
            return false;
        }
        const uint8_t* v = data + at;
        if (name == "channels" && type == "chlist") {
            size_t c = 0;
            for (;;) {
                std::string channel;
                if (c >= n || !TakeName(v, n, c, nameMost, channel)) {
                    why = "a malformed channel list";
                    return false;
                }
                if (channel.empty())
                    break;
                if (c + 16 > n) {
                    why = "a malformed channel list";
                    return false;
                }
                const uint32_t pixelType = Le32(v + c);
                const int32_t xs = int32_t(Le32(v + c + 8)), ys = int32_t(Le32(v + c + 12));
                c += 16;
                if (pixelType > 2 || xs != 1 || ys != 1) {
                    why = "channel " + channel + " is subsampled or of an unknown type";
                    return false;
                }
                channels_.push_back(ExrChannel{channel, int(pixelType), pixelType == 1 ? 2u : 4u});
            }
            haveChannels = true;
        } else if (name == "compression" && type == "compression" && n == 1) {
            compression_ = v[0];
            haveCompression = true;
        } else if (name == "dataWindow" && type == "box2i" && n == 16) {
            for (int i = 0; i < 4; ++i)
                box[i] = int32_t(Le32(v + 4 * i));
            haveWindow = true;
        } else if (name == "displayWindow" && type == "box2i" && n == 16) {
            for (int i = 0; i < 4; ++i)
                display[i] = int32_t(Le32(v + 4 * i));
        } else if (name == "lineOrder" && type == "lineOrder" && n == 1) {
            lineOrder = v[0];
        } else if (name == "type" && std::string(reinterpret_cast<const char*>(v), n).rfind("scanlineimage", 0) != 0) {
            why = "part type " +
                  std::string(reinterpret_cast<const char*>(v), strnlen(reinterpret_cast<const char*>(v), n));
            return false;
        }
        at += n;
    }
    headerBytes_ = at;
    if (!haveChannels || !haveCompression || !haveWindow || channels_.empty()) {
        why = "a header without its channels, compression or data window";
        return false;
    }
    static const char* const kNames[] = {"none", "rle", "zips", "zip", "piz", "pxr24", "b44", "b44a", "dwaa", "dwab"};
    if (compression_ > kZip) {
        why = std::string("compression ") + (compression_ < 10 ? kNames[compression_] : "unknown");
        return false;
    }
    if (lineOrder == 1) {
        why = "scan lines in decreasing order";
        return false;
    }
    const int64_t w = int64_t(box[2]) - box[0] + 1, h = int64_t(box[3]) - box[1] + 1;
    if (w <= 0 || h <= 0 || w > int64_t(kMaxFrameSide) || h > int64_t(kMaxFrameSide)) {
        why = "a data window of " + std::to_string(w) + " x " + std::to_string(h) + " pixels";
        return false;
    }
    width_ = int(w);
    height_ = int(h);
    minY_ = box[1];
    displayIsData_ = std::equal(box, box + 4, display);
    linesPerChunk_ = compression_ == kZip ? 16 : 1;
    lineBytes_ = 0;
    for (const ExrChannel& c : channels_)
        lineBytes_ += size_t(width_) * c.bytes;
    return true;
}

bool ExrChunks::ParseHead(const uint8_t* data, size_t available, uint64_t fileBytes, std::string& why)
{
    if (!ParseHeader(data, available, why))
        return false;
    const size_t chunks = (size_t(height_) + size_t(linesPerChunk_) - 1) / size_t(linesPerChunk_);
    if (chunks > (available - headerBytes_) / 8) {
        why = available == fileBytes ? "the offset table runs past the end of the file"
                                     : "the offset table runs past the bytes read";
        return false;
    }
    const uint64_t firstChunk = headerBytes_ + 8 * chunks;
    for (size_t k = 0; k < chunks; ++k) {
        const uint64_t offset = Le64(data + headerBytes_ + 8 * k);
        if (offset < firstChunk || fileBytes < 8 || offset > fileBytes - 8) {
            why = "chunk " + std::to_string(k) + " lies outside the file";
            offsets_.clear();
            return false;
        }
        offsets_.push_back(offset);
    }
    sizes_.assign(offsets_.size(), 0);
    return true;
}

bool ExrChunks::Parse(const uint8_t* data, size_t size, std::string& why)
{
    if (!ParseHead(data, size, size, why))
        return false;
    for (size_t k = 0; k < offsets_.size(); ++k)
        if (!CheckChunk(int(k), data + offsets_[k], size, why))
            return false;
    return true;
}

bool ExrChunks::CheckChunk(int k, const uint8_t* prefix, uint64_t fileBytes, std::string& why)
{
    const uint64_t offset = offsets_[size_t(k)];
    const std::string which = "chunk " + std::to_string(k);
    const int32_t y = int32_t(Le32(prefix));
    const uint32_t n = Le32(prefix + 4);
    const uint64_t unpacked = uint64_t(Rows(k)) * lineBytes_;
    if (int64_t(y) != int64_t(minY_) + int64_t(k) * linesPerChunk_) {
        why =
            which + " holds line " + std::to_string(y) + ", not " + std::to_string(minY_ + int64_t(k) * linesPerChunk_);
        offsets_.clear();
        return false;
    }
    if (n == 0 || n > fileBytes - offset - 8 || n > unpacked || (compression_ == kNone && n != unpacked)) {
        why = which + " has " + std::to_string(n) + " bytes of data for " + std::to_string(unpacked) + " unpacked" +
              (n > fileBytes - offset - 8 ? ", past the end of the file" : "");
        offsets_.clear();
        return false;
    }
    sizes_[size_t(k)] = n;
    return true;
}

const char* ExrChunks::CompressionName() const
{
    static const char* const kNames[] = {"none", "rle", "zips", "zip"};
    return kNames[compression_];
}

int ExrChunks::Rows(int k) const { return std::min(linesPerChunk_, height_ - k * linesPerChunk_); }

const uint8_t* ExrChunks::Stored(int k, size_t& n) const
{
    n = StoredBytes(k);
    return data_ + offsets_[size_t(k)];
}

bool ExrChunks::Unpack(int k, std::vector<uint8_t>& out, std::string& why) const
{
    size_t stored = 0;
    return Unpack(k, Stored(k, stored) + 8, out, why);
}

bool ExrChunks::Unpack(int k, const uint8_t* packed, std::vector<uint8_t>& out, std::string& why) const
{
    const size_t n = size_t(sizes_[size_t(k)]);
    const size_t expected = size_t(Rows(k)) * lineBytes_;
    out.resize(expected);
    if (n == expected) {
        std::memcpy(out.data(), packed, n);
        return true;
    }
    thread_local std::vector<uint8_t> predicted;
    predicted.resize(expected);
    bool ok = false;
    if (compression_ == kRle) {
        ok = RunLengthUnpack(packed, n, predicted.data(), expected);
    } else {
        thread_local std::unique_ptr<libdeflate_decompressor, Decompressor> inflater(libdeflate_alloc_decompressor());
        size_t produced = 0;
        ok = inflater &&
             libdeflate_zlib_decompress(inflater.get(), packed, n, predicted.data(), expected, &produced) ==
                 LIBDEFLATE_SUCCESS &&
             produced == expected;
    }
    if (!ok) {
        why = "chunk " + std::to_string(k) + " does not unpack to its " + std::to_string(expected) + " bytes";
        return false;
    }
    Unpredict(predicted.data(), expected, out.data());
    return true;
}

void ExrChunks::Pack(int k, const uint8_t* samples, std::vector<uint8_t>& out) const
{
    const size_t n = size_t(Rows(k)) * lineBytes_;
    PutLe32(out, uint32_t(minY_ + k * linesPerChunk_));
    if (compression_ != kNone) {
        thread_local std::vector<uint8_t> predicted, packed;
        predicted.resize(n);
        Predict(samples, n, predicted.data());
        packed.clear();
        if (compression_ == kRle) {
            RunLengthPack(predicted.data(), n, packed);
        } else {
            thread_local std::unique_ptr<libdeflate_compressor, Compressor> deflater(libdeflate_alloc_compressor(6));
            packed.resize(deflater ? libdeflate_zlib_compress_bound(deflater.get(), n) : 0);
            packed.resize(
                deflater ? libdeflate_zlib_compress(deflater.get(), predicted.data(), n, packed.data(), packed.size())
                         : 0);
        }
        // A chunk that does not shrink is stored as it is, as OpenEXR does.
        if (!packed.empty() && packed.size() < n) {
            PutLe32(out, uint32_t(packed.size()));
            out.insert(out.end(), packed.begin(), packed.end());
            return;
        }
    }
    PutLe32(out, uint32_t(n));
    out.insert(out.end(), samples, samples + n);
}
