#include "batch/render/images/frame_samples.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

/// The value of a half's bits, exactly; a NaN keeps its payload, as a
/// signalling one would not through the conversion instruction.
float HalfToFloat(uint16_t bits)
{
    const uint32_t sign = uint32_t(bits & 0x8000) << 16;
    const uint32_t exponent = (bits >> 10) & 0x1F, mantissa = bits & 0x3FFu;
    uint32_t f = 0;
    if (exponent == 0x1F) {
        f = sign | 0x7F800000u | mantissa << 13;
    } else if (exponent != 0) {
        f = sign | (exponent + 112) << 23 | mantissa << 13;
    } else {
        // Subnormal (or zero): mantissa * 2^-24, exact in a float.
        const float v = float(mantissa) * 0x1p-24f;
        std::memcpy(&f, &v, 4);
        f |= sign;
    }
    float v;
    std::memcpy(&v, &f, 4);
    return v;
}

/// The bits of the half nearest to the finite `value`, ties to even (as the
/// conversion instruction rounds); beyond the largest half, infinity.
uint16_t FiniteToHalf(float value)
{
    uint32_t x;
    std::memcpy(&x, &value, 4);
    const uint16_t sign = uint16_t(x >> 16 & 0x8000);
    const uint32_t magnitude = x & 0x7FFFFFFFu;
    if (magnitude >= 0x477FF000u)  // 65520 and up
        return uint16_t(sign | 0x7C00);
    const uint32_t exponent = magnitude >> 23;
    if (exponent < 102)  // below 2^-25: 0
        return sign;
    // Normal halves from 2^-14 (float exponent 113); below, subnormal ones
    // in units of 2^-24, the mantissa shifted further.
    const uint32_t mantissa = (magnitude & 0x7FFFFFu) | (exponent >= 113 ? 0 : 0x800000u);
    const uint32_t shift = exponent >= 113 ? 13 : 126 - exponent;
    uint32_t half = exponent >= 113 ? (exponent - 112) << 10 | mantissa >> 13 : mantissa >> shift;
    const uint32_t rest = mantissa & ((1u << shift) - 1), halfway = 1u << (shift - 1);
    if (rest > halfway || (rest == halfway && (half & 1)))
        ++half;  // a carry into the exponent is the next half up
    return uint16_t(sign | half);
}

}  // namespace

const SampleTables& SampleConversions()
{
    static const std::unique_ptr<SampleTables> tables = [] {
        auto t = std::make_unique<SampleTables>();
        constexpr float kScale = 1.0f / 65535.0f;
        for (uint32_t i = 0; i < 65536; ++i) {
            const uint16_t bits = uint16_t(i);
            t->halfToFloat[i] = HalfToFloat(bits);
            t->halfToU16[i] = FloatToU16(t->halfToFloat[i]);
            t->u16ToFloat[i] = float(i) * kScale;
            t->u16ToHalf[i] = FiniteToHalf(t->u16ToFloat[i]);
            t->u16ToU8[i] = uint8_t((i * 255u + 32767u) / 65535u);
        }
        return t;
    }();
    return *tables;
}

std::vector<char> ChangedRowMask(const RowRanges* changed, uint32_t height)
{
    std::vector<char> mask(height, changed ? 0 : 1);
    if (changed)
        for (const frame_protocol::RowRange& r : *changed)
            for (uint64_t y = r.first; y < uint64_t(r.first) + r.count && y < height; ++y)
                mask[size_t(y)] = 1;
    return mask;
}

bool AnyRowChanged(const std::vector<char>& mask, int first, int rows)
{
    return std::any_of(mask.begin() + first, mask.begin() + first + rows, [](char c) { return c != 0; });
}
