// The host's sample conversions and changed-row masks, shared by its own
// OpenEXR and TIFF readers and writers and by the image module, so that a
// sample goes the same way whichever of them reads or writes it. The tables
// give what OpenImageIO's conversions give (the tests compare every entry).
#pragma once

#include <cstdint>
#include <vector>

#include "batch/render/images/image_types.h"

/// A float sample as the host's 16 bits: clipped to 0..1, times 65535,
/// rounded half up; NaN as 0.
inline uint16_t FloatToU16(float f)
{
    if (!(f > 0.0f))
        return 0;  // also NaN
    if (f >= 1.0f)
        return 65535;
    return uint16_t(f * 65535.0f + 0.5f);
}

struct SampleTables {
    uint16_t halfToU16[65536];  ///< by the half's bits: FloatToU16 of its value
    float halfToFloat[65536];   ///< by the half's bits: its value, exactly
    uint16_t u16ToHalf[65536];  ///< the half's bits of v * (1.0f / 65535), rounded to nearest even
    float u16ToFloat[65536];    ///< v * (1.0f / 65535), in float
    uint8_t u16ToU8[65536];     ///< rounded to nearest
};

/// Built on first use (thread-safe), never freed.
const SampleTables& SampleConversions();

/// A row mask of a frame `height` rows high: 1 where `changed` (null: every
/// row) says the filters may have changed the row.
std::vector<char> ChangedRowMask(const RowRanges* changed, uint32_t height);

/// True when a row of [first, first + rows) is marked in `mask` (ChangedRowMask).
bool AnyRowChanged(const std::vector<char>& mask, int first, int rows);
