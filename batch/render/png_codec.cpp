// PNG for the native batch host: libspng decodes, after a walk over the
// chunks that checks every CRC; the encoder is the host's own (adaptive row
// filters as in libpng's default heuristic) over libdeflate.
#include <cstdlib>
#include <cstring>
#include <memory>

#include <libdeflate.h>
#include <spng.h>

#include "batch/render/image_io.h"

namespace {

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

uint32_t BigEndian32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

void PutBigEndian32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

inline int Paeth(int a, int b, int c)
{
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return pa <= pb && pa <= pc ? a : (pb <= pc ? b : c);
}

/// What the chunk walk finds.
struct ChunkWalk {
    uint32_t width = 0, height = 0;
    int bitDepth = 0, colorType = 0, interlace = 0;
    uint32_t paletteEntries = 0;
    bool transparency = false;       ///< has a tRNS chunk
    std::vector<uint8_t> imageData;  ///< the IDAT chunks' data, joined
};

/// Walks the chunks from the signature to IEND. False with `problem` for a
/// chunk that runs past the end of the data, a bad CRC, a bad header, or no IEND.
bool CheckChunks(const uint8_t* data, size_t size, ChunkWalk& walk, std::string& problem)
{
    if (size < 8 || std::memcmp(data, kSignature, 8) != 0) {
        problem = "damaged PNG (no signature)";
        return false;
    }
    size_t at = 8;
    bool header = false;
    while (at + 12 <= size) {
        const uint32_t length = BigEndian32(data + at);
        if (length > 0x7FFFFFFFu || length > size - at - 12) {
            problem = "damaged PNG (truncated)";
            return false;
        }
        const uint8_t* type = data + at + 4;
        const uint8_t* body = type + 4;
        const uint32_t crc = libdeflate_crc32(0, type, 4 + size_t(length));
        if (crc != BigEndian32(body + length)) {
            problem = "damaged PNG (bad CRC in chunk " + std::string(reinterpret_cast<const char*>(type), 4) +
                      " at byte " + std::to_string(at) + ")";
            return false;
        }
        if (!header) {
            if (std::memcmp(type, "IHDR", 4) != 0 || length != 13) {
                problem = "damaged PNG (no header)";
                return false;
            }
            header = true;
            walk.width = BigEndian32(body);
            walk.height = BigEndian32(body + 4);
            walk.bitDepth = body[8];
            walk.colorType = body[9];
            walk.interlace = body[12];
            // Methods other than 0 are not PNG's: no decoder can know their meaning.
            if (body[10] != 0 || body[11] != 0) {
                problem = "damaged PNG (unknown " + std::string(body[10] != 0 ? "compression" : "filter") +
                          " method " + std::to_string(body[10] != 0 ? body[10] : body[11]) + ")";
                return false;
            }
        } else if (std::memcmp(type, "PLTE", 4) == 0) {
            walk.paletteEntries = length / 3;
        } else if (std::memcmp(type, "tRNS", 4) == 0) {
            walk.transparency = true;
        } else if (std::memcmp(type, "IDAT", 4) == 0) {
            walk.imageData.insert(walk.imageData.end(), body, body + length);
        } else if (std::memcmp(type, "IEND", 4) == 0) {
            return true;
        } else if ((type[0] & 0x20) == 0) {
            // A critical chunk (upper-case first letter) that is not known
            // changes what the image is: it cannot be skipped.
            problem = "damaged PNG (unknown critical chunk " + std::string(reinterpret_cast<const char*>(type), 4) +
                      " at byte " + std::to_string(at) + ")";
            return false;
        }
        at += 12 + size_t(length);
    }
    problem = "damaged PNG (truncated)";
    return false;
}

/// Bytes of the filtered image data the header calls for (each pass of an
/// interlaced image, a filter byte a row); 0 for a header spng will refuse.
uint64_t ImageDataBytes(const ChunkWalk& w)
{
    int channels = 0;
    switch (w.colorType) {
    case 0: channels = 1; break;
    case 2: channels = 3; break;
    case 3: channels = 1; break;
    case 4: channels = 2; break;
    case 6: channels = 4; break;
    default: return 0;
    }
    const uint64_t bitsPerPixel = uint64_t(channels) * uint64_t(w.bitDepth);
    auto passBytes = [bitsPerPixel](uint64_t width, uint64_t height) -> uint64_t {
        if (width == 0 || height == 0)
            return 0;
        return height * (1 + (width * bitsPerPixel + 7) / 8);
    };
    if (w.interlace == 0)
        return passBytes(w.width, w.height);
    static const int x0[7] = {0, 4, 0, 2, 0, 1, 0}, dx[7] = {8, 8, 4, 4, 2, 2, 1};
    static const int y0[7] = {0, 0, 4, 0, 2, 0, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
    uint64_t total = 0;
    for (int p = 0; p < 7; ++p)
        total += passBytes((uint64_t(w.width) + dx[p] - 1 - x0[p]) / dx[p], (uint64_t(w.height) + dy[p] - 1 - y0[p]) / dy[p]);
    return total;
}

struct DecompressorFree {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

/// Inflates the image data into a buffer of exactly the size the header calls
/// for: a bad stream or Adler-32, data beyond that size, data ending short of
/// it and bytes after the stream's end are all damage.
bool CheckImageData(const ChunkWalk& walk, std::vector<uint8_t>& raw, std::string& problem)
{
    const uint64_t expected = ImageDataBytes(walk);
    if (expected == 0)
        return true;  // a header that the decoder refuses with its own reason
    thread_local std::unique_ptr<libdeflate_decompressor, DecompressorFree> inflater(libdeflate_alloc_decompressor());
    if (!inflater) {
        problem = "out of memory while reading the frame";
        return false;
    }
    raw.resize(size_t(expected) + 1);
    size_t used = 0, produced = 0;
    const libdeflate_result r = libdeflate_zlib_decompress_ex(inflater.get(), walk.imageData.data(),
                                                              walk.imageData.size(), raw.data(), size_t(expected),
                                                              &used, &produced);
    if (r == LIBDEFLATE_INSUFFICIENT_SPACE) {
        problem = "damaged PNG (image data beyond what its header calls for)";
        return false;
    }
    if (r != LIBDEFLATE_SUCCESS) {
        problem = "damaged PNG (bad compressed image data or Adler-32)";
        return false;
    }
    if (produced != expected) {
        problem = "damaged PNG (image data ends early)";
        return false;
    }
    if (used != walk.imageData.size()) {
        problem = "damaged PNG (data after the end of the compressed image data)";
        return false;
    }
    raw.resize(size_t(expected));
    return true;
}

/// Decodes the rows of the common kind of PNG itself, from the image data
/// CheckImageData inflated: not interlaced, no palette, no tRNS, 8 or 16 bits.
/// False (nothing written) for any other kind; sets `problem` only for damage.
bool DecodeCommonRows(const ChunkWalk& w, std::vector<uint8_t>& raw, Pixel64* pixels, bool& damaged,
                      std::string& problem)
{
    damaged = false;
    int channels = 0;
    switch (w.colorType) {
    case 0: channels = 1; break;
    case 2: channels = 3; break;
    case 4: channels = 2; break;
    case 6: channels = 4; break;
    default: return false;
    }
    if (w.interlace != 0 || w.transparency || (w.bitDepth != 8 && w.bitDepth != 16) || raw.empty())
        return false;
    const size_t bytesPerSample = size_t(w.bitDepth / 8);
    const size_t bpp = size_t(channels) * bytesPerSample;
    const size_t rowBytes = size_t(w.width) * bpp;
    thread_local std::vector<uint8_t> zeros;
    zeros.assign(rowBytes, 0);
    const uint8_t* prior = zeros.data();
    for (uint32_t y = 0; y < w.height; ++y) {
        uint8_t* row = raw.data() + size_t(y) * (rowBytes + 1);
        const uint8_t type = row[0];
        uint8_t* cur = row + 1;
        switch (type) {
        case 0:
            break;
        case 1:
            for (size_t i = bpp; i < rowBytes; ++i)
                cur[i] = uint8_t(cur[i] + cur[i - bpp]);
            break;
        case 2:
            for (size_t i = 0; i < rowBytes; ++i)
                cur[i] = uint8_t(cur[i] + prior[i]);
            break;
        case 3:
            for (size_t i = 0; i < bpp; ++i)
                cur[i] = uint8_t(cur[i] + (prior[i] >> 1));
            for (size_t i = bpp; i < rowBytes; ++i)
                cur[i] = uint8_t(cur[i] + ((unsigned(cur[i - bpp]) + prior[i]) >> 1));
            break;
        case 4:
            for (size_t i = 0; i < bpp; ++i)
                cur[i] = uint8_t(cur[i] + prior[i]);
            for (size_t i = bpp; i < rowBytes; ++i)
                cur[i] = uint8_t(cur[i] + Paeth(cur[i - bpp], prior[i], prior[i - bpp]));
            break;
        default:
            damaged = true;
            problem = "damaged PNG (row " + std::to_string(y) + " has filter type " + std::to_string(type) + ")";
            return false;
        }
        Pixel64* out = pixels + size_t(y) * w.width;
        auto sample = [cur, bytesPerSample](size_t i) -> uint16_t {
            return bytesPerSample == 2 ? uint16_t(cur[2 * i] << 8 | cur[2 * i + 1]) : uint16_t(cur[i] * 257u);
        };
        for (uint32_t x = 0; x < w.width; ++x) {
            const size_t at = size_t(x) * size_t(channels);
            switch (channels) {
            case 1: {
                const uint16_t v = sample(at);
                out[x] = Pixel64{v, v, v, 65535};
                break;
            }
            case 2: {
                const uint16_t v = sample(at);
                out[x] = Pixel64{v, v, v, sample(at + 1)};
                break;
            }
            case 3:
                out[x] = Pixel64{sample(at), sample(at + 1), sample(at + 2), 65535};
                break;
            default:
                out[x] = Pixel64{sample(at), sample(at + 1), sample(at + 2), sample(at + 3)};
                break;
            }
        }
        prior = cur;
    }
    return true;
}

struct SpngFree {
    void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

struct CompressorFree {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

/// This thread's compressor at `level`, made once and kept.
libdeflate_compressor* CompressorFor(int level)
{
    thread_local std::unique_ptr<libdeflate_compressor, CompressorFree> compressor;
    thread_local int compressorLevel = -1;
    if (!compressor || compressorLevel != level) {
        compressor.reset(libdeflate_alloc_compressor(level));
        compressorLevel = compressor ? level : -1;
    }
    return compressor.get();
}

/// Filters `raw` (the row; `prior` the row above, zeros for the first) with
/// each of the five filter types and writes the cheapest, by the sum of the
/// bytes taken as signed magnitudes (libpng's heuristic), into out[1..] with
/// its type in out[0]. The loops are plain so that the compiler vectorises them.
void FilterRow(const uint8_t* raw, const uint8_t* prior, size_t n, size_t bpp, uint8_t* out,
               std::vector<uint8_t>& scratch)
{
    scratch.resize(4 * n);
    uint8_t* const sub = scratch.data();
    uint8_t* const up = sub + n;
    uint8_t* const avg = up + n;
    uint8_t* const paeth = avg + n;
    const size_t head = bpp < n ? bpp : n;
    for (size_t i = 0; i < head; ++i) {
        sub[i] = raw[i];
        up[i] = uint8_t(raw[i] - prior[i]);
        avg[i] = uint8_t(raw[i] - (prior[i] >> 1));
        paeth[i] = uint8_t(raw[i] - prior[i]);  // a and c are 0: the predictor is b
    }
    for (size_t i = head; i < n; ++i) {
        const int a = raw[i - bpp], b = prior[i], c = prior[i - bpp];
        sub[i] = uint8_t(raw[i] - a);
        up[i] = uint8_t(raw[i] - b);
        avg[i] = uint8_t(raw[i] - ((a + b) >> 1));
        const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
        const int predictor = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
        paeth[i] = uint8_t(raw[i] - predictor);
    }
    const uint8_t* const candidates[5] = {raw, sub, up, avg, paeth};
    unsigned cost[5];
    for (int t = 0; t < 5; ++t) {
        const uint8_t* f = candidates[t];
        unsigned sum = 0;
        for (size_t i = 0; i < n; ++i) {
            const unsigned v = f[i];
            sum += v < 128 ? v : 256u - v;
        }
        cost[t] = sum;
    }
    int best = 0;
    for (int t = 1; t < 5; ++t)
        if (cost[t] < cost[best])
            best = t;
    out[0] = uint8_t(best);
    std::memcpy(out + 1, candidates[best], n);
}

void AppendChunk(std::vector<uint8_t>& out, const char* type, const uint8_t* data, size_t n)
{
    const size_t at = out.size();
    out.resize(at + 12 + n);
    PutBigEndian32(&out[at], uint32_t(n));
    std::memcpy(&out[at + 4], type, 4);
    if (n)
        std::memcpy(&out[at + 8], data, n);
    PutBigEndian32(&out[at + 8 + n], libdeflate_crc32(0, &out[at + 4], 4 + n));
}

}  // namespace

bool DecodePng(const uint8_t* data, size_t size, Pixel64* pixels, size_t capacity, uint32_t& width,
               uint32_t& height, std::string& problem)
{
    ChunkWalk walk;
    thread_local std::vector<uint8_t> raw;
    raw.clear();
    if (!CheckChunks(data, size, walk, problem))
        return false;
    // Before anything is sized from the header.
    if (uint64_t(walk.width) * walk.height > capacity) {
        problem = "changed since it was checked (now " + std::to_string(walk.width) + " x " +
                  std::to_string(walk.height) + " pixels)";
        return false;
    }
    if (!CheckImageData(walk, raw, problem))
        return false;
    bool damaged = false;
    if (DecodeCommonRows(walk, raw, pixels, damaged, problem)) {
        width = walk.width;
        height = walk.height;
        return true;
    }
    if (damaged)
        return false;
    std::unique_ptr<spng_ctx, SpngFree> ctx(spng_ctx_new(0));
    if (!ctx) {
        problem = "out of memory while reading the frame";
        return false;
    }
    spng_set_crc_action(ctx.get(), SPNG_CRC_ERROR, SPNG_CRC_ERROR);
    spng_set_image_limits(ctx.get(), 65535, 65535);
    spng_set_png_buffer(ctx.get(), data, size);
    int rc = 0;
    if (walk.colorType == 3) {
        // Indexes as stored, each checked against the palette before any is used.
        size_t n = 0;
        rc = spng_decoded_image_size(ctx.get(), SPNG_FMT_PNG, &n);
        std::vector<uint8_t> indexes(rc == 0 ? n : 0);
        if (rc == 0)
            rc = spng_decode_image(ctx.get(), indexes.data(), n, SPNG_FMT_PNG, 0);
        if (rc == 0) {
            const size_t rowBytes = (size_t(walk.width) * size_t(walk.bitDepth) + 7) / 8;
            const unsigned perByte = 8u / unsigned(walk.bitDepth), mask = (1u << walk.bitDepth) - 1;
            for (uint32_t y = 0; y < walk.height; ++y) {
                const uint8_t* row = indexes.data() + size_t(y) * rowBytes;
                for (uint32_t x = 0; x < walk.width; ++x) {
                    const unsigned shift = 8u - unsigned(walk.bitDepth) * (x % perByte + 1);
                    const unsigned index = (row[x / perByte] >> shift) & mask;
                    if (index >= walk.paletteEntries) {
                        problem = "damaged PNG (palette index " + std::to_string(index) + " at (" + std::to_string(x) +
                                  ", " + std::to_string(y) + ") beyond its " + std::to_string(walk.paletteEntries) +
                                  " palette entries)";
                        return false;
                    }
                }
            }
            ctx.reset(spng_ctx_new(0));
            if (!ctx) {
                problem = "out of memory while reading the frame";
                return false;
            }
            spng_set_image_limits(ctx.get(), 65535, 65535);
            spng_set_png_buffer(ctx.get(), data, size);
        }
    }
    size_t need = 0;
    if (rc == 0)
        rc = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA16, &need);
    if (rc == 0 && need != uint64_t(walk.width) * walk.height * sizeof(Pixel64))
        rc = SPNG_EINTERNAL;
    if (rc == 0)
        rc = spng_decode_image(ctx.get(), pixels, need, SPNG_FMT_RGBA16, SPNG_DECODE_TRNS);
    if (rc != 0) {
        problem = std::string("damaged PNG (") + spng_strerror(rc) + ")";
        return false;
    }
    width = walk.width;
    height = walk.height;
    return true;
}

bool EncodePng(const Pixel64* pixels, uint32_t width, uint32_t height, int depth, int level,
               std::vector<uint8_t>& out, std::string& problem)
{
    const size_t bytesPerSample = depth == 8 ? 1 : 2;
    const size_t bpp = 4 * bytesPerSample;
    const size_t rowBytes = size_t(width) * bpp;
    std::vector<uint8_t> filtered((rowBytes + 1) * height);
    std::vector<uint8_t> raw(rowBytes), prior(rowBytes, 0), scratch;
    for (uint32_t y = 0; y < height; ++y) {
        const uint16_t* src = &pixels[size_t(y) * width].r;
        uint8_t* p = raw.data();
        if (bytesPerSample == 2) {
            for (size_t i = 0; i < size_t(width) * 4; ++i) {
                *p++ = uint8_t(src[i] >> 8);
                *p++ = uint8_t(src[i]);
            }
        } else {
            for (size_t i = 0; i < size_t(width) * 4; ++i)
                *p++ = uint8_t((uint32_t(src[i]) * 255u + 32767u) / 65535u);
        }
        uint8_t* row = &filtered[size_t(y) * (rowBytes + 1)];
        if (level == 0) {
            row[0] = 0;
            std::memcpy(row + 1, raw.data(), rowBytes);
        } else {
            FilterRow(raw.data(), prior.data(), rowBytes, bpp, row, scratch);
        }
        raw.swap(prior);
    }
    libdeflate_compressor* compressor = CompressorFor(level);
    if (!compressor) {
        problem = "cannot start compression (out of memory)";
        return false;
    }
    std::vector<uint8_t> compressed(libdeflate_zlib_compress_bound(compressor, filtered.size()));
    const size_t n = libdeflate_zlib_compress(compressor, filtered.data(), filtered.size(), compressed.data(),
                                              compressed.size());
    if (n == 0) {
        problem = "compression failed";
        return false;
    }
    out.clear();
    out.reserve(n + n / 65536 * 12 + 64);
    out.insert(out.end(), kSignature, kSignature + 8);
    uint8_t ihdr[13];
    PutBigEndian32(ihdr, width);
    PutBigEndian32(ihdr + 4, height);
    ihdr[8] = uint8_t(depth == 8 ? 8 : 16);
    ihdr[9] = 6;  // RGBA
    ihdr[10] = ihdr[11] = ihdr[12] = 0;
    AppendChunk(out, "IHDR", ihdr, sizeof ihdr);
    constexpr size_t kChunk = size_t(1) << 20;
    for (size_t at = 0; at < n; at += kChunk)
        AppendChunk(out, "IDAT", compressed.data() + at, n - at < kChunk ? n - at : kChunk);
    AppendChunk(out, "IEND", nullptr, 0);
    return true;
}
