#include "tests/support/glyph_oracle.h"

#include <cstring>
#include <sstream>

#include "filter/overlay_settings.h"
#include "platform/gdi_holders.h"

std::vector<CoveredPixel> GlyphCoverage(const LOGFONTA& font, int64_t x, int64_t y, const std::string& text)
{
    std::vector<CoveredPixel> covered;
    // Given back as selection, device context, font object.
    const ScopedFont f(font);
    ScopedWindowDC screen;
    const HDC dc = screen.Take(nullptr);
    const ScopedSelection selection(dc, f.get());
    TEXTMETRICA tm{};
    GetTextMetricsA(dc, &tm);
    MAT2 identity{};
    identity.eM11.value = 1;
    identity.eM22.value = 1;

    int64_t penX = x;
    int64_t penY = y;
    for (size_t i = 0; i < text.size(); ++i) {
        // A lead byte of the process's code page, as the platform tells it,
        // takes the next byte (the terminator after a last one) with it.
        UINT c = static_cast<unsigned char>(text[i]);
        if (IsDBCSLeadByte(BYTE(c)))
            c = c * 256 + (++i < text.size() ? static_cast<unsigned char>(text[i]) : 0);
        GLYPHMETRICS gm{};
        const DWORD size = GetGlyphOutlineA(dc, c, GGO_BITMAP, &gm, 0, nullptr, &identity);
        std::vector<BYTE> bits(size == GDI_ERROR ? 0 : size);
        if (!bits.empty())
            GetGlyphOutlineA(dc, c, GGO_BITMAP, &gm, DWORD(bits.size()), bits.data(), &identity);
        // Rows are padded to 32 bits.
        const size_t stride = ((size_t(gm.gmBlackBoxX) + 31) / 32) * 4;
        for (UINT r = 0; r < gm.gmBlackBoxY && !bits.empty(); ++r)
            for (UINT col = 0; col < gm.gmBlackBoxX; ++col)
                if (bits[r * stride + col / 8] & (0x80 >> (col % 8)))
                    covered.push_back(
                        CoveredPixel{penX + gm.gmptGlyphOrigin.x + col,
                                     penY + tm.tmAscent + tm.tmExternalLeading - gm.gmptGlyphOrigin.y + r});
        penX += gm.gmCellIncX;
        penY += gm.gmCellIncY;
    }
    return covered;
}

FramePixels PatternFrame(int width, int height)
{
    FramePixels f;
    f.width = width;
    f.height = height;
    f.pixels.resize(size_t(width) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            f.at(x, y) =
                BMM_Color_64{WORD(x * 131 + 7), WORD(y * 257 + 3), WORD((x ^ y) * 17 + 1), WORD(1000 + (x + y) % 50)};
    return f;
}

FramePixels Stamp(FramePixels frame, const std::vector<CoveredPixel>& covered, BMM_Color_64 color)
{
    for (const CoveredPixel& p : covered)
        if (p.x >= 0 && p.x < frame.width && p.y >= 0 && p.y < frame.height)
            frame.at(int(p.x), int(p.y)) = color;
    return frame;
}

bool operator==(const BMM_Color_64& a, const BMM_Color_64& b)
{
    return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a;
}

std::string FirstDifferences(const FramePixels& expected, const BMM_Color_64* actual, int limit)
{
    std::ostringstream s;
    int found = 0;
    for (int y = 0; y < expected.height; ++y)
        for (int x = 0; x < expected.width; ++x) {
            const BMM_Color_64& e = expected.at(x, y);
            const BMM_Color_64& a = actual[size_t(y) * expected.width + x];
            if (e == a)
                continue;
            if (found++ < limit)
                s << "(" << x << "," << y << "): expected " << e.r << "/" << e.g << "/" << e.b << "/" << e.a << " got "
                  << a.r << "/" << a.g << "/" << a.b << "/" << a.a << "; ";
        }
    if (found > limit)
        s << found << " pixels differ";
    return s.str();
}

LOGFONTA TestFont(const char* face, LONG height, LONG weight, BYTE italic)
{
    LOGFONTA f{};
    f.lfHeight = height;
    f.lfWeight = weight;
    f.lfItalic = italic;
    f.lfOutPrecision = OUT_OUTLINE_PRECIS;
    f.lfQuality = PROOF_QUALITY;
    std::strncpy(f.lfFaceName, face, sizeof f.lfFaceName - 1);
    return f;
}

FramePixels StampedLines(const FramePixels& from, const OverlaySettings& s, int32_t x, int32_t y)
{
    LOGFONTA font = s.font;
    font.lfHeight = s.size;
    const BMM_Color_64 color{WORD(s.color.r * 65535.0), WORD(s.color.g * 65535.0), WORD(s.color.b * 65535.0), 65535};
    FramePixels f = from;
    for (int i = 0; i < 5; ++i)
        f = Stamp(f, GlyphCoverage(font, x, int64_t(y) + int64_t(i) * s.size, s.lines[i]), color);
    return f;
}
