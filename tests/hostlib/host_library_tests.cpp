// The stand-in host library's own answers, which the plug-in and its dialogs
// rely on.
#include <gtest/gtest.h>

#include "host/geom.h"

namespace {

// Packed RGB holds red in bits 0-7, green in 8-15 and blue in 16-23; bits
// 24-31 carry nothing.
TEST(HostColor, PackedRgbHasRedInTheLowByte)
{
    const struct {
        const char* label;
        DWORD packed;
        double r, g, b;  ///< expected channels, times 255
    } cases[] = {
        {"red alone", 0x000000FF, 255, 0, 0},
        {"green alone", 0x0000FF00, 0, 255, 0},
        {"blue alone", 0x00FF0000, 0, 0, 255},
        {"three different bytes", 0x00336699, 0x99, 0x66, 0x33},
        {"top byte ignored", 0xFF000000, 0, 0, 0},
        {"top byte ignored beside a colour", 0x7F102030, 0x30, 0x20, 0x10},
        {"black", 0x00000000, 0, 0, 0},
        {"white", 0x00FFFFFF, 255, 255, 255},
    };
    for (const auto& c : cases) {
        const Color color(c.packed);
        EXPECT_FLOAT_EQ(float(c.r / 255.0), color.r) << c.label;
        EXPECT_FLOAT_EQ(float(c.g / 255.0), color.g) << c.label;
        EXPECT_FLOAT_EQ(float(c.b / 255.0), color.b) << c.label;
    }
}

// Every byte comes back from its channel by v * 255 + 0.5 truncated, the
// conversion to packed RGB that the colour swatch's users make.
TEST(HostColor, EveryByteComesBackFromItsChannel)
{
    for (DWORD v = 0; v < 256; ++v) {
        const Color color(v | (v << 8) | (v << 16));
        for (float channel : {color.r, color.g, color.b}) {
            EXPECT_FLOAT_EQ(float(v / 255.0), channel) << "byte " << v;
            EXPECT_EQ(v, DWORD(channel * 255.0f + 0.5f)) << "byte " << v;
        }
    }
}

}  // namespace
