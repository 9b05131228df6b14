// The one interface of every codec, in vmrender and in its image module: the
// host's own PNG (png/), its OpenEXR chunks (openexr/), the image module as
// the host sees it (module/), and inside the module TIFF strips (tiff/) and
// OpenImageIO (oiio/). A format's codecs are tried in the order its registry
// gives (host_codecs.cpp; oiio/module_codecs.cpp in the module): a fast path
// first, which passes what it does not take, then the general codec.
//
// No codec lets an exception out for a failure it reports: the module's
// table catches what its codecs throw; the host's callers catch the rest as
// image_io.h says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "batch/render/images/image_types.h"
#include "batch/render/images/input_file.h"

/// A codec's answer: done; failed (`problem` set); or passed: not of the kind
/// this codec takes, nothing decided (a read may have written pixels), and the
/// format's next codec is asked.
enum class CodecAnswer { Done, Failed, Passed };

/// What one codec keeps of a frame's input beside its 16-bit pixels, from the
/// read to the write, for one frame slot. Made by the codec the first time the
/// slot needs it; its buffers stay allocated from frame to frame.
class CodecFrame {
public:
    virtual ~CodecFrame() = default;
    /// Before each read into the slot: nothing of the last frame counts any
    /// more (buffers stay; an input held open is let go).
    virtual void Reset() = 0;
};

class ImageCodec;

/// Every codec's frame of one slot, and which codec's read the slot holds.
/// Codecs find their own frame here, and the reader's when they write what
/// another read.
class FrameExtras {
public:
    FrameExtras();
    ~FrameExtras();
    FrameExtras(FrameExtras&&) noexcept;
    FrameExtras& operator=(FrameExtras&&) noexcept;
    FrameExtras(const FrameExtras&) = delete;
    FrameExtras& operator=(const FrameExtras&) = delete;

    /// Frees every codec's frame, for a slot that holds no frame again.
    void ReleaseMemory();

    /// Before a read: every frame Reset, no reader.
    void BeginRead();
    /// The codec whose read the slot holds; null: no read, or it failed.
    const ImageCodec* Reader() const { return reader_; }
    void SetReader(const ImageCodec* codec) { reader_ = codec; }

    /// The frame of `codec`, of its own type `Frame`, made on first use
    /// (std::bad_alloc when it cannot be).
    template <typename Frame>
    Frame& Of(const ImageCodec& codec)
    {
        return static_cast<Frame&>(Get(codec));
    }
    /// The frame of `codec` when one was made; null otherwise.
    template <typename Frame>
    Frame* Made(const ImageCodec& codec) const
    {
        return static_cast<Frame*>(Find(codec));
    }

private:
    CodecFrame& Get(const ImageCodec& codec);
    CodecFrame* Find(const ImageCodec& codec) const;

    std::vector<std::pair<const ImageCodec*, std::unique_ptr<CodecFrame>>> frames_;
    const ImageCodec* reader_ = nullptr;
};

/// An input's metadata as a writer of another codec takes it: its text, ICC
/// profile, Exif block (the TIFF structure, without JPEG's "Exif\0\0") and
/// pixel size. Views into the frame of the codec that gave it, valid until
/// that frame's next use.
struct CarriedMetadata {
    struct Text {
        std::string_view keyword, text;
    };
    std::vector<Text> text;
    const uint8_t* icc = nullptr;
    size_t iccBytes = 0;
    const uint8_t* exif = nullptr;
    size_t exifBytes = 0;
    bool hasPhysical = false;
    uint32_t pixelsPerUnitX = 0, pixelsPerUnitY = 0;
    bool perMetre = false;  ///< per metre; else the aspect ratio alone
    /// The input file's modification time, seconds since 1970 (UTC); -1: not known.
    int64_t modified = -1;
};

/// A probe: `file` (at `path`) is of `format` by its first bytes, `head` (the
/// first `headBytes` of them, at most 64).
struct ProbeJob {
    const std::string& path;
    const InputFile& file;
    ImageFormat format;
    const uint8_t* head;
    size_t headBytes;
    bool attributes;  ///< header.attributes are wanted (per-frame text); else they may be left empty
    /// The part of a multi-part OpenEXR input the header is of (OutputEncoding::part).
    const std::string& part;
};

/// A read of `file` (at `path`, of `format` by its first bytes) into the slot
/// `pixels` (room for `capacity` pixels), on the way to `output`.
struct ReadJob {
    const std::string& path;
    const InputFile& file;
    ImageFormat format;
    const OutputEncoding& output;
    Pixel64* pixels;
    size_t capacity;
};

/// A write of the slot's frame to the file `path` (made empty by the caller),
/// as WriteImage (image_io.h) says.
struct WriteJob {
    const std::string& path;
    const std::string& name;  ///< the output's path, which `path` takes once whole
    const Pixel64* pixels;
    uint32_t width, height;
    const OutputEncoding& encoding;
    const RowRanges* changed;  ///< null: any row
    const CodecThreads& threads;
    const std::function<void()>& pixelsDone;  ///< empty: none
};

/// Bytes a frame of this input keeps of its samples as stored on the way to
/// `output`, where the 16-bit frame cannot reproduce what the output keeps of
/// them (half or float colour into half or float output, or extra channels
/// into a format that holds them); else 0. For the codecs that keep them.
uint64_t StoredSamplesKept(const ImageHeader& header, const OutputEncoding& output);

class ImageCodec {
public:
    virtual ~ImageCodec() = default;

    /// This codec's frame for a slot.
    virtual std::unique_ptr<CodecFrame> NewFrame() const = 0;

    /// The header of the file. Done: `header` set (its frame size is the
    /// caller's to check); Passed: `header` may hold what this codec found,
    /// for the next codec to complete.
    virtual CodecAnswer Probe(const ProbeJob& job, ImageHeader& header, std::string& problem) const = 0;

    /// Reads the whole frame into the slot, setting `width` and `height`, and
    /// into this codec's frame in `extras` what the output keeps beyond the
    /// 16-bit frame. Done: the caller makes this codec the slot's reader.
    virtual CodecAnswer Read(const ReadJob& job, FrameExtras& extras, uint32_t& width, uint32_t& height,
                             std::string& problem) const = 0;

    /// Writes the slot's frame, with what `extras` holds of its input (its
    /// reader may be another codec, or none).
    virtual CodecAnswer Write(const WriteJob& job, FrameExtras& extras, std::string& problem) const = 0;

    /// Bytes a frame of this input keeps beside its 16-bit frame on the way to
    /// `output`, as KeptBytes (image_io.h) says; false: not this codec's to say.
    virtual bool KeptBytes(const ImageHeader& header, const OutputEncoding& output, uint64_t& bytes) const = 0;

    /// The metadata of the input this codec read into `extras`, for a writer
    /// of another codec.
    virtual CodecAnswer GiveMetadata(FrameExtras& extras, CarriedMetadata& metadata, std::string& problem) const
    {
        (void)extras, (void)metadata, (void)problem;
        return CodecAnswer::Passed;
    }
    /// Another codec's input's metadata, into this codec's frame for its write.
    virtual CodecAnswer TakeMetadata(FrameExtras& extras, const CarriedMetadata& metadata, std::string& problem) const
    {
        (void)extras, (void)metadata, (void)problem;
        return CodecAnswer::Passed;
    }

    /// True for the host's codec that forwards to the image module.
    virtual bool NeedsModule() const { return false; }
    /// True when a run whose first input has `first` (as the host's codecs
    /// probe it without the module) into `output`, this codec's format, is
    /// read and written by this codec alone, without the image module;
    /// `samples`: the output's samples when asked for, else null (the input's
    /// own are kept).
    virtual bool TakesRunAlone(const ImageHeader& first, ImageFormat output, const SampleType* samples) const
    {
        (void)first, (void)output, (void)samples;
        return false;
    }
};
