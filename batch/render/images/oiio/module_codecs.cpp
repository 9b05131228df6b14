#include <vector>

#include "batch/render/images/oiio/oiio_codec.h"
#include "batch/render/images/oiio/oiio_format.h"
#include "batch/render/images/tiff/tiff_strip_codec.h"

namespace {

/// The module's fast paths, a format's in the order they are tried before
/// OpenImageIO's codec, and each format's hooks around OpenImageIO.
struct ModuleRow {
    ImageFormat format;
    const ImageCodec& (*fastPath)();
    const OiioFormatHooks& (*hooks)();
};
const ModuleRow kModuleRows[] = {
    {ImageFormat::Tiff, []() -> const ImageCodec& { return TheTiffStripCodec(); }, nullptr},
    {ImageFormat::OpenExr, nullptr, ExrHooks},
    {ImageFormat::Dpx, nullptr, DpxHooks},
    {ImageFormat::Jpeg, nullptr, JpegHooks},
};

std::vector<std::vector<const ImageCodec*>> Registry()
{
    std::vector<std::vector<const ImageCodec*>> lists;
    for (const FormatRow& row : AllFormats()) {
        std::vector<const ImageCodec*> codecs;
        for (const ModuleRow& m : kModuleRows)
            if (m.format == row.format && m.fastPath)
                codecs.push_back(&m.fastPath());
        codecs.push_back(&TheOiioCodec());
        lists.push_back(std::move(codecs));
    }
    return lists;
}

}  // namespace

const OiioFormatHooks& HooksOf(ImageFormat format)
{
    static const OiioFormatHooks none;
    for (const ModuleRow& m : kModuleRows)
        if (m.format == format && m.hooks)
            return m.hooks();
    return none;
}

const std::vector<const ImageCodec*>& ModuleCodecs(ImageFormat format)
{
    static const std::vector<std::vector<const ImageCodec*>> lists = Registry();
    return lists[size_t(format)];
}
