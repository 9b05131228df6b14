// PNG files through the host's own codec (png_codec.h), without the image
// module: the header from the file's first bytes, the frame decoded from the
// whole file, which is read once. A PNG input keeps its ancillary chunks
// beside its frame: a PNG output carries them as they are; for an output of
// another format its metadata goes to that format's codec as the frame is
// read. A PNG output of an input of another codec takes that input's
// metadata as its write begins.
#pragma once

#include "batch/render/images/image_codec.h"

class PngImageCodec : public ImageCodec {
public:
    std::unique_ptr<CodecFrame> NewFrame() const override;
    CodecAnswer Probe(const ProbeJob& job, ImageHeader& header, std::string& problem) const override;
    CodecAnswer Read(const ReadJob& job, FrameExtras& extras, uint32_t& width, uint32_t& height,
                     std::string& problem) const override;
    CodecAnswer Write(const WriteJob& job, FrameExtras& extras, std::string& problem) const override;
    bool KeptBytes(const ImageHeader& header, const OutputEncoding& output, uint64_t& bytes) const override;
};

const PngImageCodec& ThePngCodec();
