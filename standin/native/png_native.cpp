// PNG for the native batch host: libspng decodes, after a walk over the
// chunks that checks every CRC; the encoder is the host's own (adaptive row
// filters as in libpng's default heuristic) over libdeflate.
#include <cstdlib>
#include <cstring>
#include <memory>

#include <libdeflate.h>
#include <spng.h>

#include "standin/native/image_io.h"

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

/// Walks the chunks from the signature to IEND. False with `problem` for a
/// chunk that runs past the end of the data, a bad CRC, or no IEND.
bool CheckChunks(const uint8_t* data, size_t size, std::string& problem)
{
    // The length test comes first, so the comparison never reads past a buffer shorter than the
    // signature.
    if (size < 8 || std::memcmp(data, kSignature, 8) != 0) {
        problem = "damaged PNG (no signature)";
        return false;
    }
    size_t at = 8;
    // A chunk takes at least 12 bytes: length, type and CRC of four each. This condition keeps
    // those fields in bounds and stops size - at - 12 below from wrapping around.
    while (at + 12 <= size) {
        const uint32_t length = BigEndian32(data + at);
        // PNG limits a chunk's length to 2^31 - 1. The length is compared with the room left
        // instead of being added to the offset, so a huge value cannot overflow: with size 100 and
        // at 33, at most 55 data bytes fit.
        if (length > 0x7FFFFFFFu || length > size - at - 12) {
            problem = "damaged PNG (truncated)";
            return false;
        }
        const uint8_t* type = data + at + 4;
        // The CRC covers the type and the data but not the length field, hence the 4 added to the
        // length.
        const uint32_t crc = libdeflate_crc32(0, type, 4 + size_t(length));
        if (crc != BigEndian32(type + 4 + length)) {
            problem = "damaged PNG (bad CRC in chunk " + std::string(reinterpret_cast<const char*>(type), 4) +
                      " at byte " + std::to_string(at) + ")";
            return false;
        }
        if (std::memcmp(type, "IEND", 4) == 0)
            return true;
        at += 12 + size_t(length);
    }
    problem = "damaged PNG (truncated)";
    return false;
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
    // A new level replaces the kept compressor, so a pointer from an earlier call on this thread
    // is then dead. The thread_local owner frees it; callers must not.
    if (!compressor || compressorLevel != level) {
        compressor.reset(libdeflate_alloc_compressor(level));
        compressorLevel = compressor ? level : -1;
    }
    return compressor.get();
}

// Picks whichever of left (a), above (b) and upper left (c) lies nearest to a + b - c. Ties go to
// a, then b, an order PNG fixes because the decoder must repeat the choice. With a = 10, b = 20, c
// = 12 the estimate is 18, the distances are 8, 2 and 6, and b wins.
inline int Paeth(int a, int b, int c)
{
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return pa <= pb && pa <= pc ? a : (pb <= pc ? b : c);
}

// Small differences in either direction are cheap: 1 and 255 (that is, -1) both cost 1, and 128
// costs the most, 128.
inline unsigned Cost(uint8_t v) { return v < 128 ? v : 256u - v; }

/// Filters `raw` (the row; `prior` the row above, zeros for the first) with
/// each of the five filter types and writes the cheapest, by the sum of the
/// bytes taken as signed magnitudes, into out[1..] with its type in out[0].
void FilterRow(const uint8_t* raw, const uint8_t* prior, size_t n, size_t bpp, uint8_t* out,
               std::vector<uint8_t>& scratch)
{
    // Four candidate rows share one buffer; type 0 needs none because it is the raw row itself.
    // The caller passes the same vector for each row, so it grows only once per image.
    scratch.resize(4 * n);
    uint8_t* f[5] = {nullptr, scratch.data(), scratch.data() + n, scratch.data() + 2 * n, scratch.data() + 3 * n};
    // A byte adds at most 128, so these sums hold for rows shorter than 2^25 bytes.
    unsigned cost[5] = {0, 0, 0, 0, 0};
    for (size_t i = 0; i < n; ++i)
        cost[0] += Cost(raw[i]);
    for (size_t i = 0; i < n; ++i) {
        // The neighbour is bpp bytes back, the same byte of the previous pixel, and counts as 0 in
        // the first pixel. Differences wrap modulo 256, which the decoder's addition undoes: 5 -
        // 10 is stored as 251 and costs 5.
        const uint8_t v = uint8_t(raw[i] - (i >= bpp ? raw[i - bpp] : 0));
        f[1][i] = v;
        cost[1] += Cost(v);
    }
    for (size_t i = 0; i < n; ++i) {
        const uint8_t v = uint8_t(raw[i] - prior[i]);
        f[2][i] = v;
        cost[2] += Cost(v);
    }
    for (size_t i = 0; i < n; ++i) {
        const unsigned left = i >= bpp ? raw[i - bpp] : 0;
        // The sum is halved before it is narrowed to a byte; 200 and 100 must average to 150, not
        // to half of 44.
        const uint8_t v = uint8_t(raw[i] - uint8_t((left + prior[i]) >> 1));
        f[3][i] = v;
        cost[3] += Cost(v);
    }
    for (size_t i = 0; i < n; ++i) {
        const int a = i >= bpp ? raw[i - bpp] : 0;
        const int c = i >= bpp ? prior[i - bpp] : 0;
        const uint8_t v = uint8_t(raw[i] - Paeth(a, prior[i], c));
        f[4][i] = v;
        cost[4] += Cost(v);
    }
    int best = 0;
    // The strict comparison leaves a tie with the lower type, so a row of zeros stays unfiltered.
    for (int t = 1; t < 5; ++t)
        if (cost[t] < cost[best])
            best = t;
    out[0] = uint8_t(best);
    std::memcpy(out + 1, best == 0 ? raw : f[best], n);
}

// Appends length, type, data and CRC, the 12 bytes around n. The data must not lie inside `out`,
// since the resize may move its storage, and n must fit the 32-bit length field.
void AppendChunk(std::vector<uint8_t>& out, const char* type, const uint8_t* data, size_t n)
{
    const size_t at = out.size();
    out.resize(at + 12 + n);
    PutBigEndian32(&out[at], uint32_t(n));
    std::memcpy(&out[at + 4], type, 4);
    if (n)
        std::memcpy(&out[at + 8], data, n);
    // The CRC is taken over the type and data already copied into `out`, so this has to come last.
    PutBigEndian32(&out[at + 8 + n], libdeflate_crc32(0, &out[at + 4], 4 + n));
}

}  // namespace

// The size is written only on success, whereas `pixels` may already hold part of a picture when
// decoding fails.
bool DecodePng(const uint8_t* data, size_t size, Pixel64* pixels, size_t capacity, uint32_t& width,
               uint32_t& height, std::string& problem)
{
    if (!CheckChunks(data, size, problem))
        return false;
    std::unique_ptr<spng_ctx, SpngFree> ctx(spng_ctx_new(0));
    if (!ctx) {
        problem = "out of memory while reading the frame";
        return false;
    }
    spng_set_crc_action(ctx.get(), SPNG_CRC_ERROR, SPNG_CRC_ERROR);
    spng_set_image_limits(ctx.get(), 65535, 65535);
    spng_set_png_buffer(ctx.get(), data, size);
    spng_ihdr ihdr;
    int rc = spng_get_ihdr(ctx.get(), &ihdr);
    size_t need = 0;
    if (rc == 0)
        rc = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA16, &need);
    // `need` is in bytes, eight per RGBA16 pixel: 1920 x 1080 takes 16588800. This test must
    // precede the decode, which is told that the buffer holds `need` bytes.
    if (rc == 0 && need > capacity * sizeof(Pixel64)) {
        problem = "changed since it was checked (now " + std::to_string(ihdr.width) + " x " +
                  std::to_string(ihdr.height) + " pixels)";
        return false;
    }
    if (rc == 0)
        rc = spng_decode_image(ctx.get(), pixels, need, SPNG_FMT_RGBA16, SPNG_DECODE_TRNS);
    // Reads what follows the image data, so that anything left in it is seen.
    if (rc == 0) {
        spng_text text;
        uint32_t n = 0;
        const int trailing = spng_get_text(ctx.get(), &text, &n);
        if (trailing != 0 && trailing != SPNG_ECHUNKAVAIL)
            rc = trailing;
    }
    if (rc != 0) {
        problem = std::string("damaged PNG (") + spng_strerror(rc) + ")";
        return false;
    }
    width = ihdr.width;
    height = ihdr.height;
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
        // The row is read as width * 4 consecutive 16-bit values starting at r, which relies on
        // Pixel64 being four packed samples in the order R, G, B, A.
        const uint16_t* src = &pixels[size_t(y) * width].r;
        uint8_t* p = raw.data();
        if (bytesPerSample == 2) {
            // PNG stores 16-bit samples high byte first, so 0x1234 becomes 0x12, 0x34 whatever the
            // host's byte order.
            for (size_t i = 0; i < size_t(width) * 4; ++i) {
                *p++ = uint8_t(src[i] >> 8);
                *p++ = uint8_t(src[i]);
            }
        } else {
            // Scales to 0..255 rounding to the nearest: 128 gives 0, 129 gives 1 and 65535 gives
            // 255. The largest intermediate, 16744192, fits in 32 bits.
            for (size_t i = 0; i < size_t(width) * 4; ++i)
                *p++ = uint8_t((uint32_t(src[i]) * 255u + 32767u) / 65535u);
        }
        uint8_t* row = &filtered[size_t(y) * (rowBytes + 1)];
        // Level 0 stores the data without compressing it, so choosing a filter would gain nothing.
        if (level == 0) {
            row[0] = 0;
            std::memcpy(row + 1, raw.data(), rowBytes);
        } else {
            FilterRow(raw.data(), prior.data(), rowBytes, bpp, row, scratch);
        }
        // Filters refer to the unfiltered row above, so this row is kept as `prior`; the old one
        // becomes `raw` and is overwritten completely in the next pass.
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
    // `out` is first touched here, so the failures above leave the caller's bytes as they were.
    out.clear();
    // The 64 covers the signature (8), IHDR (25), IEND (12) and one IDAT's 12 bytes of framing;
    // the middle term more than covers the other IDATs.
    out.reserve(n + n / 65536 * 12 + 64);
    out.insert(out.end(), kSignature, kSignature + 8);
    uint8_t ihdr[13];
    PutBigEndian32(ihdr, width);
    PutBigEndian32(ihdr + 4, height);
    ihdr[8] = uint8_t(depth == 8 ? 8 : 16);
    ihdr[9] = 6;  // RGBA
    // Deflate compression, the standard set of five filters, and no interlacing.
    ihdr[10] = ihdr[11] = ihdr[12] = 0;
    AppendChunk(out, "IHDR", ihdr, sizeof ihdr);
    constexpr size_t kChunk = size_t(1) << 20;
    // Cuts the one zlib stream into IDATs of at most 1 MiB: 2500000 bytes become 1048576, 1048576
    // and 402848.
    for (size_t at = 0; at < n; at += kChunk)
        AppendChunk(out, "IDAT", compressed.data() + at, n - at < kChunk ? n - at : kChunk);
    AppendChunk(out, "IEND", nullptr, 0);
    return true;
}
