// The pixels that text covers, as the platform draws it: for each line, every
// glyph's 1-bit outline bitmap (GetGlyphOutlineA, GGO_BITMAP) placed at the pen
// with its origin from the glyph metrics, the baseline tmAscent +
// tmExternalLeading below the line's top, and line i's top at y + i * size.
//
//   glyph_oracle FACE SIZE X Y WIDTH HEIGHT [LINE]...
//
// prints one "x y" line per covered pixel inside the WIDTH x HEIGHT frame.
// Empty lines draw nothing. Exit status 2 on bad arguments or a GDI failure.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

int main(int argc, char** argv)
{
    if (argc < 7) {
        std::fprintf(stderr, "usage: glyph_oracle FACE SIZE X Y WIDTH HEIGHT [LINE]...\n");
        return 2;
    }
    const int size = std::atoi(argv[2]);
    const long x0 = std::atol(argv[3]);
    const long y0 = std::atol(argv[4]);
    const long width = std::atol(argv[5]);
    const long height = std::atol(argv[6]);

    LOGFONTA lf;
    std::memset(&lf, 0, sizeof lf);
    lf.lfHeight = size;
    lf.lfWeight = FW_NORMAL;
    lf.lfOutPrecision = OUT_OUTLINE_PRECIS;
    lf.lfQuality = PROOF_QUALITY;
    std::strncpy(lf.lfFaceName, argv[1], LF_FACESIZE - 1);

    HDC dc = GetDC(nullptr);
    HFONT font = CreateFontIndirectA(&lf);
    if (!dc || !font) {
        std::fprintf(stderr, "glyph_oracle: no device context or font\n");
        return 2;
    }
    HGDIOBJ old = SelectObject(dc, font);
    TEXTMETRICA tm;
    GetTextMetricsA(dc, &tm);
    const long baseline = tm.tmAscent + tm.tmExternalLeading;

    MAT2 identity;
    std::memset(&identity, 0, sizeof identity);
    identity.eM11.value = 1;
    identity.eM22.value = 1;

    std::set<std::pair<long, long>> covered;
    for (int i = 7; i < argc; ++i) {
        const long top = y0 + long(i - 7) * size;
        long pen = x0;
        for (const char* c = argv[i]; *c; ++c) {
            const UINT code = static_cast<unsigned char>(*c);
            GLYPHMETRICS gm;
            const DWORD bytes = GetGlyphOutlineA(dc, code, GGO_BITMAP, &gm, 0, nullptr, &identity);
            if (bytes == GDI_ERROR) {
                std::fprintf(stderr, "glyph_oracle: no outline for %u\n", code);
                return 2;
            }
            std::vector<BYTE> bits(bytes ? bytes : 1);
            if (bytes)
                GetGlyphOutlineA(dc, code, GGO_BITMAP, &gm, bytes, bits.data(), &identity);
            const DWORD stride = ((gm.gmBlackBoxX + 31) / 32) * 4;
            for (DWORD row = 0; bytes && row < gm.gmBlackBoxY && (row + 1) * stride <= bytes; ++row) {
                for (DWORD col = 0; col < gm.gmBlackBoxX; ++col) {
                    if (bits[row * stride + col / 8] & (0x80 >> (col % 8))) {
                        const long px = pen + gm.gmptGlyphOrigin.x + long(col);
                        const long py = top + baseline - gm.gmptGlyphOrigin.y + long(row);
                        if (px >= 0 && px < width && py >= 0 && py < height)
                            covered.insert({px, py});
                    }
                }
            }
            pen += gm.gmCellIncX;
        }
    }
    SelectObject(dc, old);
    DeleteObject(font);
    ReleaseDC(nullptr, dc);
    for (const auto& p : covered)
        std::printf("%ld %ld\n", p.first, p.second);
    return 0;
}
