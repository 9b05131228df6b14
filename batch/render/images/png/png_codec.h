// The host's PNG codec on bytes in memory (png_codec.cpp): the decoder, which
// also gives a PNG input's ancillary chunks, and the encoder, which writes the
// chunks a frame carries. The PNG files of a run go through png_image_codec.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "batch/render/images/image_types.h"

/// A PNG input's ancillary chunks, as the walk over its chunks found them.
struct PngAncillary {
    /// Whole chunks (length, type, data, CRC) that a PNG output carries as they
    /// are: the safe-to-copy ones, and the colour and pixel-size ones whose
    /// meaning the host does not change (gAMA, cHRM, sRGB, iCCP, cICP, mDCV,
    /// cLLI). Before and after the image data, in the input's order.
    std::vector<uint8_t> beforeImage, afterImage;
    /// For other outputs: tEXt, zTXt and iTXt as keyword and UTF-8 text.
    std::vector<std::pair<std::string, std::string>> text;
    std::vector<uint8_t> iccProfile;  ///< iCCP's profile, inflated; empty: none
    std::vector<uint8_t> exif;        ///< eXIf's data; empty: none
    bool hasPhysical = false;         ///< pHYs seen: the next three hold it
    uint32_t pixelsPerUnitX = 0, pixelsPerUnitY = 0;
    bool perMetre = false;  ///< pHYs unit 1; else the aspect ratio alone

    void Clear();
};

/// Decodes a PNG held in memory into `pixels` (room for `capacity`), as
/// ReadImage (image_io.h) says; `ancillary` (when not null) gets its ancillary
/// chunks.
bool DecodePngWith(const uint8_t* data, size_t size, Pixel64* pixels, size_t capacity, uint32_t& width,
                   uint32_t& height, PngAncillary* ancillary, std::string& problem);

/// Encodes a frame as EncodePng (image_io.h) does, with `beforeImage` and
/// `afterImage` (whole chunks) written before and after the image data.
bool EncodePngWith(const Pixel64* pixels, uint32_t width, uint32_t height, int depth, int level,
                   const std::vector<uint8_t>& beforeImage, const std::vector<uint8_t>& afterImage,
                   std::vector<uint8_t>& out, std::string& problem, const CodecThreads& threads);

/// Appends one chunk (length, type, data, CRC) to `out`.
void AppendPngChunk(std::vector<uint8_t>& out, const char* type, const uint8_t* data, size_t n);
/// Appends a text chunk: tEXt when `text` is ASCII, else iTXt (UTF-8). False
/// (nothing appended) for a keyword PNG cannot hold (1 to 79 Latin-1
/// printable characters, no leading, trailing or double spaces).
bool AppendPngText(std::vector<uint8_t>& out, const std::string& keyword, const std::string& text);
/// Appends an iCCP chunk holding `profile`. False when it cannot be compressed.
bool AppendPngIccProfile(std::vector<uint8_t>& out, const uint8_t* profile, size_t n);
