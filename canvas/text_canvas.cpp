#include "canvas/text_canvas.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctype.h>

#include "platform/gdi_holders.h"

namespace {

constexpr const char* kMemoryErrorText = "Unable to allocate memory.";
constexpr const char* kMemoryErrorCaption = "Memory Error";
/// The widest and tallest glyph drawn, in pixels.
constexpr UINT kLargestGlyphSide = 32767;

/// The text of the box for a row the bitmap refused, such as "Unable to read
/// row 7 of the frame."; `action` is "read" or "write".
struct RefusedRowText {
    RefusedRowText(const char* action, int32_t row)
    {
        std::snprintf(text, sizeof text, "Unable to %s row %ld of the frame.", action, long(row));
    }
    char text[64];
};

MAT2 IdentityMat2()
{
    MAT2 m;
    std::memset(&m, 0, sizeof m);
    m.eM11.value = 1;
    m.eM22.value = 1;
    return m;
}

/// The 16-bit value of a colour channel: v * 65535 truncated toward zero, low
/// 16 bits kept; 0 when v is not finite.
WORD ChannelToWord(float v)
{
    // The product of a float and 65535 is exact in double; fmod keeps the value
    // modulo 2^16 exactly, which is the low 16 bits of the truncated integer.
    if (!std::isfinite(v))
        return 0;
    double m = std::fmod(std::trunc(double(v) * 65535.0), 65536.0);
    if (m < 0.0)
        m += 65536.0;
    return WORD(m);
}

}  // namespace

TextCanvas::TextCanvas(HWND window_, Bitmap* bitmap_)
    : window(window_), bitmap(bitmap_), pixels(nullptr), textColor{65535, 65535, 65535, 65535}, width(0), height(0)
{
    std::memset(&logFont, 0, sizeof logFont);
    if (bitmap->Storage()) {
        width = bitmap->Width();
        height = bitmap->Height();
    }
    LoadPixels();
}

TextCanvas::~TextCanvas() { std::free(pixels); }

void TextCanvas::LoadPixels()
{
    const size_t count = size_t(uint32_t(width)) * size_t(uint32_t(height));
    if (count == 0)
        return;
    pixels = static_cast<BMM_Color_64*>(std::calloc(count, sizeof(BMM_Color_64)));
    if (!pixels)
        return;
    BitmapStorage* storage = bitmap->Storage();
    for (int32_t y = 0; y < height; ++y) {
        if (!storage->ReadPixelRow(0, y, width, pixels + size_t(y) * size_t(width))) {
            std::free(pixels);
            pixels = nullptr;
            ReportError(RefusedRowText("read", y).text);
            return;
        }
    }
}

void TextCanvas::SetColor(const Color& color)
{
    textColor = BMM_Color_64{ChannelToWord(color.r), ChannelToWord(color.g), ChannelToWord(color.b), 65535};
}

void TextCanvas::SetFont(LOGFONTA font) { logFont = font; }

void TextCanvas::ReportError(const char* text) const { MessageBoxA(window, text, kMemoryErrorCaption, MB_ICONHAND); }

void TextCanvas::DrawString(PixelCoord x, PixelCoord y, const CStr& text)
{
    PixelCoord penX = x;
    PixelCoord penY = y;
    const MAT2 identity = IdentityMat2();

    // Taken as font object, device context, selection; given back as selection,
    // font object, device context. So the device context's holder is declared
    // first, to go last, and takes its context once the font is made.
    ScopedWindowDC dc;
    ScopedFont font(logFont);
    if (font.get())
        dc.Take(window);
    // Without its font object, or a device context to select it into, the text
    // would come out in another font: it ends like a failed allocation.
    const int n = text.Length();
    if (!font.get() || !dc.get()) {
        if (n > 0)
            ReportError(kMemoryErrorText);
        return;
    }
    ScopedSelection selection(dc.get(), font.get());
    TEXTMETRICA metrics;
    std::memset(&metrics, 0, sizeof metrics);
    GetTextMetricsA(dc.get(), &metrics);
    const PixelCoord baseline = PixelCoord(metrics.tmAscent) + metrics.tmExternalLeading;

    for (int i = 0; i < n; ++i) {
        UINT code = static_cast<unsigned char>(text[i]);
        if (isleadbyte(int(code))) {
            ++i;  // the trail byte, or the terminating zero after a final lead byte
            code = code * 256 + static_cast<unsigned char>(text[i]);
        }

        GLYPHMETRICS gm;
        std::memset(&gm, 0, sizeof gm);
        GetGlyphOutlineA(dc.get(), code, GGO_METRICS, &gm, 0, nullptr, &identity);
        // The bitmap call's own metrics place the glyph and move the pen, drawn
        // or not: for the same glyph the metrics call may answer other boxes
        // and other increments (as under monochrome hinting).
        const DWORD size = GetGlyphOutlineA(dc.get(), code, GGO_BITMAP, &gm, 0, nullptr, &identity);

        // A glyph the platform cannot produce ends the text like a failed allocation.
        if (size == GDI_ERROR) {
            ReportError(kMemoryErrorText);
            return;
        }

        // The platform pads each row to a DWORD; the plotter takes rows back to back.
        const size_t rowBytes = (size_t(gm.gmBlackBoxX) + 7) / 8;
        const size_t stride = (rowBytes + 3) & ~size_t(3);
        size_t rows = 0;
        if (stride > 0)
            rows = std::min(size_t(gm.gmBlackBoxY), size_t(size) / stride);
        const PixelCoord left = penX + gm.gmptGlyphOrigin.x;
        const PixelCoord top = penY + baseline - gm.gmptGlyphOrigin.y;
        penX += gm.gmCellIncX;
        penY += gm.gmCellIncY;

        // Every bit the plotter could set lies in `rows` rows of 8 x rowBytes
        // pixels from (left, top). A glyph whose bits all fall outside the frame
        // would plot nothing: its bitmap, which can take the platform seconds at
        // large sizes, is not fetched.
        if (left >= width || top >= height || left + 8 * PixelCoord(rowBytes) <= 0 || top + PixelCoord(rows) <= 0)
            continue;
        // The platform's rasteriser is not to be trusted with glyphs longer
        // than 32767 pixels: for thin ones, which extreme font widths and
        // heights give, its fetch has been seen never to return. Such a glyph
        // ends the text like a glyph that cannot be produced.
        if (gm.gmBlackBoxX > kLargestGlyphSide || gm.gmBlackBoxY > kLargestGlyphSide) {
            ReportError(kMemoryErrorText);
            return;
        }

        // Block A (fetched) is allocated first and freed first: the holder of
        // block B (packed) is declared before it and allocated after it.
        ScopedGlobalBlock packed;
        ScopedGlobalBlock fetched(size);
        if (!fetched.ok()) {
            ReportError(kMemoryErrorText);
            return;
        }
        // The fetch answers the size query's metrics again; gm, which placed
        // the glyph, is kept as it is. A fetch that fails leaves block A empty:
        // the glyph would be missing, so it ends the text like a failed size query.
        GLYPHMETRICS fetchedMetrics;
        if (GetGlyphOutlineA(dc.get(), code, GGO_BITMAP, &fetchedMetrics, size, fetched.data(), &identity) ==
            GDI_ERROR) {
            ReportError(kMemoryErrorText);  // block A is freed after the box is closed
            return;
        }
        if (!packed.Allocate(size)) {
            ReportError(kMemoryErrorText);  // block A is freed after the box is closed
            return;
        }

        for (size_t r = 0; r < rows; ++r)
            std::memcpy(packed.data() + r * rowBytes, fetched.data() + r * stride, rowBytes);
        PlotGlyphBits(left, top, int(rowBytes), int(rows), packed.data());
    }
}

void TextCanvas::PlotGlyphBits(PixelCoord x0, PixelCoord y0, int rowBytes, int rows, const BYTE* bits)
{
    if (rows <= 0 || !pixels)
        return;
    for (int r = 0; r < rows; ++r) {
        const PixelCoord y = y0 + r;
        PixelCoord x = x0;
        for (int k = 0; k < rowBytes; ++k) {
            const BYTE byte = *bits++;
            if (byte == 0) {
                x += 8;
                continue;
            }
            for (int bit = 7; bit >= 0; --bit, ++x) {
                if ((byte >> bit) & 1) {
                    if (x >= 0 && x < width && y >= 0 && y < height)
                        pixels[size_t(y) * size_t(width) + size_t(x)] = textColor;
                }
            }
        }
    }
}

bool TextCanvas::Commit()
{
    if (!HasPixels())
        return false;
    for (int32_t y = 0; y < height; ++y) {
        if (!bitmap->PutPixels(0, y, width, pixels + size_t(y) * size_t(width))) {
            ReportError(RefusedRowText("write", y).text);
            return false;
        }
    }
    return true;
}
