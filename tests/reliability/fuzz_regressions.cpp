// Blocks that once failed a check of the fuzz, by seed, each with what it
// found. Every fuzz run renders them before its own blocks.
#include "tests/reliability/campaign.h"

namespace campaign {

const std::vector<uint64_t> kFuzzRegressionSeeds = {
    // lfWidth -2147483648, turned a quarter: the platform's fetch of a glyph
    // 229376 pixels long never returned.
    0x434df7cfc3678f15ull,
    // size 2147483647 and lfWidth -2147483648 in bold italic Times, turned
    // three quarters: the fetch of an 'H' 1 x 32768 pixels never returned.
    0xdc95ccbbc7efa555ull,
    // lfWidth 2147483647 and 2147483646: glyphs wholly outside the frame, but
    // the campaign's own pixel oracle fetched them and never came back.
    0x7c48a37871187340ull,
    0x39211c6670cb5080ull,
};

}  // namespace campaign
