#include "ui/font_chooser.h"

#include <commdlg.h>

#include <cstring>

static_assert(sizeof(CHOOSEFONTA) == 60, "the chooser's record as the platform takes it");

int ChooseTextFont(HWND owner, LOGFONTA* font)
{
    if (!font)
        return 0;
    const LOGFONTA before = *font;

    CHOOSEFONTA chooser;
    std::memset(&chooser, 0, sizeof chooser);
    chooser.lStructSize = sizeof chooser;
    chooser.hwndOwner = owner;
    chooser.lpLogFont = font;
    chooser.Flags = CF_SCREENFONTS | CF_INITTOLOGFONTSTRUCT | CF_EFFECTS;

    if (ChooseFontA(&chooser) == 1)
        return 1;
    *font = before;
    return 0;
}
