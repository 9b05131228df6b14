// PNG files in and out of 64-bit host pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/geom.h"

/// The largest frame a batch run takes, in pixels: two working copies of it
/// must fit in a 32-bit process beside the frames in flight.
constexpr uint64_t kMaxFramePixels = 40ull * 1000 * 1000;

/// What a PNG file's header says, read without decoding it.
struct PngHeader {
    uint32_t width = 0;
    uint32_t height = 0;
    int bitDepth = 0;   ///< bits per sample: 1, 2, 4, 8 or 16
    int colorType = 0;  ///< 0 grey, 2 RGB, 3 palette, 4 grey+alpha, 6 RGBA
};

/// Reads the header from the first bytes of a file (33 are enough). False with
/// `problem` set when the bytes are not an image ("not an image"), an image of
/// another format ("unsupported image format (JPEG); only PNG is read"), a
/// damaged PNG header, or a PNG this host cannot take (wider or higher than
/// 65535, more than kMaxFramePixels).
bool ProbePng(const uint8_t* data, size_t size, PngHeader& header, std::string& problem);

/// Gives the destination of a decoded image: width * height pixels, row-major;
/// null when it cannot be had.
using PixelDestination = std::function<BMM_Color_64*(int width, int height)>;

/// Decodes a whole PNG of any kind into RGBA with 16 bits a channel: 16-bit
/// samples as stored, 8-bit samples times 257 (smaller depths scaled to 8 bits
/// first), grey copied to red, green and blue, and alpha 65535 where the image
/// has none. False with `problem` set for damaged data or when the destination
/// answers null.
bool DecodePng(const uint8_t* data, size_t size, const PixelDestination& destination,
               std::string& problem);

struct PngEncoding {
    int depth = 16;       ///< 16 or 8 bits a sample
    int compression = 6;  ///< zlib level, 0 (store) to 9 (smallest)
};

/// 16-bit channel value to 8 bits, rounded to nearest: round(v * 255 / 65535).
inline uint8_t EightBitOf(uint16_t v) { return uint8_t((uint32_t(v) * 255u + 32767u) / 65535u); }

/// Encodes `width` x `height` RGBA pixels (row-major) as an RGBA PNG of
/// `encoding.depth` bits a sample: 16-bit samples big-endian as they are, 8-bit
/// samples EightBitOf each channel. Rows are filtered adaptively, except at
/// compression 0. False with `problem` set when zlib fails.
bool EncodePng(const BMM_Color_64* pixels, int width, int height, const PngEncoding& encoding,
               std::vector<uint8_t>& out, std::string& problem);
