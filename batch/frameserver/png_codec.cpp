/*
 * Checks, decodes and writes PNG images held in memory, with pixels as 16-bit RGBA. ProbePng
 * judges a file by its first 33 bytes, and DecodePng calls it first, so an image over the limits
 * is refused before anything is decompressed. EncodePng filters and deflates row by row into one
 * buffer, then wraps the result in chunks. Bad input and codec failures come back as false with
 * the reason in `problem`.
 */
#include "batch/frameserver/png_codec.h"

#include <cstdlib>
#include <cstring>

#include <zlib.h>

#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#include <stb/stb_image.h>

namespace {

const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Needs four readable bytes. Each is widened before its shift, since a first byte of 0x80 or more
// would overflow a signed int; 00 00 00 0D gives 13.
uint32_t BigEndian32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void PutBigEndian32(std::vector<uint8_t>& out, uint32_t v)
{
    out.push_back(uint8_t(v >> 24));
    out.push_back(uint8_t(v >> 16));
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
}

// The length is passed in because some magics, such as TIFF's, contain a zero byte that would end
// a C string early. The size test comes first, so short input is never read past its end.
bool StartsWith(const uint8_t* data, size_t size, const char* magic, size_t n)
{
    return size >= n && std::memcmp(data, magic, n) == 0;
}

/// The name of a well-known non-PNG image format the bytes start with, or null.
const char* OtherImageFormat(const uint8_t* d, size_t n)
{
    if (n >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF)
        return "JPEG";
    if (StartsWith(d, n, "GIF87a", 6) || StartsWith(d, n, "GIF89a", 6))
        return "GIF";
    // Two letters alone match too easily, so a whole 14-byte file header must be there as well.
    if (StartsWith(d, n, "BM", 2) && n >= 14)
        return "BMP";
    if (StartsWith(d, n, "II*\0", 4) || StartsWith(d, n, "MM\0*", 4))
        return "TIFF";
    // RIFF also holds sound and video, so the form name at offset 8 has to match too.
    if (n >= 12 && StartsWith(d, n, "RIFF", 4) && std::memcmp(d + 8, "WEBP", 4) == 0)
        return "WebP";
    if (StartsWith(d, n, "8BPS", 4))
        return "PSD";
    if (StartsWith(d, n, "v/1\x01", 4))
        return "OpenEXR";
    if (StartsWith(d, n, "#?RADIANCE", 10) || StartsWith(d, n, "#?RGBE", 6))
        return "Radiance HDR";
    if (n >= 2 && d[0] == 'P' && d[1] >= '1' && d[1] <= '7')
        return "PNM";
    return nullptr;
}

// Rejects pairs PNG does not define: a palette image (3) with 16 bits, for instance, or an RGB one
// (2) with 4.
bool ValidDepth(int colorType, int depth)
{
    switch (colorType) {
    case 0:
        return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3:
        return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2:
    case 4:
    case 6:
        return depth == 8 || depth == 16;
    default:
        return false;
    }
}

int Paeth(int a, int b, int c)
{
    const int p = a + b - c;
    const int pa = std::abs(p - a);
    const int pb = std::abs(p - b);
    const int pc = std::abs(p - c);
    // Ties go to a, then b, then c. Decoders use the same order, so changing it would corrupt
    // images. With a = 10, b = 20 and c = 12, p is 18 and the distances are 8, 2 and 6, so b is
    // taken.
    if (pa <= pb && pa <= pc)
        return a;
    return pb <= pc ? b : c;
}

/// Applies PNG filter `type` to `row` (with the previous unfiltered row `prior`,
/// all zero for the first) into `out`; the sum of the output bytes taken as
/// signed magnitudes, the usual heuristic of which filter compresses best.
uint64_t FilterRow(int type, const uint8_t* row, const uint8_t* prior, size_t n, size_t bpp,
                   uint8_t* out)
{
    uint64_t cost = 0;
    for (size_t i = 0; i < n; ++i) {
        // The neighbours are the byte one pixel to the left, the one above and the one above left;
        // those left of the row count as zero. They are read from unfiltered data, so `out` must
        // not overlap `row`.
        const int a = i >= bpp ? row[i - bpp] : 0;
        const int b = prior[i];
        const int c = i >= bpp ? prior[i - bpp] : 0;
        int predicted = 0;
        switch (type) {
        case 1: predicted = a; break;
        case 2: predicted = b; break;
        case 3: predicted = (a + b) / 2; break;
        case 4: predicted = Paeth(a, b, c); break;
        default: break;
        }
        // The difference wraps modulo 256, which decoding undoes by adding. A byte of 3 predicted
        // as 5 is stored as 254 and costs 2, not 254.
        const uint8_t v = uint8_t(row[i] - predicted);
        out[i] = v;
        cost += v < 128 ? v : 256 - v;
    }
    return cost;
}

void AppendChunk(std::vector<uint8_t>& out, const char* type, const uint8_t* data, size_t size)
{
    PutBigEndian32(out, uint32_t(size));
    // An index and not a pointer, because the inserts below may move the buffer.
    const size_t typeAt = out.size();
    out.insert(out.end(), type, type + 4);
    if (size)
        out.insert(out.end(), data, data + size);
    // The checksum covers the type and the data but not the length, hence size + 4; an empty chunk
    // still sums its four type bytes.
    const uLong crc = crc32(0L, out.data() + typeAt, uInt(size + 4));
    PutBigEndian32(out, uint32_t(crc));
}

}  // namespace

bool ProbePng(const uint8_t* data, size_t size, PngHeader& header, std::string& problem)
{
    if (size < 8 || std::memcmp(data, kPngSignature, 8) != 0) {
        if (const char* other = OtherImageFormat(data, size))
            problem = std::string("unsupported image format (") + other + "); only PNG is read";
        else
            problem = "not an image (no PNG signature)";
        return false;
    }
    // 33 bytes are the signature (8), the chunk's length and type (8), its 13 data bytes and its
    // checksum (4). With that many present, the fixed offsets below need no further tests.
    if (size < 33 || BigEndian32(data + 8) != 13 || std::memcmp(data + 12, "IHDR", 4) != 0) {
        problem = "damaged PNG (no header chunk)";
        return false;
    }
    PngHeader h;
    h.width = BigEndian32(data + 16);
    h.height = BigEndian32(data + 20);
    h.bitDepth = data[24];
    h.colorType = data[25];
    if (h.width == 0 || h.height == 0) {
        problem = "damaged PNG (zero width or height)";
        return false;
    }
    if (!ValidDepth(h.colorType, h.bitDepth) || data[26] != 0 || data[27] != 0 || data[28] > 1) {
        problem = "damaged PNG (colour type " + std::to_string(h.colorType) + " with bit depth " +
                  std::to_string(h.bitDepth) + ")";
        return false;
    }
    if (h.width > 65535 || h.height > 65535) {
        problem = "unsupported: " + std::to_string(h.width) + " x " + std::to_string(h.height) +
                  " pixels; a host bitmap is at most 65535 wide and high";
        return false;
    }
    if (uint64_t(h.width) * h.height > kMaxFramePixels) {
        problem = "unsupported: " + std::to_string(h.width) + " x " + std::to_string(h.height) +
                  " pixels is more than this 32-bit host holds (" +
                  std::to_string(kMaxFramePixels / 1000000) + " million pixels a frame)";
        return false;
    }
    // Assigned only once every check has passed, so a refused image leaves the caller's header as
    // it was.
    header = h;
    return true;
}

bool DecodePng(const uint8_t* data, size_t size, const PixelDestination& destination,
               std::string& problem)
{
    PngHeader header;
    if (!ProbePng(data, size, header, problem))
        return false;
    int w = 0, h = 0, channels = 0;
    // Asks for four channels whatever the file holds: stb_image repeats grey into all three
    // colours, makes missing alpha opaque and widens 8-bit samples, 0x80 becoming 0x8080.
    stbi_us* samples = stbi_load_16_from_memory(data, int(size), &w, &h, &channels, 4);
    if (!samples) {
        const char* reason = stbi_failure_reason();
        problem = std::string("damaged PNG (") + (reason ? reason : "cannot decode") + ")";
        return false;
    }
    // Called only after a successful decode, so a damaged file never makes the caller provide
    // memory. The target must hold w * h pixels with no gap between rows, since they are copied as
    // one block.
    BMM_Color_64* target = destination(w, h);
    if (!target) {
        stbi_image_free(samples);
        problem = "out of memory for " + std::to_string(w) + " x " + std::to_string(h) + " pixels";
        return false;
    }
    // The copy also relies on the fields lying in the order r, g, b, a, which the size cannot
    // prove.
    static_assert(sizeof(BMM_Color_64) == 4 * sizeof(stbi_us), "RGBA, 16 bits a channel");
    std::memcpy(target, samples, size_t(w) * size_t(h) * sizeof(BMM_Color_64));
    stbi_image_free(samples);
    return true;
}

bool EncodePng(const BMM_Color_64* pixels, int width, int height, const PngEncoding& encoding,
               std::vector<uint8_t>& out, std::string& problem)
{
    // A depth other than 8 is written as 16 bits. At 16 bits a pixel takes 8 bytes, so a row 100
    // pixels wide has 800 bytes, or 801 with its filter byte.
    const size_t bytesPerSample = encoding.depth == 8 ? 1 : 2;
    const size_t bpp = 4 * bytesPerSample;
    const size_t rowBytes = size_t(width) * bpp;

    z_stream z;
    std::memset(&z, 0, sizeof z);
    if (deflateInit(&z, encoding.compression) != Z_OK) {
        problem = "cannot start compression";
        return false;
    }
    std::vector<uint8_t> compressed;
    compressed.resize(deflateBound(&z, uLong((rowBytes + 1) * size_t(height))) + 64);
    z.next_out = compressed.data();
    z.avail_out = uInt(compressed.size());

    // `prior` starts as zeros because the first row has nothing above it. `best` is a byte longer,
    // for the filter type that precedes each row in the stream.
    std::vector<uint8_t> raw(rowBytes), prior(rowBytes, 0), best(rowBytes + 1), trial(rowBytes);
    bool ok = true;
    for (int y = 0; y < height && ok; ++y) {
        const BMM_Color_64* src = pixels + size_t(y) * size_t(width);
        uint8_t* p = raw.data();
        for (int x = 0; x < width; ++x) {
            const uint16_t c[4] = {src[x].r, src[x].g, src[x].b, src[x].a};
            // PNG stores samples high byte first, so 0x1234 is written as 12 34 whatever the
            // machine's byte order.
            for (uint16_t v : c) {
                if (bytesPerSample == 2) {
                    *p++ = uint8_t(v >> 8);
                    *p++ = uint8_t(v);
                } else {
                    *p++ = EightBitOf(v);
                }
            }
        }
        best[0] = 0;
        // Level 0 stores the data without compressing it, so filtering would gain nothing and
        // every row keeps type 0.
        if (encoding.compression == 0) {
            std::memcpy(best.data() + 1, raw.data(), rowBytes);
        } else {
            uint64_t bestCost = FilterRow(0, raw.data(), prior.data(), rowBytes, bpp, best.data() + 1);
            for (int type = 1; type <= 4; ++type) {
                const uint64_t cost = FilterRow(type, raw.data(), prior.data(), rowBytes, bpp, trial.data());
                // Strictly less, so on equal costs the lower filter type stays.
                if (cost < bestCost) {
                    bestCost = cost;
                    best[0] = uint8_t(type);
                    std::memcpy(best.data() + 1, trial.data(), rowBytes);
                }
            }
        }
        z.next_in = best.data();
        z.avail_in = uInt(rowBytes + 1);
        while (z.avail_in > 0 && ok) {
            // Growing may move the buffer, so next_out is set again from its new start. avail_out
            // is zero here, which makes the old size exactly the number of bytes already written.
            if (z.avail_out == 0) {
                const size_t used = compressed.size();
                compressed.resize(used * 2);
                z.next_out = compressed.data() + used;
                z.avail_out = uInt(compressed.size() - used);
            }
            ok = deflate(&z, Z_NO_FLUSH) == Z_OK;
        }
        // This row's unfiltered bytes become the row above for the next one, and the old `prior`
        // is reused as scratch space. Filtering never changes `raw`, so it still holds what a
        // decoder will have rebuilt.
        raw.swap(prior);
    }
    int status = Z_OK;
    while (ok && status != Z_STREAM_END) {
        if (z.avail_out == 0) {
            const size_t used = compressed.size();
            compressed.resize(used * 2);
            z.next_out = compressed.data() + used;
            z.avail_out = uInt(compressed.size() - used);
        }
        status = deflate(&z, Z_FINISH);
        // Z_OK and Z_BUF_ERROR mean that output is still waiting for room, so the loop grows the
        // buffer and calls again until the stream ends.
        ok = status == Z_OK || status == Z_STREAM_END || status == Z_BUF_ERROR;
    }
    const size_t compressedSize = z.total_out;
    deflateEnd(&z);
    if (!ok) {
        problem = "compression failed";
        return false;
    }

    // Left alone until compression has succeeded, so a failure keeps the caller's old contents.
    out.clear();
    // An upper estimate that avoids regrowth: 12 bytes of framing for each 64 KiB, though chunks
    // are 1 MiB. For 3 MiB that is 576 bytes where 36 are needed. The 64 covers the signature, the
    // header and end chunks (45 bytes) and the framing of a last partial chunk.
    out.reserve(compressedSize + compressedSize / 65536 * 12 + 64);
    out.insert(out.end(), kPngSignature, kPngSignature + 8);
    uint8_t ihdr[13];
    ihdr[0] = uint8_t(uint32_t(width) >> 24);
    ihdr[1] = uint8_t(uint32_t(width) >> 16);
    ihdr[2] = uint8_t(uint32_t(width) >> 8);
    ihdr[3] = uint8_t(width);
    ihdr[4] = uint8_t(uint32_t(height) >> 24);
    ihdr[5] = uint8_t(uint32_t(height) >> 16);
    ihdr[6] = uint8_t(uint32_t(height) >> 8);
    ihdr[7] = uint8_t(height);
    ihdr[8] = uint8_t(encoding.depth == 8 ? 8 : 16);
    ihdr[9] = 6;  // RGBA
    ihdr[10] = 0;
    ihdr[11] = 0;
    ihdr[12] = 0;
    AppendChunk(out, "IHDR", ihdr, sizeof ihdr);
    const size_t kChunk = size_t(1) << 20;
    // The stream is cut without regard to rows, since decoders join the pieces: 2.5 MiB becomes
    // chunks of 1, 1 and 0.5 MiB.
    for (size_t at = 0; at < compressedSize; at += kChunk) {
        const size_t n = compressedSize - at < kChunk ? compressedSize - at : kChunk;
        AppendChunk(out, "IDAT", compressed.data() + at, n);
    }
    AppendChunk(out, "IEND", nullptr, 0);
    return true;
}
