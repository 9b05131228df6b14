// The pixels that text covers, computed from the platform's own glyph bitmaps,
// independently of the canvas.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/geom.h"

struct OverlaySettings;

struct CoveredPixel {
    int64_t x;
    int64_t y;
};

/// Every pixel a set bit of a GGO_BITMAP glyph covers when `text`, narrow text
/// of the process's code page, is written in `font` with its top-left at (x, y):
/// the baseline is tmAscent + tmExternalLeading below y, each glyph's black box
/// is placed by its origin and the pen moves by the cell increments. A lead byte
/// (the platform's IsDBCSLeadByte) makes one character code with the byte after
/// it. Unclipped.
std::vector<CoveredPixel> GlyphCoverage(const LOGFONTA& font, int64_t x, int64_t y, const std::string& text);

/// A W x H frame of 64-bit pixels, row-major.
struct FramePixels {
    int width = 0;
    int height = 0;
    std::vector<BMM_Color_64> pixels;

    BMM_Color_64& at(int x, int y) { return pixels[size_t(y) * width + x]; }
    const BMM_Color_64& at(int x, int y) const { return pixels[size_t(y) * width + x]; }
};

/// A frame whose every pixel differs from its neighbours and from any text
/// colour, with an alpha below full.
FramePixels PatternFrame(int width, int height);

/// `frame` with every covered pixel inside it set to `color`.
FramePixels Stamp(FramePixels frame, const std::vector<CoveredPixel>& covered, BMM_Color_64 color);

/// `from` as the five lines of `s` should leave it: line i with its top-left at
/// (x, y + i * s.size), in s.font at a height of s.size pixels, in s.color (each
/// channel times 65535, truncated), as Stamp sets them.
FramePixels StampedLines(const FramePixels& from, const OverlaySettings& s, int32_t x, int32_t y);

/// Human-readable list of the first differing pixels, empty when equal.
std::string FirstDifferences(const FramePixels& expected, const BMM_Color_64* actual, int limit = 5);

bool operator==(const BMM_Color_64& a, const BMM_Color_64& b);

/// Arial-family font description with the given face and height.
LOGFONTA TestFont(const char* face, LONG height, LONG weight = FW_NORMAL, BYTE italic = 0);
