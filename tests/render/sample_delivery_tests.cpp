// Samples delivered exact: half and float samples into the host's 16 bits
// rounded to nearest as exact arithmetic gives it, whichever reader takes
// them (the host's tables, its OpenEXR chunks, the image module through
// OpenImageIO), checked against an oracle computed here in double; and
// DPX's 10- and 12-bit codes through the 16-bit frame and out again.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <OpenImageIO/imageio.h>

#include "batch/render/images/frame_samples.h"
#include "batch/render/images/image_io.h"
#include "tests/render/temp_dir.h"

namespace {

using OIIO::TypeDesc;

/// The oracle: x clipped to 0..1, times `top` (65535 or 255), rounded to
/// nearest (half up); NaN as 0. x * top is exact in double for a float x.
uint32_t Exact(double x, uint32_t top)
{
    if (!(x > 0))
        return 0;
    if (x >= 1)
        return top;
    const double p = x * double(top);
    const double whole = std::floor(p);
    return uint32_t(whole) + (p - whole >= 0.5 ? 1 : 0);
}

/// The value of a half's bits, by its fields alone.
double HalfValue(uint16_t bits)
{
    const int exponent = (bits >> 10) & 0x1F, mantissa = bits & 0x3FF;
    const double sign = (bits & 0x8000) ? -1.0 : 1.0;
    if (exponent == 0x1F)
        return mantissa ? std::numeric_limits<double>::quiet_NaN() : sign * std::numeric_limits<double>::infinity();
    if (exponent == 0)
        return sign * std::ldexp(double(mantissa), -24);
    return sign * std::ldexp(double(1024 + mantissa), exponent - 25);
}

/// Floats on either side of each .5 boundary of 16 bits (k + 0.5) / 65535,
/// for a spread of k, and the values at the ends: 0, -0, 1, just above 1,
/// negatives, NaN and the infinities.
std::vector<float> BoundaryFloats()
{
    std::vector<float> v = {0.0f,
                            -0.0f,
                            1.0f,
                            std::nextafter(1.0f, 2.0f),
                            std::nextafter(1.0f, 0.0f),
                            -1e-8f,
                            -0.5f,
                            2.0f,
                            1e-30f,
                            std::numeric_limits<float>::denorm_min(),
                            std::numeric_limits<float>::quiet_NaN(),
                            -std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity()};
    for (uint32_t k = 0; k < 65535; k += (k < 64 ? 1 : 97)) {
        const double boundary = (double(k) + 0.5) / 65535.0;
        const float below = float(boundary) <= boundary ? float(boundary) : std::nextafter(float(boundary), 0.0f);
        const float above = std::nextafter(below, 2.0f);
        v.insert(v.end(), {std::nextafter(below, 0.0f), below, above, std::nextafter(above, 2.0f)});
    }
    for (uint32_t k = 0; k < 255; ++k) {
        const double boundary = (double(k) + 0.5) / 255.0;
        const float below = float(boundary) <= boundary ? float(boundary) : std::nextafter(float(boundary), 0.0f);
        v.insert(v.end(), {below, std::nextafter(below, 2.0f)});
    }
    return v;
}

/// Halves whose x * 65535 has a fraction within 0.01 of .5, either side (the
/// values single precision rounds the wrong way), and the halves at the ends.
std::vector<uint16_t> BoundaryHalves()
{
    std::vector<uint16_t> v = {0x0000, 0x8000, 0x3C00, 0x3C01, 0x3BFF, 0x7C00, 0xFC00, 0x7E00, 0xFE00, 0xBC00, 0x0001};
    for (uint32_t b = 0; b < 0x3C00; ++b) {
        const double p = HalfValue(uint16_t(b)) * 65535.0;
        if (std::fabs(p - std::floor(p) - 0.5) < 0.01)
            v.push_back(uint16_t(b));
    }
    return v;
}

}  // namespace

TEST(SampleDelivery, HalvesAndFloatsGoIntoSixteenBitsRoundedToNearestExactly)
{
    const SampleTables& t = SampleConversions();
    int wrong = 0;
    for (uint32_t b = 0; b < 65536; ++b) {
        const uint32_t want = Exact(HalfValue(uint16_t(b)), 65535);
        if (t.halfToU16[b] != want && ++wrong <= 5)
            ADD_FAILURE() << "half 0x" << std::hex << b << std::dec << " (" << HalfValue(uint16_t(b))
                          << "): " << t.halfToU16[b] << ", not " << want;
    }
    EXPECT_EQ(wrong, 0) << "halves into 16 bits";
    for (const float f : BoundaryFloats())
        EXPECT_EQ(FloatToU16(f), Exact(f, 65535)) << "float " << double(f);
    // The host's 16 bits into 8: exact integer arithmetic.
    for (uint32_t v = 0; v < 65536; ++v)
        ASSERT_EQ(t.u16ToU8[v], (v * 255 + 32767) / 65535) << v;
}

TEST(SampleDelivery, EveryReaderDeliversBoundaryHalvesAndFloatsRoundedToNearest)
{
    // The same values in each kind of file the readers take: a half OpenEXR
    // plate (the host's own chunks), a float one and a half tiled one (the
    // image module through OpenImageIO), float and half TIFFs, and a float
    // one stored as doubles' neighbour, 32-bit float DPX.
    std::vector<float> floats = BoundaryFloats();
    std::vector<uint16_t> halves = BoundaryHalves();
    struct Case {
        const char* name;
        TypeDesc type;
        bool tiled;
    };
    const Case cases[] = {
        {"half.exr", TypeDesc::HALF, false}, {"float.exr", TypeDesc::FLOAT, false},
        {"tiled.exr", TypeDesc::HALF, true}, {"float.tif", TypeDesc::FLOAT, false},
        {"half.tif", TypeDesc::HALF, false}, {"float.dpx", TypeDesc::FLOAT, false},
    };
    TempDir dir("vmsamples");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool half = c.type == TypeDesc::HALF;
        std::vector<double> values;
        if (half)
            for (const uint16_t h : halves)
                values.push_back(HalfValue(h));
        else
            for (const float f : floats)
                values.push_back(f);
        // DPX holds no NaN or infinity the reader passes on as such: finite values alone.
        if (std::string(c.name).find(".dpx") != std::string::npos) {
            std::vector<double> finite;
            for (const double v : values)
                if (std::isfinite(v))
                    finite.push_back(v);
            values = finite;
        }
        const int width = 64;
        const int height = int((values.size() + 4 * width - 1) / (4 * width));
        values.resize(size_t(width) * size_t(height) * 4, 0.25);
        const std::string path = dir.File(c.name);
        auto out = OIIO::ImageOutput::create(path);
        ASSERT_TRUE(out);
        OIIO::ImageSpec spec(width, height, 4, c.type);
        spec.alpha_channel = 3;
        if (c.tiled) {
            spec.tile_width = spec.tile_height = 16;
            spec.tile_depth = 1;
        }
        std::vector<float> asFloat(values.begin(), values.end());
        ASSERT_TRUE(out->open(path, spec)) << out->geterror();
        ASSERT_TRUE(out->write_image(TypeDesc::FLOAT, asFloat.data())) << out->geterror();
        ASSERT_TRUE(out->close()) << out->geterror();
        // What the file holds, as OpenImageIO reads it back: the oracle's input.
        auto in = OIIO::ImageInput::open(path);
        ASSERT_TRUE(in);
        std::vector<float> stored(values.size());
        ASSERT_TRUE(in->read_image(0, 0, 0, 4, TypeDesc::FLOAT, stored.data())) << in->geterror();
        in->close();
        OutputEncoding encoding;
        std::vector<Pixel64> frame(size_t(width) * size_t(height));
        FrameExtras extras;
        uint32_t w = 0, h = 0;
        std::string problem;
        ASSERT_TRUE(ReadImage(path, encoding, frame.data(), frame.size(), extras, w, h, problem)) << problem;
        int wrong = 0;
        for (size_t i = 0; i < stored.size(); ++i) {
            const uint16_t got = (&frame[i / 4].r)[i % 4];
            const uint32_t want = Exact(stored[i], 65535);
            if (got != want && ++wrong <= 5)
                ADD_FAILURE() << "sample " << i << " (" << double(stored[i]) << ", written " << values[i]
                              << "): " << got << ", not " << want;
        }
        EXPECT_EQ(wrong, 0);
    }
}

TEST(SampleDelivery, ExtraChannelsOfFloatsGoIntoSixteenAndEightBitsRoundedToNearest)
{
    // A plate's Z channel of boundary floats, kept past RGBA into 16- and
    // 8-bit TIFF: each sample converted once, as the oracle rounds it.
    std::vector<double> values;
    for (const float f : BoundaryFloats())
        values.push_back(f);
    const int width = 64, height = int((values.size() + width - 1) / width);
    values.resize(size_t(width) * size_t(height), 0.25);
    TempDir dir("vmsamples");
    const std::string plate = dir.File("plate.exr");
    {
        auto out = OIIO::ImageOutput::create(plate);
        ASSERT_TRUE(out);
        OIIO::ImageSpec spec(width, height, 5, TypeDesc::HALF);
        spec.channelnames = {"R", "G", "B", "A", "Z"};
        spec.channelformats = {TypeDesc::HALF, TypeDesc::HALF, TypeDesc::HALF, TypeDesc::HALF, TypeDesc::FLOAT};
        spec.alpha_channel = 3;
        std::vector<float> pixels(size_t(width) * size_t(height) * 5, 0.5f);
        for (size_t i = 0; i < values.size(); ++i)
            pixels[i * 5 + 4] = float(values[i]);
        ASSERT_TRUE(out->open(plate, spec)) << out->geterror();
        ASSERT_TRUE(out->write_image(TypeDesc::FLOAT, pixels.data())) << out->geterror();
        ASSERT_TRUE(out->close());
    }
    for (const SampleType samples : {SampleType::Uint16, SampleType::Uint8}) {
        SCOPED_TRACE(SampleTypeName(samples));
        OutputEncoding encoding;
        encoding.format = ImageFormat::Tiff;
        encoding.samples = samples;
        std::vector<Pixel64> frame(size_t(width) * size_t(height));
        FrameExtras extras;
        uint32_t w = 0, h = 0;
        std::string problem;
        ASSERT_TRUE(ReadImage(plate, encoding, frame.data(), frame.size(), extras, w, h, problem)) << problem;
        const std::string path = dir.File(std::string("out") + SampleTypeName(samples) + ".tif");
        std::ofstream(path).close();
        ASSERT_TRUE(WriteImage(path, frame.data(), w, h, encoding, extras, problem)) << problem;
        auto in = OIIO::ImageInput::open(path);
        ASSERT_TRUE(in);
        ASSERT_EQ(in->spec().nchannels, 5);
        const uint32_t top = samples == SampleType::Uint8 ? 255 : 65535;
        std::vector<uint16_t> z(values.size());
        std::vector<uint8_t> z8(values.size());
        const bool eight = samples == SampleType::Uint8;
        ASSERT_TRUE(eight ? in->read_image(0, 0, 4, 5, TypeDesc::UINT8, z8.data())
                          : in->read_image(0, 0, 4, 5, TypeDesc::UINT16, z.data()))
            << in->geterror();
        int wrong = 0;
        for (size_t i = 0; i < values.size(); ++i) {
            const uint32_t got = eight ? z8[i] : z[i];
            if (got != Exact(values[i], top) && ++wrong <= 5)
                ADD_FAILURE() << "Z " << i << " (" << values[i] << "): " << got << ", not " << Exact(values[i], top);
        }
        EXPECT_EQ(wrong, 0);
    }
}
