// The PNG codecs at hand, on the same 16-bit RGBA frame: libpng through
// OpenImageIO, libspng, and the host's own (an encoder over libdeflate; a
// decoder that checks the data and unfilters what it inflated). Median
// milliseconds of each, bytes written, and whether what each wrote reads back
// to the same pixels. One CSV line per codec on stdout:
// codec,encode_ms,bytes,decode_ms,same_pixels.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <OpenImageIO/imageio.h>
#include <spng.h>

#include "batch/common/worker_pool.h"
#include "batch/render/images/image_io.h"
#include "batch/render/posix/posix_files.h"

namespace {

constexpr int kRuns = 5;

double MedianMs(const std::function<void()>& f)
{
    std::vector<double> t;
    for (int i = 0; i < kRuns; ++i) {
        const auto a = std::chrono::steady_clock::now();
        f();
        t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

bool OiioWrite(const std::string& path, const std::vector<Pixel64>& px, uint32_t w, uint32_t h)
{
    auto out = OIIO::ImageOutput::create("png");
    OIIO::ImageSpec spec(int(w), int(h), 4, OIIO::TypeDesc::UINT16);
    spec.attribute("png:compressionLevel", 6);
    return out && out->open(path, spec) && out->write_image(OIIO::TypeDesc::UINT16, px.data()) && out->close();
}

bool OiioRead(const std::string& path, std::vector<Pixel64>& px)
{
    auto in = OIIO::ImageInput::open(path);
    return in && in->read_image(0, 0, 0, 4, OIIO::TypeDesc::UINT16, px.data());
}

bool SpngWrite(std::vector<uint8_t>& png, const std::vector<Pixel64>& px, uint32_t w, uint32_t h)
{
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, 6);
    spng_ihdr ihdr = {};
    ihdr.width = w;
    ihdr.height = h;
    ihdr.bit_depth = 16;
    ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    spng_set_ihdr(ctx, &ihdr);
    // SPNG_FMT_PNG takes 16-bit samples in the host's byte order.
    int rc = spng_encode_image(ctx, px.data(), px.size() * 8, SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
    size_t n = 0;
    void* data = rc == 0 ? spng_get_png_buffer(ctx, &n, &rc) : nullptr;
    if (data) {
        png.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + n);
        free(data);
    }
    spng_ctx_free(ctx);
    return rc == 0 && data;
}

bool SpngRead(const std::vector<uint8_t>& png, std::vector<Pixel64>& px)
{
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_buffer(ctx, png.data(), png.size());
    const int rc = spng_decode_image(ctx, px.data(), px.size() * 8, SPNG_FMT_RGBA16, 0);
    spng_ctx_free(ctx);
    return rc == 0;
}

bool Same(const std::vector<Pixel64>& a, const std::vector<Pixel64>& b)
{
    return std::memcmp(a.data(), b.data(), a.size() * sizeof(Pixel64)) == 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: png_codec_bench PLATE.png SCRATCH_DIR\n");
        return 2;
    }
    std::vector<uint8_t> file;
    std::string problem;
    if (!ReadFileBytes(argv[1], SIZE_MAX, file, problem)) {
        std::fprintf(stderr, "%s: %s\n", argv[1], problem.c_str());
        return 2;
    }
    uint32_t w = 0, h = 0;
    std::vector<Pixel64> frame(kMaxFramePixels);
    if (!DecodePng(file.data(), file.size(), frame.data(), frame.size(), w, h, problem)) {
        std::fprintf(stderr, "%s: %s\n", argv[1], problem.c_str());
        return 2;
    }
    frame.resize(size_t(w) * h);
    std::vector<Pixel64> back(frame.size());
    const std::string scratch = std::string(argv[2]) + "/codec_bench.png";
    std::printf("codec,encode_ms,bytes,decode_ms,same_pixels\n");

    bool ok = true;
    const double oiioEncode = MedianMs([&] { ok = OiioWrite(scratch, frame, w, h) && ok; });
    std::vector<uint8_t> written;
    ReadFileBytes(scratch, SIZE_MAX, written, problem);
    const double oiioDecode = MedianMs([&] { ok = OiioRead(scratch, back) && ok; });
    std::printf("libpng (OpenImageIO),%.1f,%zu,%.1f,%s\n", oiioEncode, written.size(), oiioDecode,
                ok && Same(frame, back) ? "yes" : "NO");

    std::vector<uint8_t> png;
    ok = true;
    const double spngEncode = MedianMs([&] { ok = SpngWrite(png, frame, w, h) && ok; });
    const double spngDecode = MedianMs([&] { ok = SpngRead(png, back) && ok; });
    std::printf("libspng,%.1f,%zu,%.1f,%s\n", spngEncode, png.size(), spngDecode,
                ok && Same(frame, back) ? "yes" : "NO");

    ok = true;
    const double ownEncode = MedianMs([&] { ok = EncodePng(frame.data(), w, h, 16, 6, png, problem) && ok; });
    const double ownDecode =
        MedianMs([&] { ok = DecodePng(png.data(), png.size(), back.data(), back.size(), w, h, problem) && ok; });
    std::printf("own (encoder over libdeflate; checking decoder),%.1f,%zu,%.1f,%s\n", ownEncode, png.size(), ownDecode,
                ok && Same(frame, back) ? "yes" : "NO");

    // The default: the level chosen by measured size, on one thread and on all.
    const int cores = MachineCores();
    WorkerPool pool(cores);
    for (const int threads : {1, cores}) {
        ok = true;
        const double encode = MedianMs([&] {
            ok = EncodePng(frame.data(), w, h, 16, kPngAutoCompression, png, problem, CodecThreads{&pool, threads}) &&
                 ok;
        });
        const double decode =
            MedianMs([&] { ok = DecodePng(png.data(), png.size(), back.data(), back.size(), w, h, problem) && ok; });
        std::printf("own default (chosen by measured size; %d thread%s),%.1f,%zu,%.1f,%s\n", threads,
                    threads == 1 ? "" : "s", encode, png.size(), decode, ok && Same(frame, back) ? "yes" : "NO");
    }
    unlink(scratch.c_str());
    return 0;
}
