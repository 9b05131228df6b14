// The largest frame the batch host takes, one definition for both programs:
// vmrender refuses a larger input before the run, the frame server a larger
// frame in a slot.
#pragma once

#include <cstdint>

/// The most pixels a frame may have on a side: the host's bitmaps count their
/// width and height in 16 bits.
constexpr uint32_t kMaxFrameSide = 65535;

/// The most pixels a frame may have: the frame server is a 32-bit process and
/// keeps a working copy of each frame (8 bytes a pixel) beside its slots.
constexpr uint64_t kMaxFramePixels = 40ull * 1000 * 1000;
