// TIFF files of the kind tiff_strips.h takes, read and written strip by
// strip inside the image module: a fast path before OpenImageIO's codec,
// which passes every other file, and every output but TIFF of the input's
// compression and bits. Its read puts the file's header as OpenImageIO reads
// it in OpenImageIO's codec's frame (oiio/oiio_codec.h), which writes what
// this codec cannot (a strip that outgrows its field) and every other output.
#pragma once

#include "batch/render/images/image_codec.h"

class TiffStripCodec : public ImageCodec {
public:
    std::unique_ptr<CodecFrame> NewFrame() const override;
    /// Passes: OpenImageIO's codec probes TIFF.
    CodecAnswer Probe(const ProbeJob& job, ImageHeader& header, std::string& problem) const override;
    CodecAnswer Read(const ReadJob& job, FrameExtras& extras, uint32_t& width, uint32_t& height,
                     std::string& problem) const override;
    CodecAnswer Write(const WriteJob& job, FrameExtras& extras, std::string& problem) const override;
    /// Passes: the bytes kept are OpenImageIO's codec's to say.
    bool KeptBytes(const ImageHeader& header, const OutputEncoding& output, uint64_t& bytes) const override;
};

const TiffStripCodec& TheTiffStripCodec();
