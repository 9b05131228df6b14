#include "batch/render/images/oiio/oiio_metadata.h"

#include <cmath>
#include <cstring>
#include <string>

#include <OpenImageIO/tiffutils.h>

#include "batch/render/images/formats.h"

using OIIO::TypeDesc;

namespace {

bool StartsWithText(const std::string& s, const char* prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

/// A texture's attributes, which no longer hold for scan lines of one level
/// (every output, and every part written: oiio_write.cpp).
const char* const kTextureNames[] = {"textureformat",        "wrapmodes",        "fovcot", "uvslopes_scale",
                                     "openexr:roundingmode", "openexr:levelmode"};

/// True for an attribute that describes how the input was stored rather than
/// the image: its compression, layout, sample packing and reader state.
bool DescribesStorage(const std::string& name)
{
    static const char* const kNames[] = {"compression",
                                         "Compression",
                                         "CompressionQuality",
                                         "planarconfig",
                                         "tiff:Compression",
                                         "tiff:PhotometricInterpretation",
                                         "tiff:PlanarConfiguration",
                                         "tiff:RowsPerStrip",
                                         "tiff:SampleFormat",
                                         "tiff:subfiletype",
                                         "tiff:ColorSpace",
                                         "tiff:UnassociatedAlpha",
                                         "tiff:zipquality",
                                         "tiff:bigtiff",
                                         "dpx:ImageDescriptor",
                                         "dpx:Packing",
                                         "dpx:EndOfLinePadding",
                                         "dpx:EndOfImagePadding",
                                         "dpx:LowData",
                                         "dpx:HighData",
                                         "dpx:DataSign",
                                         "dpx:Encoding",
                                         "dpx:BitDepth",
                                         "dpx:DataOffset",
                                         "openexr:chunkCount",
                                         "openexr:version"};
    for (const char* n : kNames)
        if (name == n)
            return true;
    for (const char* n : kTextureNames)
        if (name == n)
            return true;
    return StartsWithText(name, "oiio:") || StartsWithText(name, "jpeg:") || StartsWithText(name, "png:");
}

/// PNG text keywords and the names OpenImageIO's formats give the same fields.
const char* const kTextNames[][2] = {{"Description", "ImageDescription"},
                                     {"Author", "Artist"},
                                     {"Title", "DocumentName"}};

}  // namespace

void AsScanLines(OIIO::ImageSpec& spec)
{
    spec.tile_width = spec.tile_height = 0;
    spec.tile_depth = 1;
    for (const char* n : kTextureNames)
        spec.erase_attribute(n);
}

void CarryMetadata(const OIIO::ImageSpec& from, OIIO::ImageSpec& to, ImageFormat format)
{
    for (const OIIO::ParamValue& p : from.extra_attribs) {
        const std::string name = p.name().string();
        if (!DescribesStorage(name) && !to.find_attribute(name))
            to.attribute(name, p.type(), p.data());
    }
    const int inBits = from.get_int_attribute("oiio:BitsPerSample", int(from.format.size()) * 8);
    const int outBits = to.get_int_attribute("oiio:BitsPerSample", int(to.format.size()) * 8);
    // Packing (how 10 and 12-bit codes fill the 32-bit words) is kept where
    // the output packs codes too; for 8 and 16 bits it means nothing.
    if (format == ImageFormat::Dpx && (outBits == 10 || outBits == 12) && !to.find_attribute("dpx:Packing"))
        if (const OIIO::ParamValue* p = from.find_attribute("dpx:Packing"); p && p->type() == OIIO::TypeString)
            to.attribute("dpx:Packing", p->get_string());
    const bool integers = inBits > 0 && inBits < 32 && outBits < 32;
    const double scale = integers ? double((1u << outBits) - 1) / double((1u << inBits) - 1) : 1.0;
    for (const char* name : {"dpx:LowData", "dpx:HighData"}) {
        const OIIO::ParamValue* p = from.find_attribute(name);
        if (!p || p->type() != OIIO::TypeUInt || !integers)
            continue;
        const uint32_t v = p->get<uint32_t>();
        if (v == 0xFFFFFFFFu)  // undefined
            to.attribute(name, v);
        else
            to.attribute(name, uint32_t(std::lround(double(v) * scale)));
    }
    for (const char* name : {"dpx:BlackLevel", "dpx:WhiteLevel"}) {
        const OIIO::ParamValue* p = from.find_attribute(name);
        if (!p || p->type() != OIIO::TypeFloat || !integers || !std::isfinite(p->get<float>()))
            continue;
        to.attribute(name, float(double(p->get<float>()) * scale));
    }
    const OIIO::ParamValue* fps = from.find_attribute("FramesPerSecond");
    const FrameRateField rateField = RowOf(format).frameRate;
    if (rateField == FrameRateField::Number && fps && fps->type() == OIIO::TypeRational &&
        !to.find_attribute("dpx:FrameRate")) {
        const int* r = static_cast<const int*>(fps->data());
        if (r[1] != 0)
            to.attribute("dpx:FrameRate", float(double(r[0]) / double(r[1])));
    }
    const float rate = from.get_float_attribute("dpx:FrameRate");
    if (rateField == FrameRateField::Rational && rate > 0 && std::isfinite(rate) &&
        !to.find_attribute("FramesPerSecond")) {
        // Whole rates and the NTSC ones (24000/1001 ...) exactly; others to a thousandth.
        const double whole = std::round(rate), ntsc = std::round(double(rate) * 1001.0 / 1000.0);
        int r[2] = {int(std::lround(double(rate) * 1000.0)), 1000};
        if (std::fabs(rate - whole) < 1e-4) {
            r[0] = int(whole);
            r[1] = 1;
        } else if (std::fabs(rate - ntsc * 1000.0 / 1001.0) < 1e-3) {
            r[0] = int(ntsc * 1000.0);
            r[1] = 1001;
        }
        to.attribute("FramesPerSecond", OIIO::TypeRational, r);
    }
}

void CarriedToSpec(const CarriedMetadata& png, OIIO::ImageSpec& spec)
{
    if (png.exifBytes > 0)
        OIIO::decode_exif(OIIO::cspan<uint8_t>(png.exif, png.exifBytes), spec);
    for (const CarriedMetadata::Text& t : png.text) {
        const std::string keyword(t.keyword);
        std::string name = keyword;
        for (const auto& pair : kTextNames)
            if (keyword == pair[0])
                name = pair[1];
        spec.attribute(name, std::string(t.text));
    }
    if (png.iccBytes > 0)
        spec.attribute("ICCProfile", TypeDesc(TypeDesc::UINT8, int(png.iccBytes)), png.icc);
    if (png.hasPhysical && png.pixelsPerUnitX > 0 && png.pixelsPerUnitY > 0) {
        if (png.perMetre) {
            spec.attribute("XResolution", float(png.pixelsPerUnitX) / 100.0f);
            spec.attribute("YResolution", float(png.pixelsPerUnitY) / 100.0f);
            spec.attribute("ResolutionUnit", "cm");
        }
        spec.attribute("PixelAspectRatio", float(png.pixelsPerUnitY) / float(png.pixelsPerUnitX));
    }
}

void SpecToCarried(OiioFrame& held, CarriedMetadata& png)
{
    const OIIO::ImageSpec& spec = held.spec;
    png = CarriedMetadata();
    if (const OIIO::ParamValue* icc = spec.find_attribute("ICCProfile");
        icc && icc->type().basetype == TypeDesc::UINT8 && icc->type().size() > 0) {
        png.icc = static_cast<const uint8_t*>(icc->data());
        png.iccBytes = icc->type().size();
    }
    const float xres = spec.get_float_attribute("XResolution"), yres = spec.get_float_attribute("YResolution");
    const std::string unit = spec.get_string_attribute("ResolutionUnit");
    const double perMetre = unit == "in" || unit == "inch" ? 1.0 / 0.0254 : unit == "cm" ? 100.0 : 0.0;
    if (xres > 0 && yres > 0 && perMetre > 0) {
        png.hasPhysical = true;
        png.perMetre = true;
        png.pixelsPerUnitX = uint32_t(std::lround(xres * perMetre));
        png.pixelsPerUnitY = uint32_t(std::lround(yres * perMetre));
    }
    bool hasExif = false;
    for (const OIIO::ParamValue& p : spec.extra_attribs)
        hasExif = hasExif || StartsWithText(p.name().string(), "Exif:") || StartsWithText(p.name().string(), "GPS:");
    held.carriedExif.clear();
    if (hasExif) {
        // eXIf holds the TIFF structure alone, without JPEG's "Exif\0\0",
        // which some versions of OpenImageIO put first and others do not.
        OIIO::encode_exif(spec, held.carriedExif);
        const size_t skip =
            held.carriedExif.size() >= 6 && std::memcmp(held.carriedExif.data(), "Exif\0\0", 6) == 0 ? 6 : 0;
        if (held.carriedExif.size() > skip + 8) {
            png.exif = reinterpret_cast<const uint8_t*>(held.carriedExif.data()) + skip;
            png.exifBytes = held.carriedExif.size() - skip;
        }
    }
    held.carriedText.clear();
    for (const OIIO::ParamValue& p : spec.extra_attribs) {
        const std::string name = p.name().string();
        if (p.type() != OIIO::TypeString || name.find(':') != std::string::npos || DescribesStorage(name) ||
            name == "ResolutionUnit")
            continue;
        std::string keyword = name;
        for (const auto& pair : kTextNames)
            if (name == pair[1])
                keyword = pair[0];
        held.carriedText.emplace_back(keyword, p.get_string());
    }
    for (const auto& [keyword, text] : held.carriedText)
        png.text.push_back(CarriedMetadata::Text{keyword, text});
}
