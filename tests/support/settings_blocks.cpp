#include "tests/support/settings_blocks.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <climits>
#include <cstring>

#include "host/imagefilter.h"
#include "tests/support/glyph_oracle.h"

Block Save(ImageFilter* f)
{
    Block b(kSettingsBlockSize + 16, 0xAB);
    EXPECT_EQ(1, f->SaveConfigure(b.data()));
    for (size_t i = kSettingsBlockSize; i < b.size(); ++i)
        EXPECT_EQ(0xAB, b[i]) << "SaveConfigure wrote past the block at " << i;
    b.resize(kSettingsBlockSize);
    return b;
}

Block AsBlock(const OverlaySettings& s)
{
    Block b(sizeof s);
    std::memcpy(b.data(), &s, sizeof s);
    return b;
}

OverlaySettings AsSettings(const Block& b)
{
    OverlaySettings s;
    std::memcpy(&s, b.data(), sizeof s);
    return s;
}

void Load(ImageFilter* f, const OverlaySettings& s)
{
    Block b = AsBlock(s);
    ASSERT_EQ(1, f->LoadConfigure(b.data()));
}

std::string FieldAt(size_t offset)
{
    struct Field {
        size_t start, size;
        const char* name;
    };
    static const Field fields[] = {
        {0, 4, "magic"},
        {4, 260, "nodeName"},
        {264, 4, "x"},
        {268, 4, "y"},
        {272, 4, "color.r"},
        {276, 4, "color.g"},
        {280, 4, "color.b"},
        {284, 1280, "lines"},
        {1564, 28, "font (before the face)"},
        {1592, 32, "lfFaceName"},
        {1624, 4, "size"},
    };
    for (const Field& f : fields)
        if (offset >= f.start && offset < f.start + f.size) {
            std::string name = f.name;
            if (f.start == 284)
                name += "[" + std::to_string((offset - 284) / 256) + "]";
            return name + " +" + std::to_string(offset - f.start);
        }
    return "past the block";
}

std::string ByteDifferences(const Block& expected, const Block& actual)
{
    std::string s;
    int shown = 0;
    for (size_t i = 0; i < expected.size() && i < actual.size() && shown < 6; ++i)
        if (expected[i] != actual[i]) {
            s +=
                FieldAt(i) + ": " + std::to_string(expected[i]) + " expected, " + std::to_string(actual[i]) + " seen; ";
            ++shown;
        }
    if (expected.size() != actual.size())
        s += "sizes differ";
    return s;
}

std::string SettingsDifferences(const OverlaySettings& expected, const OverlaySettings& actual)
{
    OverlaySettings a = expected, b = actual;
    std::string s;
    auto clean = [](OverlaySettings& settings) {
        ForEachTextField(settings, [](char* field, size_t width) {
            const size_t n = strnlen(field, width);
            std::memset(field + n, 0, width - n);
        });
    };
    ForEachTextField(a, [&](char* field, size_t width) {
        const char* other = reinterpret_cast<char*>(&b) + (field - reinterpret_cast<char*>(&a));
        if (strnlen(field, width) < width && strnlen(other, width) < width && std::strcmp(field, other) != 0)
            s += FieldAt(size_t(field - reinterpret_cast<char*>(&a))) + ": \"" + field + "\" expected, \"" + other +
                 "\" seen; ";
    });
    clean(a);
    clean(b);
    return s + ByteDifferences(AsBlock(a), AsBlock(b));
}

void PutText(char* field, size_t width, const char* text)
{
    std::memset(field, 0x5A, width);
    std::memcpy(field, text, std::strlen(text) + 1);
}

OverlaySettings RichSettings()
{
    OverlaySettings s = DefaultOverlaySettings();
    PutText(s.nodeName, sizeof s.nodeName, "Lamp post");
    s.x = INT_MIN;
    s.y = INT_MAX;
    s.color = Color(RGB(64, 128, 255));
    const char* lines[] = {"First line", "", "third, with spaces  ", "4", "the fifth line of five"};
    for (int i = 0; i < 5; ++i)
        PutText(s.lines[i], sizeof s.lines[i], lines[i]);
    s.font = TestFont("Times New Roman", 10, FW_BOLD, 1);
    s.font.lfUnderline = 1;
    PutText(s.font.lfFaceName, sizeof s.font.lfFaceName, "Times New Roman");
    s.size = 24;
    return s;
}

std::string LineText(const OverlaySettings& s, int i) { return std::string(s.lines[i], strnlen(s.lines[i], 256)); }
