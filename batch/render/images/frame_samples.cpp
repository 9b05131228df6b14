#include "batch/render/images/frame_samples.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

/// The value of a half's bits, exactly; a NaN keeps its payload, as a
/// signalling one would not through the conversion instruction.
float HalfToFloat(uint16_t bits)
{
    if ((bits & 0x7C00) == 0x7C00) {
        const uint32_t f = uint32_t(bits & 0x8000) << 16 | 0x7F800000u | uint32_t(bits & 0x3FF) << 13;
        float v;
        std::memcpy(&v, &f, 4);
        return v;
    }
    _Float16 h;
    std::memcpy(&h, &bits, 2);
    return float(h);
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
            const _Float16 back = _Float16(t->u16ToFloat[i]);
            std::memcpy(&t->u16ToHalf[i], &back, 2);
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
