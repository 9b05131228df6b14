#include "batch/render/images/host_codecs.h"

#include "batch/render/images/module/module_codec.h"
#include "batch/render/images/openexr/exr_image_codec.h"
#include "batch/render/images/png/png_image_codec.h"

namespace {

/// The host's own codecs, a format's in the order they are tried.
struct OwnCodec {
    ImageFormat format;
    const ImageCodec& (*codec)();
};
const OwnCodec kOwnCodecs[] = {
    {ImageFormat::Png, []() -> const ImageCodec& { return ThePngCodec(); }},
    {ImageFormat::OpenExr, []() -> const ImageCodec& { return TheExrChunkCodec(); }},
};

std::vector<std::vector<const ImageCodec*>> Registry()
{
    std::vector<std::vector<const ImageCodec*>> lists;
    for (const FormatRow& row : AllFormats()) {
        std::vector<const ImageCodec*> codecs;
        for (const OwnCodec& own : kOwnCodecs)
            if (own.format == row.format)
                codecs.push_back(&own.codec());
        if (row.needsModule)
            codecs.push_back(&TheModuleCodec());
        lists.push_back(std::move(codecs));
    }
    return lists;
}

}  // namespace

const std::vector<const ImageCodec*>& HostCodecs(ImageFormat format)
{
    static const std::vector<std::vector<const ImageCodec*>> lists = Registry();
    return lists[size_t(format)];
}
