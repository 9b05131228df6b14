// Image files as the rest of vmrender reads and writes them, whatever their
// format: each call goes to the format's codecs (host_codecs.h) in turn. PNG
// goes through the host's own checks and row decoder (libspng for interlaced,
// palette and tRNS images) and the host's own encoder over libdeflate; TIFF,
// OpenEXR, DPX and JPEG through OpenImageIO in the image module
// (module/image_module.h), which is loaded the first time a file or an output
// of those formats, or a PNG input's metadata for one, needs it, but for the
// OpenEXR files the host reads and writes itself (openexr/exr_frame.h). A
// call that cannot have the module answers false with the module's line
// (module/module_codec.h). Every input is opened once for its probe and once
// for each frame read from it.
//
// The filters see a frame of the host's 64-bit pixels: red, green, blue, alpha,
// 16 bits each, row-major from the top. Samples: 8-bit samples are widened by
// 257; half and float samples are clipped to 0..1 and scaled to 0..65535,
// rounded (NaN as 0); grey is copied to red, green and blue; no alpha means
// 65535. Written back, 8-bit samples are rounded to nearest and half/float
// samples are v / 65535.
//
// What the 16-bit frame cannot hold travels beside it (FrameExtras): where the
// output stores half or float samples, a half or float input's own samples, so
// that a pixel the filters leave as it was is written from the input's samples
// (bit for bit where the output's sample type is the input's), and a pixel they
// change takes the filter's value; channels past the colour ones, for outputs
// that hold them (OpenEXR, TIFF); and the input's header metadata.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "batch/common/frame_limits.h"
#include "batch/render/images/formats.h"
#include "batch/render/images/image_codec.h"
#include "batch/render/images/image_types.h"

/// True when the file at `path` is, by its first bytes, of a format that the
/// image module reads (an unreadable file: false).
bool NeedsImageModule(const std::string& path);

/// Reads the header of the image at `path`, opening it once. False with
/// `problem` set: "missing", "is a directory", "unreadable (...)", "not an
/// image", "unsupported image format (GIF); ...", a damaged header, or a frame
/// the host cannot take (wider or higher than 65535, more than kMaxFramePixels).
/// Without `attributes`, `header.attributes` may be left empty, which lets an
/// OpenEXR header the host reads itself (openexr/exr_frame.h) be read without the
/// image module; its chunks are checked when the frame is read.
/// `part`: of a multi-part OpenEXR input, the part the header is of (OutputEncoding::part);
/// one it does not have is refused ("has no part ... (its parts: ...)").
bool ProbeImage(const std::string& path, ImageHeader& header, std::string& problem, bool attributes = true,
                const std::string& part = std::string());

/// The header of the image at `path` (attributes left empty) when the host
/// reads it without the image module: a PNG, or an OpenEXR file of the kind
/// openexr/exr_frame.h takes; false for any other file, or one that cannot be
/// used.
bool ProbeWithoutModule(const std::string& path, ImageHeader& header);

/// What of a run needs the image module, known before any input is probed:
/// its output's format, or its first input's (the module then loads beside
/// the rest of the planning).
struct ModuleUse {
    bool output = false;  ///< the output's format needs it (its row says so)
    bool inputs = false;  ///< the first input is of a format the module reads
};
/// Of a run whose first input is at `firstInput` (empty: none) into `output`
/// (`samples`: the output's samples when asked for, else null), whose inputs'
/// attributes are wanted when `attributes`: nothing, when the host's own codec
/// of the first input reads and writes such a run alone (OpenEXR into OpenEXR
/// of its own samples, without attributes, openexr/exr_frame.h).
ModuleUse ModuleUseOfRun(const std::string& firstInput, ImageFormat output, const SampleType* samples, bool attributes);

/// What an output of `format` leaves out of this input's channels ("its
/// channels past RGBA (Z, N.x) are not written: ..."); empty when nothing.
std::string ChannelsNotWritten(const ImageHeader& header, ImageFormat format);

/// What an output of `format` leaves out of this input's parts ("its parts
/// other than "beauty" (depth, right) are not written: ..."); empty when nothing.
std::string PartsNotWritten(const ImageHeader& header, ImageFormat format);

/// What an output leaves out of this input's images past its first (a TIFF's
/// thumbnail or pages: "its 1 later image (a thumbnail or page) is not
/// written: ..."); empty when it has one image.
std::string ImagesNotWritten(const ImageHeader& header);

/// What a TIFF output written anew (through OpenImageIO: another depth or
/// compression, a tiled or planar input) leaves out of this TIFF input's
/// tags ("its tags 330, 400 are not carried: ..."); empty for another format
/// or for an input whose tags it all carries.
std::string TagsNotCarried(const ImageHeader& header, ImageFormat output);

/// Bytes a frame of this input keeps beside its 16-bit frame on the way to
/// `output`: its samples as stored where the 16-bit frame cannot reproduce
/// what the output keeps of them (half or float colour into half or float
/// output, or extra channels into a format that holds them); 0 otherwise,
/// and for an OpenEXR input the host reads itself into OpenEXR that keeps it
/// as it is (openexr/exr_frame.h keeps its header alone, and the file open).
uint64_t KeptBytes(const ImageHeader& header, const OutputEncoding& output);

/// Decodes the whole image at `path` (opened once) into `pixels` (room for
/// `capacity` pixels), setting `width` and `height`, and into `extras` what
/// `output` keeps beyond the 16-bit frame. False with `problem` set for a file
/// that cannot be read, damaged data (whatever its library reports: a bad
/// chunk CRC or Adler-32, a truncated file, data that does not fit its
/// header's size; for PNG also a palette index beyond the palette and data
/// beyond what the header calls for), or an image larger than `capacity`
/// (checked before anything is allocated for its pixels).
bool ReadImage(const std::string& path, const OutputEncoding& output, Pixel64* pixels, size_t capacity,
               FrameExtras& extras, uint32_t& width, uint32_t& height, std::string& problem);

/// Writes a frame (`pixels` as the filters left it, `extras` as ReadImage left
/// them for it) to the file `path` (which the caller made, empty, under a
/// temporary name), whole and flushed to the disk: RGBA (JPEG: RGB), then the
/// extra channels where the format holds them, with the input's metadata where
/// the format holds it. `changed`: the rows the filters may have changed
/// (every other row holds what ReadImage put there); null: any row. False
/// with `problem` set; the caller removes the file then. `pixelsDone`, when
/// given, is called once neither `pixels` nor `extras` is read again, by the
/// writers that know it before the file is flushed (PNG, and OpenEXR the host
/// writes itself), so that their slot can take the next frame while this
/// one's bytes reach the disk; others read them until the return. `name`:
/// the output's path, which the file at `path` takes once whole (empty:
/// `path` itself), for the formats that store their file's name (DPX).
///
/// The bytes written depend on the frame, `encoding`, `extras` and `name`
/// alone: not on `threads`, nor on when the write runs. A writer that dates
/// its file by the clock (TIFF and OpenEXR through OpenImageIO) is given the
/// input's own date, else its file's modification time.
bool WriteImage(const std::string& path, const Pixel64* pixels, uint32_t width, uint32_t height,
                const OutputEncoding& encoding, FrameExtras& extras, std::string& problem,
                const CodecThreads& threads = CodecThreads(), const RowRanges* changed = nullptr,
                const std::function<void()>& pixelsDone = {}, const std::string& name = std::string());

/// PNG alone, for the bench and the tests: the host's encoder (RGBA, 8 or 16
/// bits, adaptive row filters; deflate by libdeflate at `level`, 0 to 9, or
/// kPngAutoCompression), on `threads`.
bool EncodePng(const Pixel64* pixels, uint32_t width, uint32_t height, int depth, int level, std::vector<uint8_t>& out,
               std::string& problem, const CodecThreads& threads = CodecThreads());
/// Decodes a PNG held in memory (see ReadImage).
bool DecodePng(const uint8_t* data, size_t size, Pixel64* pixels, size_t capacity, uint32_t& width, uint32_t& height,
               std::string& problem);
