// The working copy of one frame onto which text is drawn.
#pragma once

#include <cstdint>

#include <windows.h>

#include "host/bitmap.h"
#include "host/strclass.h"

/// A pixel position on the canvas. Wide enough that no sum of a settings
/// position, line offsets, pen advances and glyph offsets can overflow.
typedef int64_t PixelCoord;

/// One frame as 64-bit pixels, drawn on glyph by glyph and then written back.
/// Lives inside one render call; owns its pixel buffer.
class TextCanvas {
public:
    /// Reads every row of `bitmap` (not null, not owned) into the working copy,
    /// top row first. A row the bitmap refuses ends the read: the working copy
    /// is dropped, so that nothing is drawn or written back, and the error box
    /// names the row. `window` (may be null) supplies the device context for
    /// glyph queries and owns the error box.
    TextCanvas(HWND window, Bitmap* bitmap);
    /// Frees the working copy; writes nothing back.
    ~TextCanvas();

    /// False when the working copy of a non-empty frame could not be allocated
    /// or the bitmap refused one of its rows: the canvas then neither draws nor
    /// writes back.
    bool HasPixels() const { return pixels != nullptr || width == 0 || height == 0; }

    /// Text colour from a host colour: each channel times 65535, truncated toward
    /// zero, low 16 bits kept (1.5 gives 32766, -0.5 gives 32769; not finite
    /// gives 0); alpha 65535.
    void SetColor(const Color& color);
    void SetFont(LOGFONTA font);
    /// Draws `text` with its top-left at (x, y): the baseline lies tmAscent +
    /// tmExternalLeading below y. Glyphs are placed, and the pen moved, by the
    /// metrics of the platform's bitmap call. Pixels outside the frame are
    /// skipped, and the bitmaps of glyphs whose bits would all fall outside it
    /// are not fetched. When the font object or the device context cannot be
    /// had, or a glyph in view cannot be produced or fetched or is wider or
    /// taller than 32767 pixels, or its blocks cannot be had, shows the
    /// memory-error box and draws no more of this text (none of it without the
    /// font or the context; an empty text shows no box).
    void DrawString(PixelCoord x, PixelCoord y, const CStr& text);
    /// Writes textColor into every frame pixel that a set bit of `bits` covers:
    /// `rows` rows of `rowBytes` bytes each, no padding, top row at y0, most
    /// significant bit leftmost at x0.
    void PlotGlyphBits(PixelCoord x0, PixelCoord y0, int rowBytes, int rows, const BYTE* bits);
    /// Writes every row of the working copy back to the bitmap, top row first;
    /// true when all were written. A row the bitmap refuses ends the write with
    /// the error box naming the row, and answers false: the rows above it hold
    /// the working copy, it and the rows below keep what they had. False, with
    /// nothing written, when HasPixels() is false.
    virtual bool Commit();

    /// The working copy: width x height pixels, row-major; null when empty or
    /// when it could not be had.
    const BMM_Color_64* Pixels() const { return pixels; }
    int Width() const { return width; }
    int Height() const { return height; }

    TextCanvas(const TextCanvas&) = delete;
    TextCanvas& operator=(const TextCanvas&) = delete;

private:
    void LoadPixels();
    /// The modal error box with `text`, the caption "Memory Error" and the stop
    /// icon, owned by `window`; returns when it is closed.
    void ReportError(const char* text) const;

    HWND window;
    Bitmap* bitmap;
    BMM_Color_64* pixels;
    BMM_Color_64 textColor;
    int32_t width;
    int32_t height;
    LOGFONTA logFont;
};
