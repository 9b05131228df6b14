// The table of formats (batch/render/images/formats.h) against the files of
// each format: every row's claims (its magic, its extensions, the samples and
// channels its files hold, whether the image module reads it) checked on
// files written by OpenImageIO and by the host's own codecs, read back with
// OpenImageIO; and what a frame keeps beside its 16-bit pixels, as each
// format's codecs answer it in their order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <OpenImageIO/imageio.h>

#include "batch/render/images/image_io.h"
#include "tests/render/temp_dir.h"

namespace {

using OIIO::TypeDesc;

TypeDesc TypeOfSamples(SampleType t)
{
    switch (t) {
    case SampleType::Uint8: return TypeDesc::UINT8;
    case SampleType::Uint16:
    case SampleType::Uint10:
    case SampleType::Uint12: return TypeDesc::UINT16;
    case SampleType::Half: return TypeDesc::HALF;
    case SampleType::Float: break;
    }
    return TypeDesc::FLOAT;
}

/// A plate of R, G, B, A and Z written by OpenImageIO: half samples, Z float.
void MakeDeepPlate(const std::string& path, int width, int height)
{
    auto out = OIIO::ImageOutput::create(path);
    ASSERT_TRUE(out) << path;
    OIIO::ImageSpec spec(width, height, 5, TypeDesc::HALF);
    spec.channelnames = {"R", "G", "B", "A", "Z"};
    spec.channelformats = {TypeDesc::HALF, TypeDesc::HALF, TypeDesc::HALF, TypeDesc::HALF, TypeDesc::FLOAT};
    spec.alpha_channel = 3;
    std::vector<float> values(size_t(width) * size_t(height) * 5);
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = float(i % 7) / 8.0f;
    ASSERT_TRUE(out->open(path, spec)) << out->geterror();
    ASSERT_TRUE(out->write_image(TypeDesc::FLOAT, values.data())) << out->geterror();
    ASSERT_TRUE(out->close()) << out->geterror();
}

/// Writes `pixels` (w x h) to `path` through the host's codecs, as a run does:
/// into an empty file made first.
bool WriteThroughHost(const std::string& path, const std::vector<Pixel64>& pixels, uint32_t w, uint32_t h,
                      const OutputEncoding& encoding, FrameExtras& extras, std::string& problem)
{
    std::ofstream(path).close();
    return WriteImage(path, pixels.data(), w, h, encoding, extras, problem);
}

TEST(NativeFormats, EachRowSaysWhatTheFilesOfItsFormatAreAndHold)
{
    TempDir dir("vmformats");
    const uint32_t w = 8, h = 4;
    std::vector<Pixel64> frame(size_t(w) * h);
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = Pixel64{uint16_t(i * 2000), uint16_t(65535 - i * 1000), 30000, 65535};
    const std::string plate = dir.File("plate.exr");
    MakeDeepPlate(plate, int(w), int(h));
    ImageHeader plateHeader;
    std::string problem;
    ASSERT_TRUE(ProbeImage(plate, plateHeader, problem)) << problem;
    ASSERT_EQ(plateHeader.extraChannels, std::vector<std::string>{"Z"});

    for (const FormatRow& row : AllFormats()) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(row.extensions[0]) << "no extension";
        // Its extensions, in either case, ask for it.
        for (const char* const* e = row.extensions; e < row.extensions + 3 && *e; ++e) {
            std::string upper = *e;
            std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return char(std::toupper(c)); });
            EXPECT_EQ(FormatOfOutput(std::string("out/o_0001.") + *e), row.format) << *e;
            EXPECT_EQ(FormatOfOutput("o." + upper), row.format) << upper;
        }
        // A file of the format that OpenImageIO writes starts with its magic,
        // and needs the module as the row says.
        if (row.libraryName) {
            const std::string independent = dir.File(std::string("oiio.") + row.extensions[0]);
            auto out = OIIO::ImageOutput::create(row.libraryName);
            ASSERT_TRUE(out);
            const int channels = row.alpha ? 4 : 3;
            OIIO::ImageSpec spec(int(w), int(h), channels, TypeOfSamples(row.defaultSamples));
            std::vector<float> values(size_t(w) * h * size_t(channels), 0.5f);
            ASSERT_TRUE(out->open(independent, spec) && out->write_image(TypeDesc::FLOAT, values.data()) &&
                        out->close())
                << out->geterror();
            std::ifstream in(independent, std::ios::binary);
            uint8_t head[64] = {};
            in.read(reinterpret_cast<char*>(head), sizeof head);
            ImageFormat format = ImageFormat::Png;
            std::string other;
            EXPECT_TRUE(FormatOfBytes(head, size_t(in.gcount()), format, other));
            EXPECT_EQ(format, row.format);
            EXPECT_EQ(NeedsImageModule(independent), row.needsModule);
        }
        // Each sample type it stores is written by the host and read back as
        // that type (a half may be stored as float), with its channels; any
        // other is refused by name.
        EXPECT_TRUE(row.samples & SampleBit(row.defaultSamples));
        for (const SampleType t : kSampleTypes) {
            SCOPED_TRACE(SampleTypeName(t));
            problem.clear();
            const bool takes = FormatTakes(row.format, t, problem);
            EXPECT_EQ(takes, (row.samples & SampleBit(t)) != 0);
            if (!takes) {
                EXPECT_EQ(problem.find(row.name), 0u) << problem;
                continue;
            }
            OutputEncoding encoding;
            encoding.format = row.format;
            encoding.samples = t;
            const std::string path = dir.File(std::string("host_") + SampleTypeName(t) + "." + row.extensions[0]);
            FrameExtras extras;
            ASSERT_TRUE(WriteThroughHost(path, frame, w, h, encoding, extras, problem)) << problem;
            if (!row.libraryName)
                continue;  // no reader but the host's: its own tests read it back
            auto in = OIIO::ImageInput::open(path);
            ASSERT_TRUE(in) << OIIO::geterror();
            const OIIO::ImageSpec& spec = in->spec();
            EXPECT_EQ(spec.nchannels, row.alpha ? 4 : 3);
            EXPECT_TRUE(spec.format == TypeOfSamples(t) || (t == SampleType::Half && spec.format == TypeDesc::FLOAT))
                << spec.format;
            if (CodeBits(t) == 10 || CodeBits(t) == 12) {
                EXPECT_EQ(spec.get_int_attribute("oiio:BitsPerSample"), CodeBits(t));
            }
        }
        // Channels past RGBA reach its files exactly when the row says they
        // hold them (TIFF keeps no channel names), and are otherwise named
        // as left out.
        OutputEncoding encoding;
        encoding.format = row.format;
        encoding.samples = row.defaultSamples;
        std::vector<Pixel64> pixels(size_t(w) * h);
        FrameExtras extras;
        uint32_t rw = 0, rh = 0;
        ASSERT_TRUE(ReadImage(plate, encoding, pixels.data(), pixels.size(), extras, rw, rh, problem)) << problem;
        const std::string path = dir.File(std::string("layers.") + row.extensions[0]);
        ASSERT_TRUE(WriteThroughHost(path, pixels, rw, rh, encoding, extras, problem)) << problem;
        EXPECT_EQ(ChannelsNotWritten(plateHeader, row.format).empty(), row.extraChannels);
        if (!row.libraryName)
            continue;
        auto in = OIIO::ImageInput::open(path);
        ASSERT_TRUE(in) << OIIO::geterror();
        EXPECT_EQ(in->spec().nchannels, (row.alpha ? 4 : 3) + (row.extraChannels ? 1 : 0));
    }
}

TEST(NativeFormats, OutputsTakeTheExtensionsAndSampleTypesTheReadmeGives)
{
    // --out: its extension picks the format (any case), PNG for any other name.
    const std::pair<const char*, ImageFormat> names[] = {
        {"o.tif", ImageFormat::Tiff},  {"o.TIFF", ImageFormat::Tiff},   {"a.b/o_0001.exr", ImageFormat::OpenExr},
        {"o.Dpx", ImageFormat::Dpx},   {"o.jpg", ImageFormat::Jpeg},    {"o.JPEG", ImageFormat::Jpeg},
        {"o.png", ImageFormat::Png},   {"o.gif", ImageFormat::Png},     {"o", ImageFormat::Png},
        {"o.exr/x", ImageFormat::Png}, {"o.tif.bak", ImageFormat::Png},
    };
    for (const auto& [name, format] : names)
        EXPECT_EQ(FormatOfOutput(name), format) << name;
    // --depth: 8 or 16 bits (PNG, TIFF, DPX; JPEG only 8), or half or float (OpenEXR, TIFF).
    const struct {
        ImageFormat format;
        bool stores[4];  ///< 8, 16, half, float
    } samples[] = {
        {ImageFormat::Png, {true, true, false, false}},     {ImageFormat::Tiff, {true, true, true, true}},
        {ImageFormat::OpenExr, {false, false, true, true}}, {ImageFormat::Dpx, {true, true, false, false}},
        {ImageFormat::Jpeg, {true, false, false, false}},
    };
    for (const auto& row : samples)
        for (int t = 0; t < 4; ++t) {
            std::string problem;
            EXPECT_EQ(FormatTakes(row.format, SampleType(t), problem), row.stores[t])
                << FormatName(row.format) << " " << SampleTypeName(SampleType(t));
        }
}

TEST(NativeFormats, WhatAFrameKeepsBesideItsPixelsIsAnsweredByTheCodecThatKeepsIt)
{
    const auto header = [](ImageFormat format, SampleType samples, bool hostReads, const char* compression,
                           std::vector<std::string> extras) {
        ImageHeader h;
        h.format = format;
        h.width = 100;
        h.height = 10;
        h.floatSamples = samples == SampleType::Half || samples == SampleType::Float;
        h.samples = samples;
        h.hostReads = hostReads;
        h.compression = compression;
        h.extraChannels = std::move(extras);
        h.storedPixelBytes = 10;
        return h;
    };
    const auto output = [](ImageFormat format, SampleType samples, const char* compression) {
        OutputEncoding e;
        e.format = format;
        e.samples = samples;
        e.fileCompression = compression;
        return e;
    };
    struct Case {
        const char* what;
        ImageHeader input;
        OutputEncoding output;
        uint64_t kept;
    };
    const uint64_t stored = 100 * 10 * 10;
    const Case cases[] = {
        {"a PNG: its chunks alone", header(ImageFormat::Png, SampleType::Uint16, false, "", {}),
         output(ImageFormat::Tiff, SampleType::Float, "zip"), 0},
        {"OpenEXR the host reads into OpenEXR that keeps it: its header alone",
         header(ImageFormat::OpenExr, SampleType::Half, true, "zip", {}),
         output(ImageFormat::OpenExr, SampleType::Half, "zip"), 0},
        {"the same into another compression: its samples",
         header(ImageFormat::OpenExr, SampleType::Half, true, "zip", {}),
         output(ImageFormat::OpenExr, SampleType::Half, "none"), stored},
        {"the same into 16-bit TIFF: nothing", header(ImageFormat::OpenExr, SampleType::Half, true, "zip", {}),
         output(ImageFormat::Tiff, SampleType::Uint16, "zip"), 0},
        {"channels past RGBA into TIFF: its samples",
         header(ImageFormat::OpenExr, SampleType::Half, false, "zip", {"Z"}),
         output(ImageFormat::Tiff, SampleType::Uint16, "zip"), stored},
        {"channels past RGBA into DPX: nothing", header(ImageFormat::OpenExr, SampleType::Half, false, "zip", {"Z"}),
         output(ImageFormat::Dpx, SampleType::Uint16, ""), 0},
        {"16-bit TIFF into TIFF: nothing", header(ImageFormat::Tiff, SampleType::Uint16, false, "zip", {}),
         output(ImageFormat::Tiff, SampleType::Uint16, "zip"), 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KeptBytes(c.input, c.output), c.kept) << c.what;
}

}  // namespace
