// The image module's registry (module_codecs.cpp): the codecs of each format
// it reads and writes, in the order they are tried, and what it does for
// each format around OpenImageIO's reader (a format's hooks, in its own
// folder).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "batch/render/images/image_codec.h"

/// What the module does for one format around OpenImageIO's reader: checks of
/// a file made before OpenImageIO sizes anything from it, and the reader's
/// quirks. The defaults do nothing.
class OiioFormatHooks {
public:
    virtual ~OiioFormatHooks() = default;
    /// The frame's size from the file, found before OpenImageIO opens it
    /// (whose decoder sizes buffers from it as it opens); false when not found.
    virtual bool FrameSize(const InputFile& file, uint32_t& width, uint32_t& height) const
    {
        (void)file, (void)width, (void)height;
        return false;
    }
    /// False with `problem` set when the header of `file` (`head`: its first
    /// `headBytes` bytes) claims more than the file holds in a field that
    /// OpenImageIO sizes a buffer from before it reads it: a 2 KiB file must
    /// not cost gigabytes.
    virtual bool HeaderFits(const InputFile& file, const uint8_t* head, size_t headBytes, std::string& problem) const
    {
        (void)file, (void)head, (void)headBytes, (void)problem;
        return true;
    }
    /// What is wrong with the extent of the image data the header calls for,
    /// once OpenImageIO has opened the file; empty when nothing.
    virtual std::string DataProblem(const InputFile& file) const
    {
        (void)file;
        return std::string();
    }
    /// True for a line the reader reports that leaves the image data whole.
    virtual bool HarmlessReport(const std::string& line) const
    {
        (void)line;
        return false;
    }
    /// The reader takes a stdio stream of the file rather than the host's reads of it.
    virtual bool ReadsStream() const { return false; }
};

/// The hooks of `format` (the defaults for a format with none).
const OiioFormatHooks& HooksOf(ImageFormat format);

/// The module's codecs of `format`, in the order they are tried.
const std::vector<const ImageCodec*>& ModuleCodecs(ImageFormat format);

/// The hooks of the formats that have some, each in its format's folder.
const OiioFormatHooks& ExrHooks();
const OiioFormatHooks& DpxHooks();
const OiioFormatHooks& JpegHooks();
