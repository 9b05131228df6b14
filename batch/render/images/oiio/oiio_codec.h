// The image module's codec of every format it reads and writes through
// OpenImageIO (TIFF, OpenEXR, DPX, JPEG; the facts of each from its row,
// formats.h, and its checks from its hooks, oiio_format.h). Samples go
// through the host's conversion tables (frame_samples.h), which give what
// OpenImageIO's conversions give. What image_io.h says of samples, metadata
// and exactness is done here for these formats.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>

#include "batch/render/images/image_codec.h"
#include "batch/render/images/tiff/tiff_strips.h"

/// What the module keeps of an input beside its 16-bit frame: its header as
/// OpenImageIO reads it, and its samples as stored where the output keeps
/// what the frame cannot hold. Filled by this codec's read, by TIFF strips'
/// (tiff/tiff_strip_codec.h), or by another codec's input's metadata.
struct OiioFrame : CodecFrame {
    /// Set by a read, or by another input's metadata (`metadataOnly`).
    bool valid = false;
    /// `spec` holds another codec's input's metadata as attributes alone.
    bool metadataOnly = false;
    /// The input file's modification time, seconds since 1970 (UTC); -1: not known.
    int64_t modified = -1;

    /// An OpenImageIO input's header as read (channels, per-channel sample
    /// types, data and display windows, metadata).
    OIIO::ImageSpec spec;
    /// The input channel that gives red, green, blue and alpha; -1: none (blue
    /// 0, alpha 65535). Grey gives all three colours.
    int colour[4] = {0, 1, 2, -1};
    std::vector<int> extraChannels;  ///< input channels past the colour ones, in order
    /// A TIFF input whose alpha is marked associated (ExtraSamples 1): a TIFF
    /// output is marked so too, its samples as they were.
    bool alphaAssociated = false;
    /// `stored` holds the input's colour samples, which the writer takes for
    /// every pixel the filters left as it was (half or float colour into half
    /// or float output).
    bool colourKept = false;
    bool extrasKept = false;  ///< `stored` holds the extra channels, for an output that writes them
    /// Every input channel as stored (spec.pixel_bytes(true) a pixel, rows
    /// from the top) when colourKept or extrasKept; else unused.
    std::vector<uint8_t> stored;

    /// A TIFF input's first image's tags as stored (tiff_strips.h), which a
    /// TIFF output written through OpenImageIO is given where it lacks them;
    /// empty: none read (another format, or a file the host's reader does not take).
    std::vector<TiffTag> tiffTags;
    bool tiffBigEndian = false;  ///< the byte order of `tiffTags`' values

    /// The subimage read into the frame: of a multi-part OpenEXR, the part drawn on.
    int part = 0;
    /// One other part of a multi-part OpenEXR input, as stored.
    struct OtherPart {
        int index = 0;  ///< its place among the file's parts
        OIIO::ImageSpec spec;
        std::vector<uint8_t> stored;  ///< every channel, spec.image_bytes(true)
    };
    /// For OpenEXR output, every part but `part`, in the file's order; else empty.
    std::vector<OtherPart> otherParts;

    /// What GiveMetadata last gave out, which its views point into.
    std::vector<char> carriedExif;
    std::vector<std::pair<std::string, std::string>> carriedText;

    void Reset() override;
};

class OiioCodec : public ImageCodec {
public:
    std::unique_ptr<CodecFrame> NewFrame() const override;
    CodecAnswer Probe(const ProbeJob& job, ImageHeader& header, std::string& problem) const override;
    CodecAnswer Read(const ReadJob& job, FrameExtras& extras, uint32_t& width, uint32_t& height,
                     std::string& problem) const override;
    /// Writes through OpenImageIO, with what the input kept (none: the frame alone).
    CodecAnswer Write(const WriteJob& job, FrameExtras& extras, std::string& problem) const override;
    bool KeptBytes(const ImageHeader& header, const OutputEncoding& output, uint64_t& bytes) const override;
    /// The input's metadata as a PNG output carries it (oiio_metadata.h).
    CodecAnswer GiveMetadata(FrameExtras& extras, CarriedMetadata& metadata, std::string& problem) const override;
    CodecAnswer TakeMetadata(FrameExtras& extras, const CarriedMetadata& metadata, std::string& problem) const override;
};

const OiioCodec& TheOiioCodec();

/// OpenImageIO's reader of an InputFile, reading through the descriptor the
/// file already has (or a stdio stream of it, for a reader that takes one alone).
class OiioInput {
public:
    OiioInput() = default;
    ~OiioInput();
    /// False with `problem` set.
    bool Open(const std::string& path, const InputFile& file, ImageFormat format, std::string& problem);
    OIIO::ImageInput* operator->() const { return in_.get(); }
    OIIO::ImageInput& operator*() const { return *in_; }

    OiioInput(const OiioInput&) = delete;
    OiioInput& operator=(const OiioInput&) = delete;

private:
    std::unique_ptr<OIIO::Filesystem::IOProxy> proxy_;
    FILE* stream_ = nullptr;
    std::unique_ptr<OIIO::Filesystem::IOFile> stdio_;
    std::unique_ptr<OIIO::ImageInput> in_;
};

/// Which input channels give red, green, blue and alpha, and which are extra.
/// In a format whose channels are named (OpenEXR) the alpha channel is the one
/// named "A", never found by position; in others it is the one the file marks,
/// without a mark the second of two channels and the fourth of four.
/// `spec` has at least one channel.
void ColourLayout(const OIIO::ImageSpec& spec, ImageFormat format, int colour[4], std::vector<int>& extras);

/// The parts of `in` (an OpenEXR file's subimages), their names into `names`
/// in order ("" for a part without one), and the one `asked` names into
/// `chosen` (`asked` empty: the first with channels R, G and B, else the
/// first); `in` is left at that part. False with `problem` set for a name the
/// file lacks ("has no part ... (its parts: ...)").
bool ChoosePart(OIIO::ImageInput& in, const std::string& asked, std::vector<std::string>& names, int& chosen,
                std::string& problem);

/// True for a TIFF whose alpha (its spec's alpha_channel) is marked
/// associated: ExtraSamples 1, as OpenImageIO reads it with
/// oiio:UnassociatedAlpha set.
bool TiffAlphaAssociated(const OIIO::ImageSpec& spec, ImageFormat format);

/// OpenImageIO's type of `samples`.
OIIO::TypeDesc TypeOf(SampleType samples);

/// The first line of what a library reported; `fallback` when it said nothing.
std::string FirstLine(const std::string& text, const char* fallback);

/// "damaged TIFF (why)".
std::string Damaged(ImageFormat format, const std::string& why);

/// Writes the frame through OpenImageIO, as WriteImage (image_io.h) says,
/// with what `held` kept of its input (not valid: the frame alone).
bool WriteWithOiio(const WriteJob& job, const OiioFrame& held, std::string& problem);
