// The pixels that text covers, as the platform draws it, for tests that run the
// batch host's commands from a script:
//
//   glyph_oracle FACE SIZE X Y WIDTH HEIGHT [LINE]...
//
// prints one "x y" line per covered pixel inside the WIDTH x HEIGHT frame, line
// i of the text having its top at Y + i * SIZE, as the filter lays out its
// lines. Empty lines draw nothing. The glyphs come from the test support's
// GlyphCoverage, which asks GDI for them directly. Exit status 2 on bad use.
#include <cstdio>
#include <cstdlib>
#include <set>
#include <utility>

#include "tests/support/glyph_oracle.h"

int main(int argc, char** argv)
{
    if (argc < 7) {
        std::fprintf(stderr, "usage: glyph_oracle FACE SIZE X Y WIDTH HEIGHT [LINE]...\n");
        return 2;
    }
    const LONG size = std::atol(argv[2]);
    const int64_t x = std::atoll(argv[3]);
    const int64_t y = std::atoll(argv[4]);
    const int64_t width = std::atoll(argv[5]);
    const int64_t height = std::atoll(argv[6]);
    const LOGFONTA font = TestFont(argv[1], size);

    std::set<std::pair<int64_t, int64_t>> covered;
    for (int i = 7; i < argc; ++i) {
        for (const CoveredPixel& p : GlyphCoverage(font, x, y + int64_t(i - 7) * size, argv[i]))
            if (p.x >= 0 && p.x < width && p.y >= 0 && p.y < height)
                covered.insert({p.x, p.y});
    }
    for (const auto& p : covered)
        std::printf("%lld %lld\n", static_cast<long long>(p.first), static_cast<long long>(p.second));
    return 0;
}
