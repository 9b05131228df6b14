// The PNG writer's parts, in-process, each read back by an independent reader:
// the fast deflate coder (deflate_runs.h) through zlib's inflate, alone and
// written in segments; the row filters against the filter definitions; the
// whole writer at every compression choice and thread count through
// OpenImageIO's PNG reader (libpng), the same bytes on any number of threads;
// the splitting of work over a pool.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>

#include "batch/common/worker_pool.h"
#include "batch/render/images/png/deflate_runs.h"
#include "batch/render/images/image_io.h"
#include "batch/render/images/png/png_rows.h"

namespace {

/// Inflates a raw deflate stream with zlib; false when zlib refuses it or it
/// does not end where the data does.
bool Inflate(const std::vector<uint8_t>& packed, size_t expected, std::vector<uint8_t>& out)
{
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK)
        return false;
    out.assign(expected + 16, 0xEE);
    z.next_in = const_cast<uint8_t*>(packed.data());
    z.avail_in = uInt(packed.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    const int rc = inflate(&z, Z_FINISH);
    const bool ok = rc == Z_STREAM_END && z.avail_in == 0;
    out.resize(z.total_out);
    inflateEnd(&z);
    return ok;
}

/// Data of every kind the coder meets: noise, runs of every length from 1 to
/// past the longest match (258), a skewed alphabet, one byte value alone.
std::vector<uint8_t> MixedData(size_t n, unsigned seed)
{
    std::mt19937 random(seed);
    std::vector<uint8_t> d;
    d.reserve(n);
    size_t runLength = 1;
    while (d.size() < n) {
        switch (random() % 4) {
        case 0:
            for (int i = 0; i < 500; ++i)
                d.push_back(uint8_t(random()));
            break;
        case 1:
            d.insert(d.end(), runLength, uint8_t(random()));
            runLength = runLength % 300 + 1;
            break;
        case 2:
            for (int i = 0; i < 3000; ++i)
                d.push_back(uint8_t(random() % 3 == 0 ? random() % 200 : 7));
            break;
        default: d.insert(d.end(), 70000, uint8_t(random() % 2 ? 0 : 255));
        }
    }
    d.resize(n);
    return d;
}

TEST(DeflateRuns, EveryKindOfDataInflatesBackWithZlib)
{
    std::mt19937 random(5);
    std::vector<std::vector<uint8_t>> cases = {{}, {42}, std::vector<uint8_t>(1000, 0), MixedData(1 << 20, 1)};
    // Incompressible: each block falls back to a stored block.
    std::vector<uint8_t> noise(200000);
    for (uint8_t& b : noise)
        b = uint8_t(random());
    cases.push_back(noise);
    // A block that ends inside a run, and one byte values past the block size.
    std::vector<uint8_t> edges(65535 - 3, 1);
    edges.insert(edges.end(), 600, 9);
    cases.push_back(edges);
    for (size_t k = 0; k < cases.size(); ++k) {
        const std::vector<uint8_t>& data = cases[k];
        std::vector<uint8_t> packed, back;
        DeflateRuns(data.data(), 0, data.size(), true, packed);
        EXPECT_LE(packed.size(), DeflateRunsBound(data.size())) << "case " << k;
        ASSERT_TRUE(Inflate(packed, data.size(), back)) << "case " << k;
        EXPECT_TRUE(back == data) << "case " << k;
    }
    // Noise comes out no larger than it went in (with its stored blocks' heads).
    std::vector<uint8_t> packed;
    DeflateRuns(noise.data(), 0, noise.size(), true, packed);
    EXPECT_LE(packed.size(), noise.size() + 5 * (noise.size() / 65535 + 1) + 1);
}

TEST(DeflateRuns, SegmentsWrittenApartJoinIntoOneStream)
{
    const std::vector<uint8_t> data = MixedData(700000, 2);
    // Cuts inside runs, at the start, and segments of nothing.
    const std::vector<std::vector<size_t>> cuts = {{0, 700000},
                                                   {0, 1, 700000},
                                                   {0, 350000, 350000, 700000},
                                                   {0, 65535, 131070, 400001, 699999, 700000}};
    for (const std::vector<size_t>& c : cuts) {
        std::vector<uint8_t> joined, back;
        for (size_t s = 0; s + 1 < c.size(); ++s) {
            std::vector<uint8_t> part;
            DeflateRuns(data.data(), c[s], c[s + 1], s + 2 == c.size(), part);
            joined.insert(joined.end(), part.begin(), part.end());
        }
        ASSERT_TRUE(Inflate(joined, data.size(), back)) << c.size() - 1 << " segments";
        EXPECT_TRUE(back == data) << c.size() - 1 << " segments";
    }
}

uint8_t Predict(int type, int a, int b, int c)
{
    switch (type) {
    case 1: return uint8_t(a);
    case 2: return uint8_t(b);
    case 3: return uint8_t((a + b) / 2);
    case 4: {
        const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
        return uint8_t(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
    }
    default: return 0;
    }
}

TEST(PngRows, EachRowTakesTheFilterOfLeastCostAndItsBytesAreThatFilters)
{
    std::mt19937 random(3);
    for (int iteration = 0; iteration < 3000; ++iteration) {
        const size_t bpp = iteration % 2 ? 8 : 4;
        const size_t n = bpp * (1 + random() % 90);
        std::vector<uint8_t> raw(n), prior(n), out(n + 1);
        const int kind = iteration % 5;
        for (size_t i = 0; i < n; ++i) {
            raw[i] = kind == 0   ? uint8_t(random())
                     : kind == 1 ? uint8_t(i * 5 + random() % 3)
                     : kind == 2 ? uint8_t(random() % 2 ? 0 : 255)
                     : kind == 3 ? uint8_t(i / 9)
                                 : uint8_t(200);
            prior[i] = random() % 3 == 0 ? raw[i] : uint8_t(kind == 3 ? i / 4 : random());
        }
        FilterRow(raw.data(), prior.data(), n, bpp, out.data());
        uint64_t cost[5] = {0};
        std::vector<uint8_t> want[5];
        for (int t = 0; t < 5; ++t) {
            for (size_t i = 0; i < n; ++i) {
                const int a = i >= bpp ? raw[i - bpp] : 0, c = i >= bpp ? prior[i - bpp] : 0;
                const uint8_t v = uint8_t(raw[i] - Predict(t, a, prior[i], c));
                want[t].push_back(v);
                cost[t] += v < 128 ? v : 256 - v;
            }
        }
        const int best = int(std::min_element(cost, cost + 5) - cost);
        ASSERT_EQ(out[0], best) << "row " << iteration;
        ASSERT_TRUE(std::equal(want[best].begin(), want[best].end(), out.begin() + 1)) << "row " << iteration;
    }
}

TEST(PngRows, SamplesBecomeBigEndianAndEightBitsRoundToNearest)
{
    std::vector<Pixel64> row(16385);
    for (size_t i = 0; i < row.size(); ++i)
        row[i] = Pixel64{uint16_t(4 * i), uint16_t(4 * i + 1), uint16_t(4 * i + 2), uint16_t(4 * i + 3)};
    std::vector<uint8_t> wide(row.size() * 8), narrow(row.size() * 4);
    PngRowBytes(row.data(), uint32_t(row.size()), 16, wide.data());
    PngRowBytes(row.data(), uint32_t(row.size()), 8, narrow.data());
    for (uint32_t v = 0; v < 65536; ++v) {
        ASSERT_EQ(wide[2 * v] << 8 | wide[2 * v + 1], int(v));
        ASSERT_EQ(narrow[v], (v * 255 + 32767) / 65535) << v;
    }
}

/// A frame of noise in every bit (the fast coder's kind) or of flat areas and
/// gradients (deflate's kind).
std::vector<Pixel64> Frame(uint32_t w, uint32_t h, bool noise)
{
    std::mt19937 random(w * 7 + h);
    std::vector<Pixel64> frame(size_t(w) * h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            frame[size_t(y) * w + x] =
                noise ? Pixel64{uint16_t(random()), uint16_t(random()), uint16_t(random()), uint16_t(random())}
                      : Pixel64{uint16_t((x / 16) * 4000), uint16_t(y * 300), 9000, 65535};
    return frame;
}

/// The PNG in `png` read by OpenImageIO (libpng) as 16-bit RGBA; false when it refuses it.
bool ReadWithLibpng(const std::vector<uint8_t>& png, uint32_t w, uint32_t h, std::vector<uint16_t>& samples)
{
    OIIO::Filesystem::IOMemReader memory(png.data(), png.size());
    OIIO::Filesystem::IOProxy* proxy = &memory;
    OIIO::ImageSpec config;
    config.attribute("oiio:ioproxy", OIIO::TypeDesc::PTR, &proxy);
    config.attribute("oiio:UnassociatedAlpha", 1);  // the samples as stored, not premultiplied
    auto in = OIIO::ImageInput::open("frame.png", &config);
    if (!in || in->spec().width != int(w) || in->spec().height != int(h) || in->spec().nchannels != 4)
        return false;
    samples.assign(size_t(w) * h * 4, 0);
    return in->read_image(0, 0, 0, 4, OIIO::TypeDesc::UINT16, samples.data());
}

TEST(PngWriter, EveryChoiceAndThreadCountWritesTheFrameExactly)
{
    WorkerPool pool(3);
    const uint32_t sizes[][2] = {{1, 1}, {301, 17}, {1000, 300}};
    for (const auto& size : sizes) {
        for (const bool noise : {true, false}) {
            const std::vector<Pixel64> frame = Frame(size[0], size[1], noise);
            for (const int depth : {16, 8}) {
                for (const int level : {kPngAutoCompression, 0, 1, 9}) {
                    std::vector<uint8_t> oneThread;
                    for (const int threads : {1, 4}) {
                        std::vector<uint8_t> png;
                        std::string problem;
                        ASSERT_TRUE(EncodePng(frame.data(), size[0], size[1], depth, level, png, problem,
                                              CodecThreads{&pool, threads}))
                            << problem;
                        std::vector<uint16_t> back;
                        const std::string what = std::to_string(size[0]) + " x " + std::to_string(size[1]) +
                                                 (noise ? " noise, " : " flat, ") + std::to_string(depth) +
                                                 " bits, level " + std::to_string(level) + ", " +
                                                 std::to_string(threads) + " threads";
                        ASSERT_TRUE(ReadWithLibpng(png, size[0], size[1], back)) << what << ": " << OIIO::geterror();
                        size_t wrong = 0;
                        for (size_t i = 0; i < frame.size(); ++i)
                            for (int c = 0; c < 4; ++c) {
                                const uint16_t v = (&frame[i].r)[c];
                                wrong += back[4 * i + size_t(c)] !=
                                         (depth == 16 ? v : uint16_t((v * 255u + 32767u) / 65535u * 257u));
                            }
                        EXPECT_EQ(wrong, 0u) << what;
                        // The same bytes on any number of threads.
                        if (threads == 1)
                            oneThread = png;
                        else
                            EXPECT_TRUE(png == oneThread) << what;
                    }
                }
            }
        }
    }
}

TEST(PngWriter, TheDefaultIsNeverMuchLargerThanLevelSix)
{
    // Noise: the fast coder, as small as level 6 or smaller. Flat areas:
    // level 6 itself, byte for byte.
    for (const bool noise : {true, false}) {
        const std::vector<Pixel64> frame = Frame(640, 360, noise);
        std::vector<uint8_t> chosen, six;
        std::string problem;
        ASSERT_TRUE(EncodePng(frame.data(), 640, 360, 16, kPngAutoCompression, chosen, problem));
        ASSERT_TRUE(EncodePng(frame.data(), 640, 360, 16, 6, six, problem));
        if (noise)
            EXPECT_LE(chosen.size(), six.size() * 101 / 100);
        else
            EXPECT_TRUE(chosen == six) << chosen.size() << " bytes against level 6's " << six.size();
    }
}

TEST(ParallelFor, EveryIndexRunsOnceEvenWhenEveryPoolThreadIsBusyInsideOne)
{
    WorkerPool pool(2);
    std::vector<std::atomic<int>> runs(2 * 64);
    std::atomic<int> outer{0};
    // Each pool thread runs a task that itself splits work over the pool:
    // with no thread free, the callers take all of it.
    for (int t = 0; t < 2; ++t) {
        pool.Submit([&, t] {
            ParallelFor(&pool, 64, 8, [&](int i) { ++runs[size_t(t * 64 + i)]; });
            ++outer;
        });
    }
    pool.WaitIdle();
    EXPECT_EQ(outer.load(), 2);
    for (size_t i = 0; i < runs.size(); ++i)
        EXPECT_EQ(runs[i].load(), 1) << i;
    // And from outside the pool, with helpers free.
    std::vector<std::atomic<int>> more(1000);
    ParallelFor(&pool, 1000, 2, [&](int i) { ++more[size_t(i)]; });
    for (size_t i = 0; i < more.size(); ++i)
        EXPECT_EQ(more[i].load(), 1) << i;
}

}  // namespace
