// PNG for the native batch host. Reading: a walk over the chunks that checks
// every CRC, the header, the chunks' order and that no unknown critical chunk
// is there; one inflate of the image data into exactly the size the header
// calls for (after the frame's size is checked against its room); the host's
// own row decoder for the common kinds, libspng for interlaced, palette and
// tRNS images. Writing: the host's own encoder (adaptive row filters as in
// libpng's default heuristic, png_rows.h) over the host's fast coder
// (deflate_runs.h) or libdeflate, with the chunks a frame carries.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <libdeflate.h>
#include <spng.h>

#include "batch/common/frame_limits.h"
#include "batch/common/worker_pool.h"
#include "batch/render/images/png/deflate_runs.h"
#include "batch/render/images/png/png_codec.h"
#include "batch/render/images/input_file.h"
#include "batch/render/images/image_io.h"
#include "batch/render/images/png/png_rows.h"

namespace {

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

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
    bool transparency = false;           ///< has a tRNS chunk
    const uint8_t* imageData = nullptr;  ///< the IDAT chunks' data, joined
    size_t imageBytes = 0;
};

bool IsLetter(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool IsType(const uint8_t* type, const char* name) { return std::memcmp(type, name, 4) == 0; }

/// True for the bit depths PNG defines for `colorType`.
bool DepthFitsColourType(int depth, int colorType)
{
    switch (colorType) {
    case 0: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2:
    case 4:
    case 6: return depth == 8 || depth == 16;
    default: return false;
    }
}

std::string HeaderProblem(const uint8_t* body)
{
    const uint32_t width = BigEndian32(body), height = BigEndian32(body + 4);
    if (width == 0 || height == 0 || width > 0x7FFFFFFFu || height > 0x7FFFFFFFu)
        return "a size of " + std::to_string(width) + " x " + std::to_string(height) + " pixels in its header";
    if (!DepthFitsColourType(body[8], body[9]))
        return "bit depth " + std::to_string(body[8]) + " with colour type " + std::to_string(body[9]) +
               " in its header";
    if (body[10] != 0)
        return "compression method " + std::to_string(body[10]) + " in its header; PNG defines 0 alone";
    if (body[11] != 0)
        return "filter method " + std::to_string(body[11]) + " in its header; PNG defines 0 alone";
    if (body[12] > 1)
        return "interlace method " + std::to_string(body[12]) + " in its header; PNG defines 0 and 1";
    return std::string();
}

/// True for an ancillary chunk that a PNG output carries as it is: the
/// safe-to-copy ones, and those that describe the colours or the pixel size,
/// which the host does not change. tRNS is applied to the pixels instead.
bool CarriedIntoPng(const uint8_t* type)
{
    if (IsType(type, "tRNS"))
        return false;
    if (type[3] & 0x20)
        return true;
    static const char* const kKnown[] = {"gAMA", "cHRM", "sRGB", "iCCP", "cICP", "mDCV", "cLLI"};
    for (const char* k : kKnown)
        if (IsType(type, k))
            return true;
    return false;
}

/// Inflates a zlib stream of unknown size, at most `limit` bytes. False for a
/// bad or oversized stream.
bool InflateUnknownSize(const uint8_t* data, size_t n, size_t limit, std::vector<uint8_t>& out)
{
    struct Free {
        void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
    };
    std::unique_ptr<libdeflate_decompressor, Free> inflater(libdeflate_alloc_decompressor());
    if (!inflater)
        return false;
    for (size_t room = std::min(limit, std::max<size_t>(1024, n * 4));; room = std::min(limit, room * 4)) {
        out.resize(room);
        size_t produced = 0;
        const libdeflate_result r =
            libdeflate_zlib_decompress(inflater.get(), data, n, out.data(), out.size(), &produced);
        if (r == LIBDEFLATE_SUCCESS) {
            out.resize(produced);
            return true;
        }
        if (r != LIBDEFLATE_INSUFFICIENT_SPACE || room >= limit) {
            out.clear();
            return false;
        }
    }
}

/// Latin-1 to UTF-8.
std::string Utf8OfLatin1(const uint8_t* p, size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        if (p[i] < 0x80) {
            s += char(p[i]);
        } else {
            s += char(0xC0 | p[i] >> 6);
            s += char(0x80 | (p[i] & 0x3F));
        }
    }
    return s;
}

constexpr size_t kMaxMetadataBytes = 16u << 20;

/// Reads what other formats can keep of an ancillary chunk. Metadata that does
/// not parse is left out: it does not make the image damaged.
void ReadMetadata(const uint8_t* type, const uint8_t* body, uint32_t length, PngAncillary& a)
{
    const uint8_t* end = body + length;
    const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(body, 0, length));
    if (IsType(type, "tEXt") && nul && nul > body) {
        a.text.emplace_back(Utf8OfLatin1(body, size_t(nul - body)), Utf8OfLatin1(nul + 1, size_t(end - nul - 1)));
    } else if (IsType(type, "zTXt") && nul && nul > body && end - nul >= 2 && nul[1] == 0) {
        std::vector<uint8_t> text;
        if (InflateUnknownSize(nul + 2, size_t(end - nul - 2), kMaxMetadataBytes, text))
            a.text.emplace_back(Utf8OfLatin1(body, size_t(nul - body)), Utf8OfLatin1(text.data(), text.size()));
    } else if (IsType(type, "iTXt") && nul && nul > body && end - nul >= 3) {
        const bool compressed = nul[1] != 0;
        const uint8_t* language = nul + 3;
        const uint8_t* languageEnd = static_cast<const uint8_t*>(std::memchr(language, 0, size_t(end - language)));
        if (!languageEnd)
            return;
        const uint8_t* translated = languageEnd + 1;
        const uint8_t* translatedEnd =
            static_cast<const uint8_t*>(std::memchr(translated, 0, size_t(end - translated)));
        if (!translatedEnd)
            return;
        const uint8_t* text = translatedEnd + 1;
        std::vector<uint8_t> inflated;
        if (compressed && !InflateUnknownSize(text, size_t(end - text), kMaxMetadataBytes, inflated))
            return;
        a.text.emplace_back(Utf8OfLatin1(body, size_t(nul - body)),
                            compressed ? std::string(inflated.begin(), inflated.end()) : std::string(text, end));
    } else if (IsType(type, "iCCP") && nul && nul > body && end - nul >= 2 && nul[1] == 0) {
        InflateUnknownSize(nul + 2, size_t(end - nul - 2), kMaxMetadataBytes, a.iccProfile);
    } else if (IsType(type, "pHYs") && length == 9) {
        a.hasPhysical = true;
        a.pixelsPerUnitX = BigEndian32(body);
        a.pixelsPerUnitY = BigEndian32(body + 4);
        a.perMetre = body[8] == 1;
    } else if (IsType(type, "eXIf")) {
        a.exif.assign(body, end);
    }
}

/// Walks the chunks from the signature to IEND. False with `problem` for a
/// chunk that runs past the end of the data, a bad CRC, a header PNG does not
/// define, a critical chunk this reader does not know, chunks out of their
/// order, or no IEND. Several IDAT chunks' data are joined in `joined`; one
/// is used where it is. `ancillary`, when not null, gets the ancillary chunks.
bool CheckChunks(const uint8_t* data, size_t size, ChunkWalk& walk, std::vector<uint8_t>& joined,
                 PngAncillary* ancillary, std::string& problem)
{
    if (size < 8 || std::memcmp(data, kSignature, 8) != 0) {
        problem = "damaged PNG (no signature)";
        return false;
    }
    joined.clear();
    size_t at = 8;
    bool header = false, palette = false;
    int imageChunks = 0;
    bool imageEnded = false;  ///< a chunk followed the IDAT chunks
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
        const std::string where = " at byte " + std::to_string(at);
        const std::string name(reinterpret_cast<const char*>(type), 4);
        if (!IsLetter(type[0]) || !IsLetter(type[1]) || !IsLetter(type[2]) || !IsLetter(type[3])) {
            problem = "damaged PNG (a chunk type that is not four letters" + where + ")";
            return false;
        }
        const bool isImage = IsType(type, "IDAT");
        if (imageChunks > 0 && !isImage)
            imageEnded = true;
        if (!header) {
            if (!IsType(type, "IHDR") || length != 13) {
                problem = "damaged PNG (no header)";
                return false;
            }
            const std::string wrong = HeaderProblem(body);
            if (!wrong.empty()) {
                problem = "damaged PNG (" + wrong + ")";
                return false;
            }
            header = true;
            walk.width = BigEndian32(body);
            walk.height = BigEndian32(body + 4);
            walk.bitDepth = body[8];
            walk.colorType = body[9];
            walk.interlace = body[12];
        } else if (IsType(type, "IHDR")) {
            problem = "damaged PNG (a second IHDR chunk" + where + ")";
            return false;
        } else if (IsType(type, "PLTE")) {
            if (palette || imageChunks > 0 || length == 0 || length % 3 != 0 || length > 768 || walk.colorType == 0 ||
                walk.colorType == 4) {
                problem = "damaged PNG (a misplaced or malformed PLTE chunk" + where + ")";
                return false;
            }
            palette = true;
            walk.paletteEntries = length / 3;
        } else if (isImage) {
            if (imageEnded) {
                problem = "damaged PNG (IDAT chunks that do not follow each other" + where + ")";
                return false;
            }
            if (walk.colorType == 3 && !palette) {
                problem = "damaged PNG (a palette image without a PLTE chunk before its image data)";
                return false;
            }
            if (imageChunks == 0) {
                walk.imageData = body;
                walk.imageBytes = length;
            } else {
                if (imageChunks == 1)
                    joined.assign(walk.imageData, walk.imageData + walk.imageBytes);
                joined.insert(joined.end(), body, body + length);
            }
            ++imageChunks;
        } else if (IsType(type, "IEND")) {
            if (imageChunks == 0) {
                problem = "damaged PNG (no IDAT chunk)";
                return false;
            }
            if (imageChunks > 1) {
                walk.imageData = joined.data();
                walk.imageBytes = joined.size();
            }
            return true;
        } else if (!(type[0] & 0x20)) {
            problem = "damaged PNG (critical chunk " + name + where + ", which PNG does not define)";
            return false;
        } else {
            if (IsType(type, "tRNS"))
                walk.transparency = true;
            if (ancillary) {
                if (CarriedIntoPng(type)) {
                    std::vector<uint8_t>& to = imageChunks > 0 ? ancillary->afterImage : ancillary->beforeImage;
                    to.insert(to.end(), data + at, data + at + 12 + length);
                }
                ReadMetadata(type, body, length, *ancillary);
            }
        }
        at += 12 + size_t(length);
    }
    problem =
        imageChunks > 0 && at == size ? "damaged PNG (no IEND chunk after the image data)" : "damaged PNG (truncated)";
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
        total += passBytes((uint64_t(w.width) + dx[p] - 1 - x0[p]) / dx[p],
                           (uint64_t(w.height) + dy[p] - 1 - y0[p]) / dy[p]);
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
    if (expected == 0) {
        problem = "damaged PNG (no header)";  // not reached: the walk refuses such headers
        return false;
    }
    thread_local std::unique_ptr<libdeflate_decompressor, DecompressorFree> inflater(libdeflate_alloc_decompressor());
    if (!inflater) {
        problem = "out of memory while reading the frame";
        return false;
    }
    raw.resize(size_t(expected) + 1);
    size_t used = 0, produced = 0;
    const libdeflate_result r = libdeflate_zlib_decompress_ex(inflater.get(), walk.imageData, walk.imageBytes,
                                                              raw.data(), size_t(expected), &used, &produced);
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
    if (used != walk.imageBytes) {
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
        case 0: break;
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
            case 3: out[x] = Pixel64{sample(at), sample(at + 1), sample(at + 2), 65535}; break;
            default: out[x] = Pixel64{sample(at), sample(at + 1), sample(at + 2), sample(at + 3)}; break;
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

/// Adler-32 of data A then data B, from A's and B's own and B's length.
uint32_t CombineAdler32(uint32_t a, uint32_t b, uint64_t lengthB)
{
    // s1 = 1 + the bytes' sum; s2 = the sum of s1 after each byte; both mod 65521.
    // Joined: s1 = s1A + s1B - 1; s2 = s2A + s2B + lengthB * (s1A - 1).
    constexpr uint64_t kMod = 65521;
    const uint64_t s1a = a & 0xFFFF, s2a = a >> 16, s1b = b & 0xFFFF, s2b = b >> 16;
    const uint64_t s1 = (s1a + s1b + kMod - 1) % kMod;
    const uint64_t s2 = (s2a + s2b + (lengthB % kMod) * ((s1a + kMod - 1) % kMod)) % kMod;
    return uint32_t(s2 << 16 | s1);
}

/// The rows of a frame as PNG stores them, filtered: rows [y0, y1) of
/// `pixels` into `out` ((rowBytes + 1) a row), each filtered by the adaptive
/// choice (`adaptive`) or not at all (type 0, for level 0).
void FilterRows(const Pixel64* pixels, uint32_t width, uint32_t y0, uint32_t y1, int depth, bool adaptive, uint8_t* out)
{
    const size_t bpp = depth == 8 ? 4 : 8;
    const size_t rowBytes = size_t(width) * bpp;
    thread_local std::vector<uint8_t> rows;
    rows.resize(2 * rowBytes);
    uint8_t* raw = rows.data();
    uint8_t* prior = raw + rowBytes;
    if (y0 > 0)
        PngRowBytes(pixels + size_t(y0 - 1) * width, width, depth, prior);
    else
        std::memset(prior, 0, rowBytes);
    for (uint32_t y = y0; y < y1; ++y) {
        uint8_t* row = out + size_t(y - y0) * (rowBytes + 1);
        PngRowBytes(pixels + size_t(y) * width, width, depth, raw);
        if (adaptive) {
            FilterRow(raw, prior, rowBytes, bpp, row);
        } else {
            row[0] = 0;
            std::memcpy(row + 1, raw, rowBytes);
        }
        std::swap(raw, prior);
    }
}

/// Rows a band of filtered rows takes: about 128 KiB, at least one row. The
/// fast coder's segments are these bands, fixed by the frame's width and
/// depth alone, so that a frame's bytes never depend on the threads that
/// write them.
uint32_t BandRows(size_t rowBytes) { return uint32_t(std::max<size_t>(1, (size_t(128) << 10) / (rowBytes + 1))); }

/// The image data of rows [y0, y1) as one segment of the fast coder's deflate
/// stream (DeflateRuns), the final one when y1 is the frame's height; the
/// segment stands alone (no run reaches back into the rows before it).
/// `adler` gets the Adler-32 of the segment's filtered bytes.
void RunsSegment(const Pixel64* pixels, uint32_t width, uint32_t y0, uint32_t y1, uint32_t height, int depth,
                 std::vector<uint8_t>& out, uint32_t& adler)
{
    const size_t rowBytes = size_t(width) * (depth == 8 ? 4 : 8);
    const size_t n = size_t(y1 - y0) * (rowBytes + 1);
    thread_local std::vector<uint8_t> buffer;
    buffer.resize(n);
    FilterRows(pixels, width, y0, y1, depth, true, buffer.data());
    adler = libdeflate_adler32(1, buffer.data(), n);
    out.clear();
    DeflateRuns(buffer.data(), 0, n, y1 == height, out);
}

/// True when the fast coder does about as well as deflate level 6 on this
/// frame: measured on a few bands of rows spread over it, its output is at
/// most 1% larger.
bool RunsAsSmall(const Pixel64* pixels, uint32_t width, uint32_t height, int depth)
{
    const size_t rowBytes = size_t(width) * (depth == 8 ? 4 : 8);
    const uint32_t rows = std::min(height, std::max<uint32_t>(1, uint32_t((size_t(64) << 10) / (rowBytes + 1))));
    constexpr int kSamples = 3;
    libdeflate_compressor* lz = CompressorFor(6);
    if (!lz)
        return true;
    thread_local std::vector<uint8_t> filtered, packed;
    filtered.resize(size_t(rows) * (rowBytes + 1));
    uint64_t runsBytes = 0, lzBytes = 0;
    uint32_t last = 0;
    for (int k = 0; k < kSamples; ++k) {
        const uint32_t y0 = std::min(height - rows, uint32_t(uint64_t(height) * uint64_t(2 * k + 1) / (2 * kSamples)));
        if (k > 0 && y0 == last)
            continue;
        last = y0;
        FilterRows(pixels, width, y0, y0 + rows, depth, true, filtered.data());
        packed.clear();
        DeflateRuns(filtered.data(), 0, filtered.size(), true, packed);
        runsBytes += packed.size();
        packed.resize(libdeflate_deflate_compress_bound(lz, filtered.size()));
        const size_t n =
            libdeflate_deflate_compress(lz, filtered.data(), filtered.size(), packed.data(), packed.size());
        lzBytes += n ? n : filtered.size();
    }
    return runsBytes * 100 <= lzBytes * 101;
}

/// Appends the PNG file of the zlib stream `head` (the 2-byte header), the
/// `segments` in order, and `adler`, as IDAT chunks of at most 1 MiB.
void AppendImageData(const std::vector<const std::vector<uint8_t>*>& segments, uint32_t adler,
                     std::vector<uint8_t>& out)
{
    static const uint8_t kZlibHead[2] = {0x78, 0x01};
    const uint8_t tail[4] = {uint8_t(adler >> 24), uint8_t(adler >> 16), uint8_t(adler >> 8), uint8_t(adler)};
    std::vector<std::pair<const uint8_t*, size_t>> parts;
    parts.emplace_back(kZlibHead, 2);
    size_t total = 2 + 4;
    for (const std::vector<uint8_t>* s : segments) {
        parts.emplace_back(s->data(), s->size());
        total += s->size();
    }
    parts.emplace_back(tail, 4);
    constexpr size_t kChunk = size_t(1) << 20;
    out.reserve(out.size() + total + (total / kChunk + 1) * 12 + 64);
    size_t part = 0, within = 0;
    for (size_t left = total; left > 0;) {
        const size_t n = std::min(left, kChunk);
        const size_t at = out.size();
        out.resize(at + 12 + n);
        PutBigEndian32(&out[at], uint32_t(n));
        std::memcpy(&out[at + 4], "IDAT", 4);
        for (size_t filled = 0; filled < n;) {
            const size_t take = std::min(n - filled, parts[part].second - within);
            std::memcpy(&out[at + 8 + filled], parts[part].first + within, take);
            filled += take;
            within += take;
            if (within == parts[part].second) {
                ++part;
                within = 0;
            }
        }
        PutBigEndian32(&out[at + 8 + n], libdeflate_crc32(0, &out[at + 4], 4 + n));
        left -= n;
    }
}

}  // namespace

bool DecodePng(const uint8_t* data, size_t size, Pixel64* pixels, size_t capacity, uint32_t& width, uint32_t& height,
               std::string& problem)
{
    return DecodePngWith(data, size, pixels, capacity, width, height, nullptr, problem);
}

bool DecodePngWith(const uint8_t* data, size_t size, Pixel64* pixels, size_t capacity, uint32_t& width,
                   uint32_t& height, PngAncillary* ancillary, std::string& problem)
{
    ChunkWalk walk;
    if (ancillary)
        ancillary->Clear();
    std::vector<uint8_t> joined;
    if (!CheckChunks(data, size, walk, joined, ancillary, problem))
        return false;
    // Before anything is sized from the header.
    if (uint64_t(walk.width) * walk.height > capacity) {
        problem = "changed since it was checked (now " + std::to_string(walk.width) + " x " +
                  std::to_string(walk.height) + " pixels)";
        return false;
    }
    thread_local std::vector<uint8_t> raw;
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
    spng_set_image_limits(ctx.get(), kMaxFrameSide, kMaxFrameSide);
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
            spng_set_image_limits(ctx.get(), kMaxFrameSide, kMaxFrameSide);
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

void PngAncillary::Clear()
{
    beforeImage.clear();
    afterImage.clear();
    text.clear();
    iccProfile.clear();
    exif.clear();
    hasPhysical = perMetre = false;
    pixelsPerUnitX = pixelsPerUnitY = 0;
}

void AppendPngChunk(std::vector<uint8_t>& out, const char* type, const uint8_t* data, size_t n)
{
    const size_t at = out.size();
    out.resize(at + 12 + n);
    PutBigEndian32(&out[at], uint32_t(n));
    std::memcpy(&out[at + 4], type, 4);
    if (n)
        std::memcpy(&out[at + 8], data, n);
    PutBigEndian32(&out[at + 8 + n], libdeflate_crc32(0, &out[at + 4], 4 + n));
}

bool AppendPngText(std::vector<uint8_t>& out, const std::string& keyword, const std::string& text)
{
    // The keyword in Latin-1: UTF-8 of code points up to 255.
    std::string latin1;
    for (size_t i = 0; i < keyword.size(); ++i) {
        const uint8_t c = uint8_t(keyword[i]);
        if (c < 0x80) {
            latin1 += char(c);
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < keyword.size() && (uint8_t(keyword[i + 1]) & 0xC0) == 0x80) {
            latin1 += char(((c & 0x03) << 6) | (uint8_t(keyword[++i]) & 0x3F));
        } else {
            return false;
        }
    }
    if (latin1.empty() || latin1.size() > 79 || latin1.front() == ' ' || latin1.back() == ' ' ||
        latin1.find("  ") != std::string::npos)
        return false;
    for (const char ch : latin1) {
        const uint8_t c = uint8_t(ch);
        if (c < 32 || (c > 126 && c < 161))
            return false;
    }
    bool ascii = true;
    for (const char ch : text)
        ascii = ascii && uint8_t(ch) < 0x80 && ch != 0;
    std::vector<uint8_t> body(latin1.begin(), latin1.end());
    body.push_back(0);
    if (!ascii) {
        if (text.find('\0') != std::string::npos)
            return false;
        // iTXt: uncompressed, no language, no translated keyword.
        body.insert(body.end(), {0, 0, 0, 0});
    }
    body.insert(body.end(), text.begin(), text.end());
    AppendPngChunk(out, ascii ? "tEXt" : "iTXt", body.data(), body.size());
    return true;
}

bool AppendPngIccProfile(std::vector<uint8_t>& out, const uint8_t* profile, size_t n)
{
    const std::unique_ptr<libdeflate_compressor, CompressorFree> owned(libdeflate_alloc_compressor(9));
    libdeflate_compressor* const compressor = owned.get();
    if (!compressor)
        return false;
    static const char kName[] = "ICC profile";
    std::vector<uint8_t> body(kName, kName + sizeof kName);  // with its terminating zero
    body.push_back(0);                                       // deflate
    const size_t at = body.size();
    body.resize(at + libdeflate_zlib_compress_bound(compressor, n));
    const size_t packed = libdeflate_zlib_compress(compressor, profile, n, body.data() + at, body.size() - at);
    if (packed == 0)
        return false;
    body.resize(at + packed);
    AppendPngChunk(out, "iCCP", body.data(), body.size());
    return true;
}

bool EncodePng(const Pixel64* pixels, uint32_t width, uint32_t height, int depth, int level, std::vector<uint8_t>& out,
               std::string& problem, const CodecThreads& threads)
{
    static const std::vector<uint8_t> none;
    return EncodePngWith(pixels, width, height, depth, level, none, none, out, problem, threads);
}

bool EncodePngWith(const Pixel64* pixels, uint32_t width, uint32_t height, int depth, int level,
                   const std::vector<uint8_t>& beforeImage, const std::vector<uint8_t>& afterImage,
                   std::vector<uint8_t>& out, std::string& problem, const CodecThreads& threads)
{
    const size_t rowBytes = size_t(width) * (depth == 8 ? 4 : 8);
    out.clear();
    out.insert(out.end(), kSignature, kSignature + 8);
    uint8_t ihdr[13];
    PutBigEndian32(ihdr, width);
    PutBigEndian32(ihdr + 4, height);
    ihdr[8] = uint8_t(depth == 8 ? 8 : 16);
    ihdr[9] = 6;  // RGBA
    ihdr[10] = ihdr[11] = ihdr[12] = 0;
    AppendPngChunk(out, "IHDR", ihdr, sizeof ihdr);
    out.insert(out.end(), beforeImage.begin(), beforeImage.end());

    if (level == kPngAutoCompression && RunsAsSmall(pixels, width, height, depth)) {
        // Segments of a band of rows each, as many at once as there are threads.
        const uint32_t band = BandRows(rowBytes);
        const int segments = int((height + band - 1) / band);
        std::vector<std::vector<uint8_t>> parts(static_cast<size_t>(segments));
        std::vector<uint32_t> adlers(size_t(segments), 1);
        auto rowOf = [&](int k) { return std::min(height, uint32_t(k) * band); };
        ParallelFor(threads.pool, segments, std::max(threads.count, 1) - 1, [&](int k) {
            RunsSegment(pixels, width, rowOf(k), rowOf(k + 1), height, depth, parts[size_t(k)], adlers[size_t(k)]);
        });
        uint32_t adler = 1;
        std::vector<const std::vector<uint8_t>*> ordered;
        for (int k = 0; k < segments; ++k) {
            adler = CombineAdler32(adler, adlers[size_t(k)], uint64_t(rowOf(k + 1) - rowOf(k)) * (rowBytes + 1));
            ordered.push_back(&parts[size_t(k)]);
        }
        AppendImageData(ordered, adler, out);
    } else {
        const int lzLevel = level == kPngAutoCompression ? 6 : level;
        std::vector<uint8_t> filtered((rowBytes + 1) * height);
        FilterRows(pixels, width, 0, height, depth, lzLevel != 0, filtered.data());
        libdeflate_compressor* compressor = CompressorFor(lzLevel);
        if (!compressor) {
            problem = "cannot start compression (out of memory)";
            return false;
        }
        std::vector<uint8_t> compressed(libdeflate_zlib_compress_bound(compressor, filtered.size()));
        const size_t n = libdeflate_zlib_compress(compressor, filtered.data(), filtered.size(), compressed.data(),
                                                  compressed.size());
        if (n < 6) {
            problem = "compression failed";
            return false;
        }
        // The zlib stream as one part, its header and Adler-32 with it.
        compressed.resize(n);
        const std::vector<uint8_t> body(compressed.begin() + 2, compressed.end() - 4);
        const uint32_t adler = BigEndian32(&compressed[n - 4]);
        AppendImageData({&body}, adler, out);
    }
    out.insert(out.end(), afterImage.begin(), afterImage.end());
    AppendPngChunk(out, "IEND", nullptr, 0);
    return true;
}
