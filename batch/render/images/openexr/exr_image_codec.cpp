#include "batch/render/images/openexr/exr_image_codec.h"

#include "batch/render/images/openexr/exr_frame.h"

namespace {

struct ExrChunkFrame : CodecFrame {
    ExrFrame exr;
    void Reset() override { exr.Reset(); }
};

}  // namespace

std::unique_ptr<CodecFrame> ExrChunkCodec::NewFrame() const { return std::make_unique<ExrChunkFrame>(); }

CodecAnswer ExrChunkCodec::Probe(const ProbeJob& job, ImageHeader& header, std::string&) const
{
    // A part asked for by name is the module's to find (a one-part file's name is in its attributes).
    header.hostReads = job.part.empty() && ExrFrame::Probe(job.file, header);
    return header.hostReads && !job.attributes ? CodecAnswer::Done : CodecAnswer::Passed;
}

CodecAnswer ExrChunkCodec::Read(const ReadJob& job, FrameExtras& extras, uint32_t& width, uint32_t& height,
                                std::string&) const
{
    ExrFrame& exr = extras.Of<ExrChunkFrame>(*this).exr;
    return exr.Read(job.file, job.output, job.pixels, job.capacity, width, height) ? CodecAnswer::Done
                                                                                   : CodecAnswer::Passed;
}

CodecAnswer ExrChunkCodec::Write(const WriteJob& job, FrameExtras& extras, std::string& problem) const
{
    ExrChunkFrame* const frame = extras.Reader() == this ? extras.Made<ExrChunkFrame>(*this) : nullptr;
    if (!frame || !frame->exr.Holds() || job.encoding.format != ImageFormat::OpenExr)
        return CodecAnswer::Passed;
    return frame->exr.Write(job.path, job.pixels, job.changed, job.pixelsDone, problem) ? CodecAnswer::Done
                                                                                        : CodecAnswer::Failed;
}

bool ExrChunkCodec::KeptBytes(const ImageHeader& header, const OutputEncoding& output, uint64_t& bytes) const
{
    // Its header and offset table alone, and the file open.
    if (!header.hostReads || output.format != ImageFormat::OpenExr || output.samples != header.samples ||
        output.fileCompression != header.compression)
        return false;
    bytes = 0;
    return true;
}

bool ExrChunkCodec::TakesRunAlone(const ImageHeader& first, ImageFormat output, const SampleType* samples) const
{
    // Read by this codec's probe (hostReads), into OpenEXR of its samples.
    return first.format == ImageFormat::OpenExr && first.hostReads && output == ImageFormat::OpenExr &&
           (!samples || *samples == first.samples);
}

const ExrChunkCodec& TheExrChunkCodec()
{
    static const ExrChunkCodec codec;
    return codec;
}
