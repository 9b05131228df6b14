// Image files of the native batch host: PNG through libspng (reading) and the
// host's own encoder over libdeflate (writing); TIFF, OpenEXR, DPX and JPEG
// through OpenImageIO. In memory a frame is always the host's 64-bit pixel:
// red, green, blue, alpha, 16 bits each, row-major from the top.
//
// Samples: 8-bit samples are widened by 257; half and float samples are
// clipped to 0..1 and scaled to 0..65535, rounded; grey is copied to red,
// green and blue; no alpha means 65535. Written back, 8-bit samples are
// rounded to nearest and half/float samples are v / 65535.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "batch/common/frame_limits.h"

/// One pixel as the host stores it.
struct Pixel64 {
    uint16_t r, g, b, a;
};
static_assert(sizeof(Pixel64) == 8, "the host's 64-bit pixel");


enum class ImageFormat { Png, Tiff, OpenExr, Dpx, Jpeg };

/// "PNG", "TIFF", "OpenEXR", "DPX", "JPEG".
const char* FormatName(ImageFormat format);

/// What a file's first bytes say.
struct ImageHeader {
    ImageFormat format = ImageFormat::Png;
    uint32_t width = 0;
    uint32_t height = 0;
    bool floatSamples = false;  ///< half or float samples (OpenEXR, float TIFF)
    std::string compression;    ///< TIFF, OpenEXR: the file's compression as OpenImageIO names it
};

/// Reads the header of the image at `path`. False with `problem` set:
/// "missing", "is a directory", "unreadable (...)", "not an image",
/// "unsupported image format (GIF); ...", a damaged header, or a frame the host
/// cannot take (wider or higher than kMaxFrameSide, more than kMaxFramePixels).
bool ProbeImage(const std::string& path, ImageHeader& header, std::string& problem);

/// Decodes the whole image at `path` into `pixels` (room for `capacity`
/// pixels), setting `width` and `height`. False with `problem` set for a file
/// that cannot be read, damaged data (for PNG: a bad chunk CRC, a bad Adler-32,
/// a palette index beyond the palette, data beyond what the header calls for,
/// a truncated file), or an image larger than `capacity`.
bool ReadImage(const std::string& path, Pixel64* pixels, size_t capacity, uint32_t& width, uint32_t& height,
               std::string& problem);

/// How samples are stored in an output file.
enum class SampleType { Uint8, Uint16, Half, Float };

/// "8", "16", "half", "float".
const char* SampleTypeName(SampleType type);

struct OutputEncoding {
    ImageFormat format = ImageFormat::Png;
    SampleType samples = SampleType::Uint16;
    int compression = 6;  ///< PNG: deflate level 0 (stored) to 9 (smallest)
    std::string fileCompression;  ///< TIFF, OpenEXR: OpenImageIO's name ("zip", "none"); empty: its default
};

/// The format an output path asks for by its extension (.png, .tif, .tiff,
/// .exr, .dpx, .jpg, .jpeg, any case); PNG for any other name.
ImageFormat FormatOfOutput(const std::string& path);

/// True when `format` stores `samples`; otherwise false with `problem` set.
bool FormatTakes(ImageFormat format, SampleType samples, std::string& problem);

/// Writes a frame to the file `path` (which the caller made, empty, under a
/// temporary name), whole and flushed to the disk: RGBA, except JPEG (RGB).
/// False with `problem` set; the caller removes the file then.
bool WriteImage(const std::string& path, const Pixel64* pixels, uint32_t width, uint32_t height,
                const OutputEncoding& encoding, std::string& problem);

/// PNG alone, for the bench and the tests: the host's encoder (RGBA, 8 or 16
/// bits, adaptive row filters, deflate by libdeflate at `level`, 0 to 9).
bool EncodePng(const Pixel64* pixels, uint32_t width, uint32_t height, int depth, int level,
               std::vector<uint8_t>& out, std::string& problem);
/// Decodes a PNG held in memory (see ReadImage).
bool DecodePng(const uint8_t* data, size_t size, Pixel64* pixels, size_t capacity, uint32_t& width,
               uint32_t& height, std::string& problem);
