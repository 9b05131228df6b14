#include "batch/render/images/png/png_rows.h"

#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

/// A filtered byte's cost: the byte taken as a signed magnitude.
inline unsigned Magnitude(uint8_t v) { return v < 128 ? v : 256u - v; }

inline uint8_t PaethPredictor(int a, int b, int c)
{
    const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    return uint8_t((pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c));
}

/// Byte i filtered by `type`; a is the byte a pixel to the left (0 before the
/// row), b the byte above, c the byte above a.
inline uint8_t Filtered(int type, uint8_t x, uint8_t a, uint8_t b, uint8_t c)
{
    switch (type) {
    case 1: return uint8_t(x - a);
    case 2: return uint8_t(x - b);
    case 3: return uint8_t(x - ((a + b) >> 1));
    case 4: return uint8_t(x - PaethPredictor(a, b, c));
    default: return x;
    }
}

#if defined(__SSE2__)

struct Filters16 {
    __m128i sub, up, avg, paeth;
};

/// The four filters of 16 bytes x, with a, b, c as above.
inline Filters16 FilterBytes(__m128i x, __m128i a, __m128i b, __m128i c)
{
    const __m128i zero = _mm_setzero_si128();
    Filters16 f;
    f.sub = _mm_sub_epi8(x, a);
    f.up = _mm_sub_epi8(x, b);
    // (a + b) >> 1: the rounded-up average less the bit it rounded.
    const __m128i floorAverage = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
    f.avg = _mm_sub_epi8(x, floorAverage);
    __m128i predictor[2];
    for (int half = 0; half < 2; ++half) {
        const __m128i a16 = half ? _mm_unpackhi_epi8(a, zero) : _mm_unpacklo_epi8(a, zero);
        const __m128i b16 = half ? _mm_unpackhi_epi8(b, zero) : _mm_unpacklo_epi8(b, zero);
        const __m128i c16 = half ? _mm_unpackhi_epi8(c, zero) : _mm_unpacklo_epi8(c, zero);
        const __m128i bc = _mm_sub_epi16(b16, c16), ac = _mm_sub_epi16(a16, c16);
        const __m128i sum = _mm_add_epi16(bc, ac);
        const __m128i pa = _mm_max_epi16(bc, _mm_sub_epi16(zero, bc));
        const __m128i pb = _mm_max_epi16(ac, _mm_sub_epi16(zero, ac));
        const __m128i pc = _mm_max_epi16(sum, _mm_sub_epi16(zero, sum));
        const __m128i notA = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
        const __m128i notB = _mm_cmpgt_epi16(pb, pc);
        const __m128i bOrC = _mm_or_si128(_mm_andnot_si128(notB, b16), _mm_and_si128(notB, c16));
        predictor[half] = _mm_or_si128(_mm_andnot_si128(notA, a16), _mm_and_si128(notA, bOrC));
    }
    f.paeth = _mm_sub_epi8(x, _mm_packus_epi16(predictor[0], predictor[1]));
    return f;
}

/// Adds the magnitudes of 16 filtered bytes to `sum` (two 64-bit lanes).
inline __m128i AddMagnitudes(__m128i sum, __m128i v)
{
    const __m128i zero = _mm_setzero_si128();
    return _mm_add_epi64(sum, _mm_sad_epu8(_mm_min_epu8(v, _mm_sub_epi8(zero, v)), zero));
}

inline uint64_t Lanes(__m128i v)
{
    uint64_t lanes[2];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), v);
    return lanes[0] + lanes[1];
}

inline __m128i Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

#endif

}  // namespace

void PngRowBytes(const Pixel64* pixels, uint32_t width, int depth, uint8_t* out)
{
    const uint16_t* src = &pixels[0].r;
    const size_t samples = size_t(width) * 4;
    size_t i = 0;
    if (depth == 16) {
#if defined(__SSE2__)
        for (; i + 8 <= samples; i += 8) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i),
                             _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8)));
        }
#endif
        for (; i < samples; ++i) {
            out[2 * i] = uint8_t(src[i] >> 8);
            out[2 * i + 1] = uint8_t(src[i]);
        }
        return;
    }
    // (v * 255 + 32767) / 65535 is (high16(v * 0xFF01) + 128) >> 8, exactly.
#if defined(__SSE2__)
    const __m128i scale = _mm_set1_epi16(short(0xFF01)), half = _mm_set1_epi16(128);
    for (; i + 16 <= samples; i += 16) {
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 8));
        const __m128i l8 = _mm_srli_epi16(_mm_add_epi16(_mm_mulhi_epu16(lo, scale), half), 8);
        const __m128i h8 = _mm_srli_epi16(_mm_add_epi16(_mm_mulhi_epu16(hi, scale), half), 8);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(l8, h8));
    }
#endif
    for (; i < samples; ++i)
        out[i] = uint8_t((uint32_t(src[i]) * 255u + 32767u) / 65535u);
}

void FilterRow(const uint8_t* raw, const uint8_t* prior, size_t n, size_t bpp, uint8_t* out)
{
    const size_t head = bpp < n ? bpp : n;
    // The costs of None, Sub, Up, Average and Paeth.
    uint64_t cost[5] = {0, 0, 0, 0, 0};
    auto addCosts = [&](size_t i) {
        const uint8_t x = raw[i], b = prior[i];
        const uint8_t a = i >= bpp ? raw[i - bpp] : 0, c = i >= bpp ? prior[i - bpp] : 0;
        for (int t = 0; t < 5; ++t)
            cost[t] += Magnitude(Filtered(t, x, a, b, c));
    };
    for (size_t i = 0; i < head; ++i)
        addCosts(i);
    size_t i = head;
#if defined(__SSE2__)
    __m128i sums[5] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(),
                       _mm_setzero_si128()};
    for (; i + 16 <= n; i += 16) {
        const __m128i x = Load(raw + i);
        const Filters16 f = FilterBytes(x, Load(raw + i - bpp), Load(prior + i), Load(prior + i - bpp));
        sums[0] = AddMagnitudes(sums[0], x);
        sums[1] = AddMagnitudes(sums[1], f.sub);
        sums[2] = AddMagnitudes(sums[2], f.up);
        sums[3] = AddMagnitudes(sums[3], f.avg);
        sums[4] = AddMagnitudes(sums[4], f.paeth);
    }
    for (int t = 0; t < 5; ++t)
        cost[t] += Lanes(sums[t]);
#endif
    for (; i < n; ++i)
        addCosts(i);
    int best = 0;
    for (int t = 1; t < 5; ++t)
        if (cost[t] < cost[best])
            best = t;

    out[0] = uint8_t(best);
    uint8_t* const to = out + 1;
    if (best == 0) {
        std::memcpy(to, raw, n);
        return;
    }
    auto filterOne = [&](size_t k) {
        const uint8_t a = k >= bpp ? raw[k - bpp] : 0, c = k >= bpp ? prior[k - bpp] : 0;
        to[k] = Filtered(best, raw[k], a, prior[k], c);
    };
    for (size_t k = 0; k < head; ++k)
        filterOne(k);
    i = head;
#if defined(__SSE2__)
    for (; i + 16 <= n; i += 16) {
        const __m128i x = Load(raw + i);
        const Filters16 f = FilterBytes(x, Load(raw + i - bpp), Load(prior + i), Load(prior + i - bpp));
        const __m128i chosen = best == 1 ? f.sub : best == 2 ? f.up : best == 3 ? f.avg : f.paeth;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), chosen);
    }
#endif
    for (; i < n; ++i)
        filterOne(i);
}
