// The image formats of vmrender, one row a format (formats.cpp): every fact
// about a format that code outside its own folder decides by. Adding a
// format is a row here, its folder, and its codecs in the registries
// (host_codecs.cpp for the host's, oiio/module_codecs.cpp for the module's).
//
// The room (batch/render/images/) holds a folder a format for the code of
// that format alone, whichever program it runs in:
//   png/      the host's PNG codec (checks, row decoder, encoder, fast coder)
//   openexr/  the host's OpenEXR chunks (a fast path without the module), and
//             the module's checks of an OpenEXR header before OpenImageIO
//   tiff/     TIFF strips (the module's fast path before OpenImageIO)
//   dpx/, jpeg/  what the module checks of those files before OpenImageIO
//   oiio/     the module's OpenImageIO codec and its metadata
//   module/   the boundary of the image module (image_module.h) and the
//             host's codec that forwards to it
// and at the top what every format shares: this table, the codec interface
// (image_codec.h), the calls the rest of vmrender makes (image_io.h), input
// files (input_file.h) and the sample tables (frame_samples.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

/// A format's value is its row's place in the table, and crosses the image
/// module's boundary as an int: new formats go at the end.
enum class ImageFormat { Png, Tiff, OpenExr, Dpx, Jpeg };

/// How samples are stored in an output file; crosses the image module's
/// boundary as an int: new types go at the end. Uint10 and Uint12 are codes
/// of 10 and 12 bits (DPX, TIFF), which the host's 16 bits hold as
/// c * 65535 / (2^bits - 1) rounded.
enum class SampleType { Uint8, Uint16, Half, Float, Uint10, Uint12 };

/// Every sample type, in the order --depth names them.
constexpr SampleType kSampleTypes[] = {SampleType::Uint8,  SampleType::Uint10, SampleType::Uint12,
                                       SampleType::Uint16, SampleType::Half,   SampleType::Float};

/// Bits of an integer sample type's codes (8, 10, 12, 16); 0 for half and float.
int CodeBits(SampleType type);

/// A set of sample types, one bit each (1 << SampleType).
using SampleTypes = unsigned;
constexpr SampleTypes SampleBit(SampleType type) { return 1u << unsigned(type); }

/// How a format's header holds a frame rate, as OpenImageIO names it.
enum class FrameRateField {
    None,
    Rational,  ///< "FramesPerSecond", a rational (OpenEXR)
    Number,    ///< "dpx:FrameRate", a float (DPX)
};

/// Bytes a file of a format may start with: `bytes` at 0 and, when `also`
/// is given, `also` at `alsoAt`.
struct FormatMagic {
    const char* bytes = nullptr;  ///< null: no more alternatives
    size_t size = 0;
    const char* also = nullptr;
    size_t alsoAt = 0;
    size_t alsoSize = 0;
};

/// Metadata a format's files hold, as bits.
enum : unsigned {
    kHoldsText = 1u << 0,  ///< descriptions, authors and other text
    kHoldsIccProfile = 1u << 1,
    kHoldsExif = 1u << 2,
    kHoldsResolution = 1u << 3,  ///< pixels per unit, or the aspect ratio
    kHoldsTimecode = 1u << 4,
    kHoldsAttributes = 1u << 5,  ///< any named attribute of one value
};

struct FormatRow {
    ImageFormat format;
    const char* name;  ///< in messages: "OpenEXR"
    /// OpenImageIO's name of its reader and writer ("openexr"), which the
    /// image module reads and writes it with where its row needs the module;
    /// null: OpenImageIO has none.
    const char* libraryName;
    FormatMagic magic[2];       ///< its files' first bytes, either alternative
    const char* extensions[3];  ///< of an output path, lower case, the usual one first; null ends them
    SampleTypes samples;        ///< what its files store
    /// An output's samples when none are asked for and the input's half or
    /// float samples are not kept.
    SampleType defaultSamples;
    bool alpha;          ///< stores alpha (JPEG: red, green and blue alone)
    bool extraChannels;  ///< stores channels past RGBA
    bool channelTypes;   ///< each channel of its own sample type (OpenEXR)
    /// Channels are told by name alone: a fourth channel without a name is
    /// no alpha (OpenEXR).
    bool namedChannels;
    bool premultiplied;  ///< its alpha is associated (OpenEXR's always is)
    /// Its writer takes a compression by OpenImageIO's name (TIFF, OpenEXR):
    /// a sequence into its own format keeps the input's.
    bool namedCompression;
    /// A writer setting of OpenImageIO's that every file takes ("jpeg:95"); null: none.
    const char* fixedCompression;
    unsigned metadata;  ///< kHolds* bits
    FrameRateField frameRate;
    /// Its writer dates a file that is given no date by the clock: it is
    /// given the input's date, so that a frame written again gives the same bytes.
    bool datedByClock;
    bool storesFileName;  ///< its header names its file (DPX)
    /// Read and written through the image module (vmrender-images.so, which
    /// links OpenImageIO); the host may still read and write some of its
    /// files itself (its host codecs, host_codecs.cpp).
    bool needsModule;
};

/// The table's rows, for a range-for.
struct FormatRows {
    const FormatRow* first;
    const FormatRow* last;
    const FormatRow* begin() const { return first; }
    const FormatRow* end() const { return last; }
};
/// Every format, in the order of ImageFormat.
FormatRows AllFormats();
/// The row of `format`.
const FormatRow& RowOf(ImageFormat format);

/// "PNG", "TIFF", "OpenEXR", "DPX", "JPEG".
const char* FormatName(ImageFormat format);

/// "8", "10", "12", "16", "half", "float".
const char* SampleTypeName(SampleType type);

/// The sample type `name` names, as SampleTypeName gives it; false when none.
bool SampleTypeOfName(const std::string& name, SampleType& type);

/// What --depth takes, in words, for its usage line:
/// "8 or 16 (or 10 or 12 for DPX and TIFF, half or float for OpenEXR and TIFF)".
std::string SampleTypeChoices();

/// The format of a file by its first bytes (`n` of them at `d`); false when
/// no format it reads. `other` then names a known image format that is not
/// read ("GIF"), or is left as it was.
bool FormatOfBytes(const uint8_t* d, size_t n, ImageFormat& format, std::string& other);

/// The format an output path asks for by its extension (any case); PNG for
/// a name of no format's extension.
ImageFormat FormatOfOutput(const std::string& path);

/// True when `format` stores `samples`; otherwise false with `problem` set
/// ("JPEG does not store 16-bit samples").
bool FormatTakes(ImageFormat format, SampleType samples, std::string& problem);

/// True for the formats that store channels past RGBA.
bool FormatHoldsExtraChannels(ImageFormat format);

/// The names of the formats whose rows `pick` takes, in the table's order
/// (by name when `byName`), as a list in words: "TIFF, OpenEXR, DPX and JPEG".
std::string FormatNames(bool (*pick)(const FormatRow&), bool byName = false);
