// The words every codec and its callers share: the host's pixel, what a
// file's header says, how an output is encoded, rows, threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "batch/common/frame_protocol.h"
#include "batch/render/images/formats.h"

/// One pixel as the host stores it.
struct Pixel64 {
    uint16_t r, g, b, a;
};
static_assert(sizeof(Pixel64) == 8, "the host's 64-bit pixel");

/// What a file's header says.
struct ImageHeader {
    ImageFormat format = ImageFormat::Png;
    uint32_t width = 0;
    uint32_t height = 0;
    bool floatSamples = false;  ///< the colour channels hold half or float samples
    /// The colour channels' samples as an output would store them: Half or
    /// Float for floating-point colour, Uint8 for 8 bits, Uint10 and Uint12
    /// for codes of 10 and 12 bits (DPX, TIFF), Uint16 for any other.
    SampleType samples = SampleType::Uint16;
    std::string compression;                 ///< TIFF, OpenEXR: the file's compression as OpenImageIO names it
    std::vector<std::string> extraChannels;  ///< channels past the colour and alpha ones, by name
    /// What of the file no output keeps, as a phrase of the warning that says
    /// so ("its 16 x 16 tiles and its 4 MIP levels past the first"); empty: nothing.
    std::string notKept;
    /// OpenEXR of several parts: every part's name, in the file's order; empty for one part.
    std::vector<std::string> parts;
    std::string part;             ///< of `parts`, the one the header describes and the text is drawn on
    uint64_t otherPartBytes = 0;  ///< the samples of every other part as stored
    /// OpenEXR: of the kind the host reads and writes itself (openexr/exr_frame.h).
    bool hostReads = false;
    uint32_t storedPixelBytes = 8;  ///< bytes of one pixel of every channel as stored
    /// The display window (the frame the user sees, where text is placed) in
    /// pixels of the data window (the frame read): its corner, which may lie
    /// before or past the data, and its size; shownWidth 0: the data window
    /// itself (every PNG, TIFF, DPX and JPEG).
    int32_t shownX = 0, shownY = 0;
    uint32_t shownWidth = 0, shownHeight = 0;
    /// TIFF, OpenEXR, DPX, JPEG: the file's attributes of one value (text,
    /// numbers, rationals, timecodes) as text, by OpenImageIO's names
    /// ("framesPerSecond" is "FramesPerSecond"); for per-frame text.
    std::map<std::string, std::string> attributes;
};

/// The attribute of a TIFF's header (ImageHeader::attributes) that counts its
/// images when it has more than one: "2" for an image and its thumbnail
/// (OpenImageIO gives an OpenEXR file's parts the same name).
constexpr const char* kImagesAttribute = "oiio:subimages";

/// The attribute of a TIFF's header that names the tags of its first image
/// that a TIFF written anew cannot carry ("330, 400"), when it has any.
constexpr const char* kTagsNotCarriedAttribute = "vellumark:tiffTagsNotCarried";

/// PNG output's compression when none is asked for: per frame, the host's fast
/// coder (Huffman codes and runs, png/deflate_runs.h) where it comes within 1%
/// of deflate level 6's size on a sample of the frame's rows, else level 6.
constexpr int kPngAutoCompression = -1;

struct OutputEncoding {
    ImageFormat format = ImageFormat::Png;
    SampleType samples = SampleType::Uint16;
    /// PNG: deflate level 0 (stored) to 9 (smallest), or kPngAutoCompression.
    int compression = kPngAutoCompression;
    std::string fileCompression;  ///< TIFF, OpenEXR: OpenImageIO's name ("zip", "none"); empty: its default
    /// The part of a multi-part OpenEXR input that is read into the frame, by
    /// name; empty: the first with channels R, G and B, else the first.
    std::string part;
};

class WorkerPool;

/// The threads one frame's encoding may use: `count` at once, the caller's
/// and those of `pool` (none: the caller's alone).
struct CodecThreads {
    WorkerPool* pool = nullptr;
    int count = 1;
};

/// Rows of a frame, as ranges in order.
using RowRanges = std::vector<frame_protocol::RowRange>;
