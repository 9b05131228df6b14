// The boundary of vmrender's image module (vmrender-images.so, beside
// vmrender-main): TIFF, OpenEXR, DPX and JPEG through OpenImageIO, which only
// the module links, so that a run of PNG alone never loads OpenImageIO's
// libraries. vmrender loads it with dlopen when a run needs it
// (module/module_codec.h) and takes this table from its one export.
//
// Plain C across it: numbers, byte and text spans, opaque handles and
// callbacks. No exception leaves the module: a function that fails answers 0
// and gives the problem text (the same texts image_io.h documents) to its
// `problem` sink. Texts are UTF-8 or bytes as the file holds them, given with
// their length (not NUL-terminated unless said).
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/// The table's layout and meaning; the host refuses a module of another.
#define VM_IMAGES_INTERFACE 3u
/// The module's one export: `const VmImagesApi* vellumark_images_module(void)`.
#define VM_IMAGES_ENTRY "vellumark_images_module"

/// What a frame's input holds beyond its 16-bit frame, from its read to its
/// write (FrameExtras, image_codec.h): made and freed by the module, one per frame
/// slot, its buffers kept from frame to frame.
typedef struct VmImagesFrame VmImagesFrame;

/// Receives a text: `to` is the caller's, `text` is valid for the call alone.
typedef struct {
    void* to;
    void (*put)(void* to, const char* text, size_t bytes);
} VmImagesText;

/// What a probe found beyond the numbers of VmImagesHeader, one item a call.
enum {
    VM_IMAGES_COMPRESSION = 0,    ///< `value`: the file's compression as OpenImageIO names it
    VM_IMAGES_EXTRA_CHANNEL = 1,  ///< `value`: a channel past the colour and alpha ones, in order
    VM_IMAGES_ATTRIBUTE = 2,      ///< `name` and `value`: an attribute of one value as text
    VM_IMAGES_NOT_KEPT = 3,       ///< `value`: what of the file no output keeps (ImageHeader::notKept)
    VM_IMAGES_PART = 4,           ///< `value`: a part's name, in the file's order (a file of several parts)
    VM_IMAGES_DRAWN_PART = 5,     ///< `value`: the name of the part the header is of
};
typedef struct {
    void* to;
    void (*put)(void* to, int kind, const char* name, size_t nameBytes, const char* value, size_t valueBytes);
} VmImagesItems;

/// The numbers of ImageHeader (image_types.h); formats and sample types are the
/// values of ImageFormat and SampleType.
typedef struct {
    uint32_t width, height;
    int floatSamples;
    int samples;
    uint32_t storedPixelBytes;
    uint64_t otherPartBytes;
    int32_t shownX, shownY;  ///< ImageHeader's display window
    uint32_t shownWidth, shownHeight;
} VmImagesHeader;

/// An output's encoding as the module needs it (OutputEncoding).
typedef struct {
    int format;
    int samples;
    const char* fileCompression;  ///< NUL-terminated; "": the format's default
    const char* part;             ///< NUL-terminated: the input's part read (OutputEncoding::part); "": the default
} VmImagesEncoding;

/// Rows [first, first + count) of a frame.
typedef struct {
    uint32_t first, count;
} VmImagesRows;

typedef struct {
    const char* keyword;
    size_t keywordBytes;
    const char* text;
    size_t textBytes;
} VmImagesPngText;

/// A PNG's metadata as other formats carry it: its text chunks, ICC profile
/// (inflated), Exif block (eXIf's data) and pixel size (pHYs). Empty spans and
/// hasPhysical 0: none.
typedef struct {
    const VmImagesPngText* text;
    size_t textCount;
    const uint8_t* icc;
    size_t iccBytes;
    const uint8_t* exif;
    size_t exifBytes;
    int hasPhysical;
    uint32_t pixelsPerUnitX, pixelsPerUnitY;
    int perMetre;  ///< pHYs unit 1; else the aspect ratio alone
    /// The PNG file's modification time, seconds since 1970 (UTC); -1: not known.
    int64_t modified;
} VmImagesPngMetadata;

/// Pixels are the host's: red, green, blue, alpha, 16 bits each, row-major
/// from the top (Pixel64). `fd` is the host's descriptor of the file at `path`,
/// `fileBytes` its size; the module reads through it and leaves it open. A
/// function answering int answers 1 for success, 0 for failure.
typedef struct VmImagesApi {
    uint32_t interface;  ///< VM_IMAGES_INTERFACE

    /// A frame holder; null when out of memory.
    VmImagesFrame* (*frameNew)(void);
    void (*frameFree)(VmImagesFrame* frame);

    /// ProbeImage for a file of `format` (not PNG), of its part `part`
    /// (NUL-terminated; "": the default): fills `header` and gives the rest to
    /// `items`. The frame size is left for the host to check.
    int (*probe)(const char* path, int fd, uint64_t fileBytes, int format, const char* part, VmImagesHeader* header,
                 VmImagesItems items, VmImagesText problem);

    /// ReadImage for a file of `format` (not PNG) into `pixels` (room for
    /// `capacity`), and into `frame` what `output` keeps of it.
    int (*read)(const char* path, int fd, uint64_t fileBytes, int format, const VmImagesEncoding* output, void* pixels,
                size_t capacity, VmImagesFrame* frame, uint32_t* width, uint32_t* height, VmImagesText problem);

    /// A PNG input's metadata into `frame`, for an output of another format.
    int (*fromPng)(VmImagesFrame* frame, const VmImagesPngMetadata* metadata, VmImagesText problem);

    /// The metadata of the input read into `frame` (not from a PNG) as a PNG
    /// output carries it, in `metadata` (pixel size per metre): valid until
    /// the frame's next use.
    int (*toPng)(VmImagesFrame* frame, VmImagesPngMetadata* metadata, VmImagesText problem);

    /// WriteImage for an output of a format other than PNG; `frame` null: the
    /// input kept nothing (no read); `changed` null: any row changed. `name`
    /// (NUL-terminated): the output's path, which the file at `path` takes
    /// once whole; a format that stores its file's name (DPX) stores its last
    /// part.
    int (*write)(const char* path, const char* name, const void* pixels, uint32_t width, uint32_t height,
                 const VmImagesEncoding* encoding, VmImagesFrame* frame, const VmImagesRows* changed,
                 size_t changedCount, VmImagesText problem);
} VmImagesApi;

typedef const VmImagesApi* (*VmImagesEntry)(void);

/// The module's export, for a program that links its code (the fuzz targets).
const VmImagesApi* vellumark_images_module(void);

#ifdef __cplusplus
}
#endif
