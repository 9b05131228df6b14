#include "batch/render/images/formats.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

constexpr SampleTypes kIntegers = SampleBit(SampleType::Uint8) | SampleBit(SampleType::Uint16);
constexpr SampleTypes kFloats = SampleBit(SampleType::Half) | SampleBit(SampleType::Float);
/// Codes of 10 and 12 bits, which OpenImageIO's DPX and TIFF writers pack.
constexpr SampleTypes kPacked = SampleBit(SampleType::Uint10) | SampleBit(SampleType::Uint12);

// clang-format off
constexpr FormatRow kRows[] = {
    {ImageFormat::Png, "PNG", "png",
     {{"\x89PNG\r\n\x1a\n", 8}}, {"png"},
     kIntegers, SampleType::Uint16,
     /*alpha*/ true, /*extraChannels*/ false, /*channelTypes*/ false, /*namedChannels*/ false, /*premultiplied*/ false,
     /*namedCompression*/ false, /*fixedCompression*/ nullptr,
     kHoldsText | kHoldsIccProfile | kHoldsExif | kHoldsResolution, FrameRateField::None,
     /*datedByClock*/ false, /*storesFileName*/ false, /*needsModule*/ false},
    {ImageFormat::Tiff, "TIFF", "tiff",
     {{"II*\0", 4}, {"MM\0*", 4}}, {"tif", "tiff"},
     kIntegers | kFloats | kPacked, SampleType::Uint16,
     true, true, false, false, false,
     true, nullptr,
     kHoldsText | kHoldsIccProfile | kHoldsExif | kHoldsResolution, FrameRateField::None,
     true, false, true},
    {ImageFormat::OpenExr, "OpenEXR", "openexr",
     {{"\x76\x2f\x31\x01", 4}}, {"exr"},
     kFloats, SampleType::Half,
     true, true, true, true, true,
     true, nullptr,
     kHoldsText | kHoldsResolution | kHoldsTimecode | kHoldsAttributes, FrameRateField::Rational,
     true, false, true},
    {ImageFormat::Dpx, "DPX", "dpx",
     {{"SDPX", 4}, {"XPDS", 4}}, {"dpx"},
     kIntegers | kPacked, SampleType::Uint16,
     true, false, false, false, false,
     false, nullptr,
     kHoldsText | kHoldsTimecode, FrameRateField::Number,
     false, true, true},
    {ImageFormat::Jpeg, "JPEG", "jpeg",
     {{"\xff\xd8\xff", 3}}, {"jpg", "jpeg"},
     SampleBit(SampleType::Uint8), SampleType::Uint8,
     false, false, false, false, false,
     false, "jpeg:95",
     kHoldsText | kHoldsIccProfile | kHoldsExif | kHoldsResolution, FrameRateField::None,
     false, false, true},
};
// clang-format on

constexpr size_t kRowCount = sizeof kRows / sizeof kRows[0];

constexpr bool RowsInOrder()
{
    for (size_t i = 0; i < kRowCount; ++i)
        if (size_t(kRows[i].format) != i)
            return false;
    return true;
}
static_assert(RowsInOrder(), "each format's row at its value's place");

/// Image formats a user may give that are known and not read: named in the
/// message that refuses them.
struct FormatNotRead {
    const char* name;
    FormatMagic magic[2];
};
const FormatNotRead kNotRead[] = {
    {"GIF", {{"GIF87a", 6}, {"GIF89a", 6}}}, {"BMP", {{"BM", 2}}},
    {"WebP", {{"RIFF", 4, "WEBP", 8, 4}}},   {"Photoshop", {{"8BPS", 4}}},
    {"JPEG 2000", {{"\0\0\0\x0cjP  ", 8}}},
};

bool Matches(const FormatMagic (&magic)[2], const uint8_t* d, size_t n)
{
    for (const FormatMagic& m : magic) {
        if (!m.bytes)
            break;
        if (n < m.size || std::memcmp(d, m.bytes, m.size) != 0)
            continue;
        if (!m.also || (n >= m.alsoAt + m.alsoSize && std::memcmp(d + m.alsoAt, m.also, m.alsoSize) == 0))
            return true;
    }
    return false;
}

}  // namespace

FormatRows AllFormats() { return FormatRows{kRows, kRows + kRowCount}; }

const FormatRow& RowOf(ImageFormat format) { return kRows[size_t(format)]; }

const char* FormatName(ImageFormat format) { return size_t(format) < kRowCount ? kRows[size_t(format)].name : "?"; }

const char* SampleTypeName(SampleType type)
{
    switch (type) {
    case SampleType::Uint8: return "8";
    case SampleType::Uint16: return "16";
    case SampleType::Half: return "half";
    case SampleType::Float: return "float";
    case SampleType::Uint10: return "10";
    case SampleType::Uint12: return "12";
    }
    return "?";
}

int CodeBits(SampleType type)
{
    switch (type) {
    case SampleType::Uint8: return 8;
    case SampleType::Uint10: return 10;
    case SampleType::Uint12: return 12;
    case SampleType::Uint16: return 16;
    case SampleType::Half:
    case SampleType::Float: break;
    }
    return 0;
}

bool SampleTypeOfName(const std::string& name, SampleType& type)
{
    for (SampleType t : kSampleTypes)
        if (name == SampleTypeName(t)) {
            type = t;
            return true;
        }
    return false;
}

std::string SampleTypeChoices()
{
    const auto packed = [](const FormatRow& row) { return (row.samples & SampleBit(SampleType::Uint10)) != 0; };
    const auto floats = [](const FormatRow& row) { return (row.samples & SampleBit(SampleType::Half)) != 0; };
    return "8 or 16 (or 10 or 12 for " + FormatNames(packed, true) + ", half or float for " +
           FormatNames(floats, true) + ")";
}

bool FormatOfBytes(const uint8_t* d, size_t n, ImageFormat& format, std::string& other)
{
    for (const FormatRow& row : AllFormats()) {
        if (Matches(row.magic, d, n)) {
            format = row.format;
            return true;
        }
    }
    for (const FormatNotRead& known : kNotRead) {
        if (Matches(known.magic, d, n)) {
            other = known.name;
            break;
        }
    }
    return false;
}

ImageFormat FormatOfOutput(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return ImageFormat::Png;
    std::string ext = path.substr(dot + 1);
    for (char& c : ext)
        c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    for (const FormatRow& row : AllFormats())
        for (const char* const* e = row.extensions; e < row.extensions + 3 && *e; ++e)
            if (ext == *e)
                return row.format;
    return ImageFormat::Png;
}

bool FormatTakes(ImageFormat format, SampleType samples, std::string& problem)
{
    if (RowOf(format).samples & SampleBit(samples))
        return true;
    problem = std::string(FormatName(format)) + " does not store " + SampleTypeName(samples) +
              (CodeBits(samples) > 0 ? "-bit" : "") + " samples";
    return false;
}

bool FormatHoldsExtraChannels(ImageFormat format) { return RowOf(format).extraChannels; }

std::string FormatNames(bool (*pick)(const FormatRow&), bool byName)
{
    std::vector<std::string> names;
    for (const FormatRow& row : AllFormats())
        if (pick(row))
            names.push_back(row.name);
    if (byName)
        std::sort(names.begin(), names.end());
    std::string list;
    for (size_t i = 0; i < names.size(); ++i)
        list += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    return list;
}
