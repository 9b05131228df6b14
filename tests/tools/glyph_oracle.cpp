// The pixels that text covers, as the platform draws it, for tests that run the
// batch host's commands from a script:
//
//   glyph_oracle [--charset N] [--hex] FACE SIZE X Y WIDTH HEIGHT [LINE]...
//
// prints one "x y" line per covered pixel inside the WIDTH x HEIGHT frame, line
// i of the text having its top at Y + i * SIZE, as the filter lays out its
// lines. Empty lines draw nothing. The lines are narrow text of the code page
// the program runs in, as the platform gives the arguments, or with --hex the
// bytes that each LINE spells in hexadecimal ("8341" is one double-byte
// character in code page 932); --charset gives the font's character set
// (default 0, ANSI_CHARSET). The glyphs come from the test support's
// GlyphCoverage, which asks GDI for them directly. Exit status 2 on bad use.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>

#include "tests/support/glyph_oracle.h"

namespace {

/// The bytes that `hex` spells; false when it is not pairs of hex digits.
bool FromHex(const char* hex, std::string& bytes)
{
    const size_t n = std::strlen(hex);
    if (n % 2 != 0 || std::strspn(hex, "0123456789abcdefABCDEF") != n)
        return false;
    bytes.clear();
    for (size_t i = 0; i < n; i += 2)
        bytes.push_back(char(std::strtoul(std::string(hex + i, 2).c_str(), nullptr, 16)));
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    int at = 1;
    BYTE charset = ANSI_CHARSET;
    bool hex = false;
    for (; at < argc && argv[at][0] == '-' && argv[at][1] == '-'; ++at) {
        if (std::strcmp(argv[at], "--hex") == 0)
            hex = true;
        else if (std::strcmp(argv[at], "--charset") == 0 && at + 1 < argc)
            charset = BYTE(std::atoi(argv[++at]));
        else
            break;
    }
    if (argc - at < 6) {
        std::fprintf(stderr, "usage: glyph_oracle [--charset N] [--hex] FACE SIZE X Y WIDTH HEIGHT [LINE]...\n");
        return 2;
    }
    const LONG size = std::atol(argv[at + 1]);
    const int64_t x = std::atoll(argv[at + 2]);
    const int64_t y = std::atoll(argv[at + 3]);
    const int64_t width = std::atoll(argv[at + 4]);
    const int64_t height = std::atoll(argv[at + 5]);
    LOGFONTA font = TestFont(argv[at], size);
    font.lfCharSet = charset;

    std::set<std::pair<int64_t, int64_t>> covered;
    for (int i = at + 6; i < argc; ++i) {
        std::string line = argv[i];
        if (hex && !FromHex(argv[i], line)) {
            std::fprintf(stderr, "glyph_oracle: --hex: \"%s\" is not pairs of hexadecimal digits\n", argv[i]);
            return 2;
        }
        for (const CoveredPixel& p : GlyphCoverage(font, x, y + int64_t(i - at - 6) * size, line))
            if (p.x >= 0 && p.x < width && p.y >= 0 && p.y < height)
                covered.insert({p.x, p.y});
    }
    for (const auto& p : covered)
        std::printf("%lld %lld\n", static_cast<long long>(p.first), static_cast<long long>(p.second));
    return 0;
}
