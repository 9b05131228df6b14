// The rows of a PNG the host writes: the host's pixels as PNG stores them
// (RGBA, big-endian samples of 8 or 16 bits), and the row filters with
// libpng's adaptive choice among them. Whole rows at a time, in SSE2 where the
// machine has it (every x86-64), else in plain loops.
#pragma once

#include <cstddef>
#include <cstdint>

#include "batch/render/images/image_types.h"

/// Writes `width` pixels as a PNG row of RGBA samples of `depth` bits (8 or
/// 16) into `out` (width * depth / 2 bytes). 16 into 8 bits is rounded to
/// nearest: (v * 255 + 32767) / 65535.
void PngRowBytes(const Pixel64* pixels, uint32_t width, int depth, uint8_t* out);

/// Filters the row `raw` of `n` bytes (`prior`: the row above, unfiltered;
/// zeros for the first row) with `bpp` bytes a pixel, by the filter type whose
/// bytes, taken as signed magnitudes, add up to the least (the first such of
/// None, Sub, Up, Average, Paeth): the type into out[0], the filtered bytes
/// into out[1..n].
void FilterRow(const uint8_t* raw, const uint8_t* prior, size_t n, size_t bpp, uint8_t* out);
