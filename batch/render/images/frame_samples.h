// The host's sample conversions and changed-row masks, shared by its own
// OpenEXR and TIFF readers and writers and by the image module, so that a
// sample goes the same way whichever of them reads or writes it. The tables
// into the host's 16 bits and 8 bits are rounded to nearest as exact
// arithmetic rounds (the tests compare every entry with an oracle); those
// out of 16 bits into half and float give what OpenImageIO's conversions give.
#pragma once

#include <cstdint>
#include <vector>

#include "batch/render/images/image_types.h"

/// A float sample as the host's 16 bits: clipped to 0..1, times 65535,
/// rounded to nearest (half up) exactly; NaN as 0. In double, f * 65535 is
/// exact (24 bits times 16) and so is adding 0.5 wherever it decides the
/// rounding; single precision rounds x.498-x.4999 up.
inline uint16_t FloatToU16(float f)
{
    if (!(f > 0.0f))
        return 0;  // also NaN
    if (f >= 1.0f)
        return 65535;
    return uint16_t(double(f) * 65535.0 + 0.5);
}

/// A double sample as the host's 16 bits, as FloatToU16 (without a float's
/// rounding first): exact but where d * 65535 is within 2^-37 of a .5.
inline uint16_t DoubleToU16(double d)
{
    if (!(d > 0.0))
        return 0;  // also NaN
    if (d >= 1.0)
        return 65535;
    return uint16_t(d * 65535.0 + 0.5);
}

/// A code of `bits` (1..16) as the host's 16 bits: c * 65535 / (2^bits - 1),
/// rounded to nearest. Code c goes back as c through U16ToCode.
inline uint16_t CodeToU16(uint32_t code, int bits)
{
    const uint32_t top = (1u << bits) - 1;
    return uint16_t((code * 65535u + top / 2) / top);
}

/// The host's 16 bits as a code of `bits` (1..16): v * (2^bits - 1) / 65535,
/// rounded to nearest.
inline uint32_t U16ToCode(uint16_t v, int bits)
{
    const uint32_t top = (1u << bits) - 1;
    return (uint32_t(v) * top + 32767u) / 65535u;
}

/// A code of `bits` (9..15) as OpenImageIO's 16-bit sample of it: its bits
/// repeated from the top (what its DPX and TIFF readers give, and what its
/// writers take back to the code, whether they shift or round).
inline uint16_t CodeAsStored16(uint32_t code, int bits)
{
    return uint16_t(code << (16 - bits) | code >> (2 * bits - 16));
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
