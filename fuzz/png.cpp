// Fuzz target: the PNG reader, DecodePng (what ReadImage runs on a PNG's
// bytes). The frame it decodes into is exactly as large as the header claims,
// up to kPixels, and one pixel otherwise: a write beyond the frame faults, and
// a header larger than the room must be refused without sizing anything from
// it. A frame it accepts is decoded again by libspng alone, which must accept
// it too and give the same pixels (the reader's own row decoder is checked
// against it that way). Each input is decoded as it is, then with every
// chunk's CRC made right, so that mutations reach past the CRC checks.
#include <cstring>
#include <memory>

#include <libdeflate.h>
#include <spng.h>

#include "batch/render/images/image_io.h"
#include "fuzz/fuzz_target.h"

namespace {

/// The largest frame decoded: 2 MiB of pixels, so that an input stays cheap.
constexpr uint64_t kPixels = uint64_t(1) << 18;

uint32_t BigEndian32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

/// Width times height as the header says, 0 without one.
uint64_t ClaimedPixels(const uint8_t* data, size_t size)
{
    if (size < 24 || std::memcmp(data + 12, "IHDR", 4) != 0)
        return 0;
    return uint64_t(BigEndian32(data + 16)) * BigEndian32(data + 20);
}

struct SpngFree {
    void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

/// libspng's own decoding to the host's pixels; false when it refuses.
bool DecodeWithSpng(const uint8_t* data, size_t size, std::vector<Pixel64>& pixels)
{
    std::unique_ptr<spng_ctx, SpngFree> ctx(spng_ctx_new(0));
    FUZZ_CHECK(ctx);
    spng_set_crc_action(ctx.get(), SPNG_CRC_ERROR, SPNG_CRC_ERROR);
    spng_set_image_limits(ctx.get(), 65535, 65535);
    spng_set_png_buffer(ctx.get(), data, size);
    size_t bytes = 0;
    if (spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA16, &bytes) != 0 || bytes % sizeof(Pixel64) != 0)
        return false;
    pixels.resize(bytes / sizeof(Pixel64));
    return spng_decode_image(ctx.get(), pixels.data(), bytes, SPNG_FMT_RGBA16, SPNG_DECODE_TRNS) == 0;
}

/// `data` with the CRC of every whole chunk after the signature made right.
std::vector<uint8_t> WithRightCrcs(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> fixed(data, data + size);
    size_t at = 8;
    while (at + 12 <= size) {
        const uint32_t length = BigEndian32(data + at);
        if (length > size - at - 12)
            break;
        const uint32_t crc = libdeflate_crc32(0, data + at + 4, 4 + size_t(length));
        uint8_t* p = fixed.data() + at + 8 + length;
        p[0] = uint8_t(crc >> 24);
        p[1] = uint8_t(crc >> 16);
        p[2] = uint8_t(crc >> 8);
        p[3] = uint8_t(crc);
        at += 12 + size_t(length);
    }
    return fixed;
}

void Check(const uint8_t* data, size_t size)
{
    const uint64_t claimed = ClaimedPixels(data, size);
    const size_t room = claimed >= 1 && claimed <= kPixels ? size_t(claimed) : 1;
    std::unique_ptr<Pixel64[]> frame(new Pixel64[room]);
    uint32_t width = 0, height = 0;
    std::string problem;
    if (!DecodePng(data, size, frame.get(), room, width, height, problem)) {
        CheckClearReason(problem);
        return;
    }
    FUZZ_CHECK(width > 0 && height > 0 && uint64_t(width) * height == claimed && claimed <= room);

    std::vector<Pixel64> reference;
    FUZZ_CHECK(DecodeWithSpng(data, size, reference));
    FUZZ_CHECK(reference.size() == room);
    FUZZ_CHECK(std::memcmp(reference.data(), frame.get(), room * sizeof(Pixel64)) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Check(data, size);
    const std::vector<uint8_t> fixed = WithRightCrcs(data, size);
    if (!fixed.empty() && std::memcmp(fixed.data(), data, size) != 0)
        Check(fixed.data(), fixed.size());
    return 0;
}
