// The About box as the host runs it: its template and the logo read back from
// the built module's resources, then the dialog run modally over a host window
// and closed from inside its modal loop in every way a user can.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "filter/maker_texts.h"
#include "module/plugin_exports.h"
#include "tests/support/dialog_driver.h"
#include "tests/support/dialog_fixture.h"
#include "tests/support/dialog_template.h"
#include "tests/support/param_names.h"
#include "tests/support/settings_blocks.h"

namespace {

TEST(Resources, AboutTemplateItemByItemWithTheMakersTexts)
{
    ImageFilter* f = NewFilter();
    ASSERT_NE(nullptr, f);
    const std::string author = f->AuthorText();
    const std::string copyright = f->CopyrightText();
    delete f;
    const auto description = Export<LibDescriptionFn>(Plugin(), "LibDescription");
    ASSERT_NE(nullptr, description);
    EXPECT_EQ("Vellumark, " + copyright, description()) << "one copyright notice everywhere";

    const std::vector<ExpectedItem> items = {
        {"frame", kNoId, "Button", "", 0, 14, 2, 160, 95, BS_GROUPBOX},
        {"name", kNoId, "Static", "Vellumark", 0, 16, 36, 156, 8, SS_CENTER | kLabel},
        {"version", kNoId, "Static", "Version 1.0", 0, 16, 47, 156, 8, SS_CENTER | kLabel},
        {"author", kNoId, "Static", author.c_str(), 0, 16, 58, 156, 8, SS_CENTER | kLabel},
        {"copyright", kNoId, "Static", copyright.c_str(), 0, 16, 69, 156, 8, SS_CENTER | kLabel},
        {"OK", IDOK, "Button", "OK", 0, 70, 101, 50, 14, BS_DEFPUSHBUTTON | WS_TABSTOP},
        {"logo", kNoId, "Static", nullptr, IDB_VM_LOGO, 51, 12, 90, 15, SS_BITMAP},
        {"web address", kNoId, "Static", VM_WEB_ADDRESS, 0, 16, 80, 156, 8, SS_CENTER | kLabel},
    };
    ExpectTemplate(ReadTemplate(Plugin(), IDD_VM_ABOUT),
                   {kAboutCaption, 0, 0, 189, 120, WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME},
                   items);
}

TEST(Resources, LogoIs130By32With256ColoursUncompressed)
{
    HRSRC found = FindResourceA(Plugin(), MAKEINTRESOURCEA(IDB_VM_LOGO), MAKEINTRESOURCEA(2) /* RT_BITMAP */);
    ASSERT_NE(nullptr, found);
    const DWORD size = SizeofResource(Plugin(), found);
    const auto* data = static_cast<const BYTE*>(LockResource(LoadResource(Plugin(), found)));
    ASSERT_NE(nullptr, data);
    ASSERT_GE(size, sizeof(BITMAPINFOHEADER));
    BITMAPINFOHEADER h;
    std::memcpy(&h, data, sizeof h);
    EXPECT_EQ(sizeof h, h.biSize) << "a plain BITMAPINFOHEADER";
    EXPECT_EQ(130, h.biWidth);
    EXPECT_EQ(32, h.biHeight) << "bottom-up, 32 rows";
    EXPECT_EQ(1, h.biPlanes);
    EXPECT_EQ(8, h.biBitCount);
    EXPECT_EQ(DWORD(BI_RGB), h.biCompression);
    EXPECT_TRUE(h.biClrUsed == 0 || h.biClrUsed == 256) << h.biClrUsed;
    const DWORD stride = (130 + 3) & ~3u;
    EXPECT_EQ(sizeof h + 256 * sizeof(RGBQUAD) + stride * 32, size) << "header, 256 colours, pixels";

    // The platform reads it as such.
    auto bitmap = static_cast<HBITMAP>(
        LoadImageA(Plugin(), MAKEINTRESOURCEA(IDB_VM_LOGO), IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
    ASSERT_NE(nullptr, bitmap);
    DIBSECTION dib{};
    ASSERT_EQ(int(sizeof dib), GetObjectA(bitmap, sizeof dib, &dib));
    EXPECT_EQ(130, dib.dsBm.bmWidth);
    EXPECT_EQ(32, dib.dsBm.bmHeight);
    EXPECT_EQ(8, dib.dsBmih.biBitCount);
    DeleteObject(bitmap);
}

// ---------------------------------------------------------------------------
// The dialog.

struct AboutCase {
    const char* label;
    Close how;
    INT_PTR result;
};

void PrintTo(const AboutCase& c, std::ostream* os) { *os << c.label; }

class AboutBoxCloses : public DialogTest, public ::testing::WithParamInterface<AboutCase> {};

TEST_P(AboutBoxCloses, WithItsAnswerAndTheSettingsUntouched)
{
    Load(filter, RichSettings());
    const Block before = Save(filter);
    DialogDriver driver;
    driver.Then(kAboutCaption,
                [](HWND dialog) { EXPECT_EQ(GetDlgItem(dialog, IDOK), GetFocus()) << "the focus starts on OK"; });
    driver.Then(kAboutCaption, [&](HWND dialog) { CloseDialog(dialog, GetParam().how); });
    const INT_PTR result = driver.Run([&] { return INT_PTR(filter->ShowAboutBox(parent)); });
    EXPECT_TRUE(driver.Completed()) << driver.Describe();
    EXPECT_EQ(GetParam().result, result);
    ASSERT_EQ(1u, driver.Seen().size()) << driver.Describe();
    EXPECT_EQ(parent, driver.Seen()[0].owner);
    EXPECT_EQ("", ByteDifferences(before, Save(filter)));
}

const AboutCase kAboutCases[] = {
    {"OK button", Close::OkButton, 1},
    {"Enter", Close::Enter, 1},
    {"Esc", Close::Escape, 0},
    {"close box", Close::CloseBox, 0},
};

INSTANTIATE_TEST_SUITE_P(Ways, AboutBoxCloses, ::testing::ValuesIn(kAboutCases), LabelAsName());

TEST_F(DialogTest, AboutBoxOpensCentredOverItsParentWithTheArrowAndTheLogo)
{
    SetCursor(LoadCursorA(nullptr, IDC_CROSS));
    SIZE logo{};
    DialogDriver driver;
    driver.Then(kAboutCaption, [&](HWND dialog) {
        for (HWND child = GetWindow(dialog, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
            if ((GetWindowLongA(child, GWL_STYLE) & SS_TYPEMASK) == SS_BITMAP) {
                RECT r;
                GetClientRect(child, &r);
                logo = SIZE{r.right, r.bottom};
            }
        PostClick(dialog, IDOK);
    });
    EXPECT_EQ(1, driver.Run([&] { return INT_PTR(filter->ShowAboutBox(parent)); }));
    ASSERT_EQ(1u, driver.Seen().size()) << driver.Describe();
    const SeenDialog& seen = driver.Seen()[0];
    EXPECT_EQ(LoadCursorA(nullptr, IDC_ARROW), seen.cursor);
    RECT host;
    GetWindowRect(parent, &host);
    EXPECT_NEAR((host.left + host.right) / 2.0, (seen.rect.left + seen.rect.right) / 2.0, 1.0);
    EXPECT_NEAR((host.top + host.bottom) / 2.0, (seen.rect.top + seen.rect.bottom) / 2.0, 1.0);
    EXPECT_EQ(130, logo.cx);
    EXPECT_EQ(32, logo.cy);
}

}  // namespace
