#include "batch/render/images/image_codec.h"

FrameExtras::FrameExtras() = default;
FrameExtras::~FrameExtras() = default;
FrameExtras::FrameExtras(FrameExtras&&) noexcept = default;
FrameExtras& FrameExtras::operator=(FrameExtras&&) noexcept = default;

void FrameExtras::ReleaseMemory()
{
    frames_.clear();
    reader_ = nullptr;
}

void FrameExtras::BeginRead()
{
    reader_ = nullptr;
    for (auto& entry : frames_)
        entry.second->Reset();
}

CodecFrame& FrameExtras::Get(const ImageCodec& codec)
{
    if (CodecFrame* frame = Find(codec))
        return *frame;
    std::unique_ptr<CodecFrame> made = codec.NewFrame();
    if (!made)
        throw std::bad_alloc();
    frames_.emplace_back(&codec, std::move(made));
    return *frames_.back().second;
}

CodecFrame* FrameExtras::Find(const ImageCodec& codec) const
{
    for (const auto& entry : frames_)
        if (entry.first == &codec)
            return entry.second.get();
    return nullptr;
}

uint64_t StoredSamplesKept(const ImageHeader& header, const OutputEncoding& output)
{
    const bool colour =
        header.floatSamples && (output.samples == SampleType::Half || output.samples == SampleType::Float);
    const bool extras = !header.extraChannels.empty() && FormatHoldsExtraChannels(output.format);
    // OpenEXR output carries every other part of a multi-part input as stored.
    const uint64_t parts = output.format == ImageFormat::OpenExr ? header.otherPartBytes : 0;
    return (colour || extras ? uint64_t(header.width) * header.height * header.storedPixelBytes : 0) + parts;
}
