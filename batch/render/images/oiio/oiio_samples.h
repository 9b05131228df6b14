// The image module's conversions of samples between OpenImageIO's stored
// types and the host's 16 bits, each done once a sample, through the host's
// tables (frame_samples.h): shared by its reader and its writer.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <OpenImageIO/imageio.h>

#include "batch/render/images/frame_samples.h"
#include "batch/render/images/image_types.h"

namespace oiio_samples {

using OIIO::TypeDesc;

/// One stored sample of type `t` at `p` as the host's 16 bits.
inline uint16_t StoredToU16(TypeDesc::BASETYPE t, const uint8_t* p, const SampleTables& tables)
{
    switch (t) {
    case TypeDesc::UINT8: return uint16_t(*p * 257u);
    case TypeDesc::UINT16: {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return v;
    }
    case TypeDesc::HALF: {
        uint16_t bits;
        std::memcpy(&bits, p, 2);
        return tables.halfToU16[bits];
    }
    case TypeDesc::FLOAT: {
        float f;
        std::memcpy(&f, p, 4);
        return FloatToU16(f);
    }
    case TypeDesc::DOUBLE: {
        double d;
        std::memcpy(&d, p, 8);
        return DoubleToU16(d);
    }
    default: {
        uint16_t v = 0;
        OIIO::convert_pixel_values(TypeDesc(t), p, TypeDesc::UINT16, &v, 1);
        return v;
    }
    }
}

/// Where each of red, green, blue and alpha comes from in a stored pixel.
struct ColourSources {
    int offset[4];  ///< byte offset in the stored pixel; -1: none
    TypeDesc::BASETYPE type[4];
    uint16_t missing[4] = {0, 0, 0, 65535};  ///< the value of a channel with no source

    ColourSources(const OIIO::ImageSpec& spec, const int colour[4])
    {
        std::vector<size_t> at(size_t(spec.nchannels) + 1, 0);
        for (int c = 0; c < spec.nchannels; ++c)
            at[size_t(c) + 1] = at[size_t(c)] + spec.channelformat(c).size();
        for (int c = 0; c < 4; ++c) {
            offset[c] = colour[c] >= 0 ? int(at[size_t(colour[c])]) : -1;
            type[c] = colour[c] >= 0 ? TypeDesc::BASETYPE(spec.channelformat(colour[c]).basetype) : TypeDesc::UNKNOWN;
        }
    }
    /// The host's pixel of the stored pixel at `p`.
    Pixel64 Convert(const uint8_t* p, const SampleTables& tables) const
    {
        uint16_t v[4];
        for (int c = 0; c < 4; ++c)
            v[c] = offset[c] < 0 ? missing[c] : StoredToU16(type[c], p + offset[c], tables);
        return Pixel64{v[0], v[1], v[2], v[3]};
    }
};

/// One sample of the filter's 16-bit value in the output's type.
inline void PutFromU16(uint16_t v, TypeDesc::BASETYPE type, uint8_t* to, const SampleTables& tables)
{
    switch (type) {
    case TypeDesc::UINT8: *to = tables.u16ToU8[v]; break;
    case TypeDesc::UINT16: std::memcpy(to, &v, 2); break;
    case TypeDesc::HALF: std::memcpy(to, &tables.u16ToHalf[v], 2); break;
    default: std::memcpy(to, &tables.u16ToFloat[v], 4); break;
    }
}

/// One stored sample in the output's type: its bits where the types agree.
/// (PutFromU16 comes first: half and float into integers go through it.)
inline void PutStored(const uint8_t* from, TypeDesc::BASETYPE fromType, TypeDesc::BASETYPE type, uint8_t* to,
                      const SampleTables& tables)
{
    if (fromType == type) {
        std::memcpy(to, from, TypeDesc(type).size());
    } else if (fromType == TypeDesc::HALF && type == TypeDesc::FLOAT) {
        uint16_t bits;
        std::memcpy(&bits, from, 2);
        std::memcpy(to, &tables.halfToFloat[bits], 4);
    } else if ((type == TypeDesc::UINT16 || type == TypeDesc::UINT8) &&
               (fromType == TypeDesc::HALF || fromType == TypeDesc::FLOAT || fromType == TypeDesc::DOUBLE)) {
        // Rounded to nearest exactly (OpenImageIO's conversion rounds in
        // single precision); into 8 bits through 16, which is exact too, as
        // each .5 boundary of 8 bits is one of 16 (65535 = 255 * 257).
        PutFromU16(StoredToU16(fromType, from, tables), type, to, tables);
    } else {
        OIIO::convert_pixel_values(TypeDesc(fromType), from, TypeDesc(type), to, 1);
    }
}

}  // namespace oiio_samples
