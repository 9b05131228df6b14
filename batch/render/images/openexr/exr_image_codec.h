// OpenEXR files the host reads and writes itself, without the image module
// (exr_frame.h): a fast path before the module's codec, which passes every
// file, output or frame it does not take.
#pragma once

#include "batch/render/images/image_codec.h"

class ExrChunkCodec : public ImageCodec {
public:
    std::unique_ptr<CodecFrame> NewFrame() const override;
    /// Done without attributes asked for; with them, passes the header it
    /// found (hostReads set) for the module to complete.
    CodecAnswer Probe(const ProbeJob& job, ImageHeader& header, std::string& problem) const override;
    CodecAnswer Read(const ReadJob& job, FrameExtras& extras, uint32_t& width, uint32_t& height,
                     std::string& problem) const override;
    /// Writes a frame this codec read, into OpenEXR; passes any other.
    CodecAnswer Write(const WriteJob& job, FrameExtras& extras, std::string& problem) const override;
    bool KeptBytes(const ImageHeader& header, const OutputEncoding& output, uint64_t& bytes) const override;
    bool TakesRunAlone(const ImageHeader& first, ImageFormat output, const SampleType* samples) const override;
};

const ExrChunkCodec& TheExrChunkCodec();
