#include "filter/overlay_settings.h"

#include <cstring>

OverlaySettings DefaultOverlaySettings()
{
    OverlaySettings s{};  // every byte zero, since the block has no padding
    s.color = Color(1.0f, 1.0f, 1.0f);
    s.magic = kSettingsMagic;
    s.x = 0;
    s.y = 0;
    std::strcpy(s.lines[0], "Orvantic");
    s.size = 10;
    std::strcpy(s.font.lfFaceName, "Arial");
    s.font.lfWeight = FW_NORMAL;
    s.font.lfOutPrecision = OUT_OUTLINE_PRECIS;
    s.font.lfQuality = PROOF_QUALITY;
    s.font.lfHeight = s.size;
    return s;
}

int TerminateTextFields(OverlaySettings& settings)
{
    int mended = 0;
    ForEachTextField(settings, [&mended](char* field, size_t width) {
        if (!std::memchr(field, '\0', width)) {
            field[width - 1] = '\0';
            ++mended;
        }
    });
    return mended;
}
