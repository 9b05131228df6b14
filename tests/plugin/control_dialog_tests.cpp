// The control dialog as the host runs it: its template read back from the
// built module, then the dialog run modally over a host window and driven from
// inside its modal loop, with its custom controls, its colour chooser, and the
// host refusing an interface or the dialog that cannot be created.
#include <gtest/gtest.h>

#include <windows.h>
#include <colordlg.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "filter/overlay_settings.h"
#include "host/custctrl.h"
#include "hostlib/hostlib.h"
#include "tests/support/dialog_driver.h"
#include "tests/support/dialog_fixture.h"
#include "tests/support/dialog_template.h"
#include "tests/support/import_patch.h"
#include "tests/support/param_names.h"
#include "tests/support/settings_blocks.h"

namespace {

// The platform's colour chooser.
constexpr int kColorRed = COLOR_RED;
constexpr int kColorGreen = COLOR_GREEN;
constexpr int kColorBlue = COLOR_BLUE;

constexpr DWORD kButton = BS_PUSHBUTTON | WS_TABSTOP;
constexpr DWORD kLineBox = ES_LEFT | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP;

/// The maker's copyright notice as the filter answers it.
std::string CopyrightNotice()
{
    ImageFilter* f = NewFilter();
    const std::string notice = f ? f->CopyrightText() : "no filter";
    delete f;
    return notice;
}

TEST(Resources, ControlDialogTemplateItemByItem)
{
    ASSERT_NE(nullptr, Plugin()) << PluginModulePath();
    const std::string copyright = CopyrightNotice();
    const std::vector<ExpectedItem> items = {
        {"frame of the title", kNoId, "Button", "", 0, 3, 0, 184, 32, BS_GROUPBOX},
        {"frame of the object", kNoId, "Button", " Object ", 0, 3, 34, 184, 30, BS_GROUPBOX},
        {"name and version", kNoId, "Static", "Vellumark, Version 1.0", 0, 5, 8, 180, 8, SS_CENTER | kLabel},
        {"copyright", kNoId, "Static", copyright.c_str(), 0, 5, 19, 180, 8, SS_CENTER | kLabel},
        {"size label", kNoId, "Static", "Size:", 0, 13, 74, 16, 8, SS_RIGHT | kLabel},
        {"object name", IDC_VM_OBJECT_NAME, "Static", "Undefined", 0, 11, 47, 120, 8, SS_LEFT | kLabel},
        {"browse", IDC_VM_BROWSE, "Button", "Browse...", 0, 140, 45, 40, 12, kButton},
        {"size box", IDC_VM_SIZE_EDIT, "CustEdit", "", 0, 30, 73, 30, 10, WS_TABSTOP},
        {"size spinner", IDC_VM_SIZE_SPINNER, "SpinnerControl", "", 0, 60, 73, 7, 10, 0},
        {"position label", kNoId, "Static", "Position :", 0, 80, 74, 30, 8, SS_RIGHT | kLabel},
        {"x box", IDC_VM_X_EDIT, "CustEdit", "", 0, 111, 73, 28, 10, WS_TABSTOP},
        {"comma", kNoId, "Static", ",", 0, 142, 74, 8, 8, SS_LEFT | kLabel},
        {"y box", IDC_VM_Y_EDIT, "CustEdit", "", 0, 150, 73, 28, 10, WS_TABSTOP},
        {"colour label", kNoId, "Static", "Color:", 0, 3, 93, 25, 8, SS_RIGHT | kLabel},
        {"swatch", IDC_VM_COLOR_SWATCH, "ColorSwatch", "Color", 0, 30, 90, 37, 14, WS_TABSTOP},
        {"OK", IDOK, "Button", "OK", 0, 34, 184, 50, 14, BS_DEFPUSHBUTTON | WS_TABSTOP},
        {"Cancel", IDCANCEL, "Button", "Cancel", 0, 104, 184, 50, 14, kButton},
        {"line 1", IDC_VM_LINE_FIRST, "Edit", "", 0, 10, 111, 170, 12, kLineBox},
        {"choose font", IDC_VM_CHOOSE_FONT, "Button", "Choose Font...", 0, 80, 89, 98, 15, kButton},
        {"line 2", IDC_VM_LINE_FIRST + 1, "Edit", "", 0, 10, 124, 170, 12, kLineBox},
        {"line 3", IDC_VM_LINE_FIRST + 2, "Edit", "", 0, 10, 137, 170, 12, kLineBox},
        {"line 4", IDC_VM_LINE_FIRST + 3, "Edit", "", 0, 10, 150, 170, 12, kLineBox},
        {"line 5", IDC_VM_LINE_FIRST + 4, "Edit", "", 0, 10, 163, 170, 12, kLineBox},
    };
    ExpectTemplate(ReadTemplate(Plugin(), IDD_VM_CONTROL),
                   {kControlCaption, 0, 0, 189, 205, WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME}, items);
}

// ---------------------------------------------------------------------------
// Control dialog: steps that tests share.

/// Opens the colour chooser of the swatch, as a click on it does.
void PostSwatchClick(HWND dialog)
{
    const HWND swatch = GetDlgItem(dialog, IDC_VM_COLOR_SWATCH);
    PostMessageA(swatch, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(4, 4));
    PostMessageA(swatch, WM_LBUTTONUP, 0, MAKELPARAM(4, 4));
}

/// The swatch opens the colour chooser, which gets `rgb` and OK.
void ChooseColour(DialogDriver& d, COLORREF rgb)
{
    d.Then(kControlCaption, [](HWND dialog) { PostSwatchClick(dialog); });
    d.Then(kColorCaption, [rgb](HWND chooser) {
        SetItemText(chooser, kColorRed, std::to_string(GetRValue(rgb)));
        SetItemText(chooser, kColorGreen, std::to_string(GetGValue(rgb)));
        SetItemText(chooser, kColorBlue, std::to_string(GetBValue(rgb)));
        PostClick(chooser, IDOK);
    });
}

class ControlDialog : public DialogTest {};

// ---------------------------------------------------------------------------
// Control dialog: opening and OK.

struct NameLineCase {
    const char* label;
    std::string nodeName;
    std::string shown;
};

void PrintTo(const NameLineCase& c, std::ostream* os) { *os << c.label; }

class ControlDialogOpens : public DialogTest, public ::testing::WithParamInterface<NameLineCase> {};

TEST_P(ControlDialogOpens, ShowingTheSettingsInItsControls)
{
    OverlaySettings s = RichSettings();
    PutText(s.nodeName, sizeof s.nodeName, GetParam().nodeName.c_str());
    Load(filter, s);
    SetCursor(LoadCursorA(nullptr, IDC_CROSS));
    DialogDriver driver;
    driver.Then(kControlCaption, [&](HWND dialog) {
        EXPECT_EQ(GetParam().shown, ItemText(dialog, IDC_VM_OBJECT_NAME));
        EXPECT_EQ("24", ItemText(dialog, IDC_VM_SIZE_EDIT));
        EXPECT_EQ("-2147483648", ItemText(dialog, IDC_VM_X_EDIT));
        EXPECT_EQ("2147483647", ItemText(dialog, IDC_VM_Y_EDIT));
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(LineText(s, i), ItemText(dialog, IDC_VM_LINE_FIRST + i)) << "line " << i + 1;
        EXPECT_EQ(heldBefore + 5, CustomControlInterfacesHeld()) << "three edits, the spinner, the swatch";
        EXPECT_EQ(GetDlgItem(dialog, IDC_VM_BROWSE), GetFocus()) << "the first tab stop has the focus";
        EXPECT_EQ(nullptr, Fields(filter).pickCallback);
        PostClick(dialog, IDCANCEL);
    });
    EXPECT_EQ(0, ShowControl(driver));
    EXPECT_TRUE(driver.Completed()) << driver.Describe();
    ASSERT_EQ(1u, driver.Seen().size()) << driver.Describe();
    const SeenDialog& seen = driver.Seen()[0];
    EXPECT_EQ(parent, seen.owner);
    EXPECT_EQ(LoadCursorA(nullptr, IDC_ARROW), seen.cursor);
    RECT host;
    GetWindowRect(parent, &host);
    EXPECT_NEAR((host.left + host.right) / 2.0, (seen.rect.left + seen.rect.right) / 2.0, 1.0);
    EXPECT_NEAR((host.top + host.bottom) / 2.0, (seen.rect.top + seen.rect.bottom) / 2.0, 1.0);
}

const NameLineCase kNameLineCases[] = {
    {"named node", "Lamp post", "Lamp post"},
    {"no node", "", "Undefined"},
    {"name of the longest kind", std::string(259, 'n'), std::string(259, 'n')},
};

INSTANTIATE_TEST_SUITE_P(NameLine, ControlDialogOpens, ::testing::ValuesIn(kNameLineCases), LabelAsName());

TEST_F(ControlDialog, OkWithoutChangesKeepsTheSettings)
{
    const OverlaySettings s = RichSettings();
    Load(filter, s);
    DialogDriver driver;
    driver.Then(kControlCaption, [](HWND dialog) { PostClick(dialog, IDOK); });
    EXPECT_EQ(1, ShowControl(driver));
    EXPECT_TRUE(driver.Completed()) << driver.Describe();
    EXPECT_EQ("", SettingsDifferences(s, AsSettings(Save(filter))));
}

struct ColourCase {
    const char* label;
    Color color;
    BYTE r, g, b;  ///< the bytes of its packed RGB
};

void PrintTo(const ColourCase& c, std::ostream* os) { *os << c.label; }

class ControlDialogColour : public DialogTest, public ::testing::WithParamInterface<ColourCase> {};

TEST_P(ControlDialogColour, ComesBackThroughPackedRgb)
{
    OverlaySettings s = RichSettings();
    s.color = GetParam().color;
    Load(filter, s);
    DialogDriver driver;
    driver.Then(kControlCaption, [](HWND dialog) { PostClick(dialog, IDOK); });
    EXPECT_EQ(1, ShowControl(driver));
    EXPECT_TRUE(driver.Completed()) << driver.Describe();
    const OverlaySettings after = AsSettings(Save(filter));
    EXPECT_EQ(GetParam().r / 255.0f, after.color.r);
    EXPECT_EQ(GetParam().g / 255.0f, after.color.g);
    EXPECT_EQ(GetParam().b / 255.0f, after.color.b);
    s.color = after.color;
    EXPECT_EQ("", SettingsDifferences(s, after)) << "nothing else changes";
}

constexpr float kInf = std::numeric_limits<float>::infinity();
const ColourCase kColourCases[] = {
    {"halves round up", {0.5f, 1.0f, 0.0f}, 128, 255, 0},
    {"nearest byte", {0.999f, 0.001f, 0.2f}, 255, 0, 51},
    {"above one keeps the low byte", {1.5f, 2.0f, 1.002f}, 127, 254, 0},
    {"below zero keeps the low byte", {-0.5f, -0.002f, -1.0f}, 129, 0, 2},
    {"not finite gives zero", {std::numeric_limits<float>::quiet_NaN(), kInf, -kInf}, 0, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Colours, ControlDialogColour, ::testing::ValuesIn(kColourCases), LabelAsName());

TEST_F(ControlDialog, OkKeepsWhatWasTypedIntoEachControl)
{
    const OverlaySettings s = RichSettings();
    Load(filter, s);
    const char* typed[] = {"one", "", "three 3", "", "Five!"};
    DialogDriver driver;
    driver.Then(kControlCaption, [&](HWND dialog) {
        for (int i = 0; i < 5; ++i)
            SetItemText(dialog, IDC_VM_LINE_FIRST + i, typed[i]);
        SetItemText(dialog, IDC_VM_SIZE_EDIT, "17");
        SetItemText(dialog, IDC_VM_X_EDIT, "-5");
        SetItemText(dialog, IDC_VM_Y_EDIT, "300");
    });
    ChooseColour(driver, RGB(10, 20, 30));
    driver.Then(kControlCaption, [](HWND dialog) { PostClick(dialog, IDOK); });
    EXPECT_EQ(1, ShowControl(driver));
    EXPECT_TRUE(driver.Completed()) << driver.Describe();

    OverlaySettings expected = s;
    for (int i = 0; i < 5; ++i)
        std::strcpy(expected.lines[i], typed[i]);
    expected.size = 17;
    expected.x = -5;
    expected.y = 300;
    expected.color = Color(RGB(10, 20, 30));
    EXPECT_EQ("", SettingsDifferences(expected, AsSettings(Save(filter))));
}

TEST_F(ControlDialog, OkAfterAnEarlierCancelKeepsWhatWasTyped)
{
    const OverlaySettings s = RichSettings();
    Load(filter, s);
    DialogDriver cancelled;
    cancelled.Then(kControlCaption, [](HWND dialog) {
        SetItemText(dialog, IDC_VM_SIZE_EDIT, "5");
        PostClick(dialog, IDCANCEL);
    });
    EXPECT_EQ(0, ShowControl(cancelled));
    EXPECT_TRUE(cancelled.Completed()) << cancelled.Describe();
    ASSERT_EQ("", SettingsDifferences(s, AsSettings(Save(filter))));

    DialogDriver driver;
    driver.Then(kControlCaption, [](HWND dialog) {
        SetItemText(dialog, IDC_VM_LINE_FIRST + 1, "typed after a Cancel");
        SetItemText(dialog, IDC_VM_SIZE_EDIT, "17");
        SetItemText(dialog, IDC_VM_X_EDIT, "-5");
        SetItemText(dialog, IDC_VM_Y_EDIT, "300");
    });
    ChooseColour(driver, RGB(10, 20, 30));
    driver.Then(kControlCaption, [](HWND dialog) { PostClick(dialog, IDOK); });
    EXPECT_EQ(1, ShowControl(driver));
    EXPECT_TRUE(driver.Completed()) << driver.Describe();

    OverlaySettings expected = s;
    std::strcpy(expected.lines[1], "typed after a Cancel");
    expected.size = 17;
    expected.x = -5;
    expected.y = 300;
    expected.color = Color(RGB(10, 20, 30));
    EXPECT_EQ("", SettingsDifferences(expected, AsSettings(Save(filter))));
}

struct NumberCase {
    const char* label;
    const char* text;
    int32_t value;
};

void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.label; }

class ControlDialogNumbers : public DialogTest, public ::testing::WithParamInterface<NumberCase> {};

TEST_P(ControlDialogNumbers, SizeAndPositionTakeTheLeadingNumber)
{
    OverlaySettings s = RichSettings();
    Load(filter, s);
    DialogDriver driver;
    driver.Then(kControlCaption, [&](HWND dialog) {
        for (int id : {IDC_VM_SIZE_EDIT, IDC_VM_X_EDIT, IDC_VM_Y_EDIT})
            SetItemText(dialog, id, GetParam().text);
        PostClick(dialog, IDOK);
    });
    EXPECT_EQ(1, ShowControl(driver));
    EXPECT_TRUE(driver.Completed()) << driver.Describe();
    s.size = s.x = s.y = GetParam().value;
    EXPECT_EQ("", SettingsDifferences(s, AsSettings(Save(filter))));
}

const NumberCase kNumberCases[] = {
    {"digits then letters", "12abc", 12},
    {"empty", "", 0},
    {"blank and minus", " -7", -7},
    {"blanks of every kind", " \t 42", 42},
    {"plus", "+15", 15},
    {"no digits", "abc", 0},
    {"sign alone", "-", 0},
    {"above the spinner's limit", "123456", 123456},
    {"largest", "2147483647", INT32_MAX},
    {"one above the largest", "2147483648", INT32_MAX},
    {"far above", "99999999999", INT32_MAX},
    {"very many digits", "123456789012345678901234567890", INT32_MAX},
    {"smallest", "-2147483648", INT32_MIN},
    {"one below the smallest", "-2147483649", INT32_MIN},
    {"far below", "-99999999999", INT32_MIN},
};

INSTANTIATE_TEST_SUITE_P(Texts, ControlDialogNumbers, ::testing::ValuesIn(kNumberCases), LabelAsName());

enum class Arrow { ClickUp, ClickDown, KeyUpInBox, KeyDownInBox, KeyUpOnSpinner };

struct SpinnerCase {
    const char* label;
    const char* typed;
    Arrow arrow;
    int32_t value;  ///< shown in the box, and the size after OK
};

void PrintTo(const SpinnerCase& c, std::ostream* os) { *os << c.label; }

class ControlDialogSpinner : public DialogTest, public ::testing::WithParamInterface<SpinnerCase> {};

TEST_P(ControlDialogSpinner, ArrowsStepTheSizeBoxWithinItsLimits)
{
    Load(filter, RichSettings());
    const SpinnerCase& c = GetParam();
    DialogDriver driver;
    driver.Then(kControlCaption, [&](HWND dialog) {
        SetItemText(dialog, IDC_VM_SIZE_EDIT, c.typed);
        const HWND box = GetDlgItem(dialog, IDC_VM_SIZE_EDIT);
        const HWND spinner = GetDlgItem(dialog, IDC_VM_SIZE_SPINNER);
        RECT r;
        GetClientRect(spinner, &r);
        const LPARAM half = MAKELPARAM(r.right / 2, c.arrow == Arrow::ClickUp ? 1 : r.bottom - 1);
        switch (c.arrow) {
        case Arrow::ClickUp:
        case Arrow::ClickDown:
            PostMessageA(spinner, WM_LBUTTONDOWN, MK_LBUTTON, half);
            PostMessageA(spinner, WM_LBUTTONUP, 0, half);
            break;
        case Arrow::KeyUpInBox:
        case Arrow::KeyDownInBox:
            SetFocus(box);
            PostKey(box, c.arrow == Arrow::KeyUpInBox ? VK_UP : VK_DOWN);
            break;
        case Arrow::KeyUpOnSpinner: PostKey(spinner, VK_UP); break;
        }
    });
    driver.Then(kControlCaption, [&](HWND dialog) {
        EXPECT_EQ(std::to_string(c.value), ItemText(dialog, IDC_VM_SIZE_EDIT));
        PostClick(dialog, IDOK);
    });
    EXPECT_EQ(1, ShowControl(driver));
    EXPECT_TRUE(driver.Completed()) << driver.Describe();
    EXPECT_EQ(c.value, AsSettings(Save(filter)).size);
}

const SpinnerCase kSpinnerCases[] = {
    {"click on the upper arrow", "17", Arrow::ClickUp, 18},
    {"click on the lower arrow", "17", Arrow::ClickDown, 16},
    {"up key in the box", "17", Arrow::KeyUpInBox, 18},
    {"down key in the box", "17", Arrow::KeyDownInBox, 16},
    {"up key on the spinner", "17", Arrow::KeyUpOnSpinner, 18},
    {"stops at 9999", "9999", Arrow::ClickUp, 9999},
    {"stops at 0", "0", Arrow::ClickDown, 0},
    {"steps from the box's number brought within the limits", "123456", Arrow::ClickDown, 9998},
    {"below the limits", "-40", Arrow::KeyUpInBox, 1},
};

INSTANTIATE_TEST_SUITE_P(Steps, ControlDialogSpinner, ::testing::ValuesIn(kSpinnerCases), LabelAsName());

TEST_F(ControlDialog, PositionBoxesShowTheLastRenderedAnchor)
{
    scene.AddNode("Ball")->AddKey(0, Point3{2, 0, 1});
    OverlaySettings s = RichSettings();
    PutText(s.nodeName, sizeof s.nodeName, "Ball");
    Load(filter, s);
    Frame frame;
    ASSERT_EQ(1, frame.Render(filter));
    ASSERT_EQ(120, AsSettings(Save(filter)).x);
    ASSERT_EQ(40, AsSettings(Save(filter)).y);

    DialogDriver driver;
    driver.Then(kControlCaption, [](HWND dialog) {
        EXPECT_EQ("Ball", ItemText(dialog, IDC_VM_OBJECT_NAME));
        EXPECT_EQ("120", ItemText(dialog, IDC_VM_X_EDIT));
        EXPECT_EQ("40", ItemText(dialog, IDC_VM_Y_EDIT));
        SetItemText(dialog, IDC_VM_X_EDIT, "7");
        PostClick(dialog, IDOK);
    });
    EXPECT_EQ(1, ShowControl(driver));
    EXPECT_TRUE(driver.Completed()) << driver.Describe();
    EXPECT_EQ(7, AsSettings(Save(filter)).x);
    ASSERT_EQ(1, frame.Render(filter));
    EXPECT_EQ(120, AsSettings(Save(filter)).x) << "the next render puts the anchor back";
}

// ---------------------------------------------------------------------------
// Control dialog: every way of closing after every kind of change.

class ControlDialogCloses : public DialogTest, public ::testing::WithParamInterface<ClosingCase> {};

TEST_P(ControlDialogCloses, AfterEveryControlChangedANodePickedAndAFontChosen)
{
    scene.AddNode("Ball");
    const OverlaySettings s = RichSettings();
    Load(filter, s);
    const Block opening = Save(filter);
    FontChooserRecorder fonts;
    ASSERT_TRUE(fonts.ok());
    const char* typed[] = {"", "two", "", "four", "five"};

    DialogDriver driver;
    driver.Then(kControlCaption, [&](HWND dialog) {
        for (int i = 0; i < 5; ++i)
            SetItemText(dialog, IDC_VM_LINE_FIRST + i, typed[i]);
        SetItemText(dialog, IDC_VM_SIZE_EDIT, "31");
        SetItemText(dialog, IDC_VM_X_EDIT, "12");
        SetItemText(dialog, IDC_VM_Y_EDIT, "-40");
    });
    ChooseColour(driver, RGB(200, 100, 50));
    PickNode(driver, "Ball");
    ChooseFace(driver, "Courier New", "Bold");
    driver.Then(kControlCaption, [](HWND dialog) {
        EXPECT_EQ("Ball", ItemText(dialog, IDC_VM_OBJECT_NAME));
        SetFocus(GetDlgItem(dialog, IDC_VM_LINE_FIRST + 2));
    });
    driver.Then(kControlCaption, [&](HWND dialog) {
        const Close how = GetParam().how;
        if (how == Close::Enter || how == Close::Escape)
            PostKey(GetDlgItem(dialog, IDC_VM_LINE_FIRST + 2), how == Close::Enter ? VK_RETURN : VK_ESCAPE);
        else
            CloseDialog(dialog, how);
    });
    EXPECT_EQ(GetParam().result, ShowControl(driver));
    EXPECT_TRUE(driver.Completed()) << driver.Describe();
    EXPECT_EQ(nullptr, Fields(filter).pickCallback);
    if (GetParam().result == 0) {
        EXPECT_EQ("", ByteDifferences(opening, Save(filter))) << "every byte as at opening";
        return;
    }
    ASSERT_EQ(1, fonts.calls);
    EXPECT_EQ(1, fonts.answer);
    EXPECT_STREQ("Courier New", fonts.chosen.lfFaceName);
    EXPECT_EQ(FW_BOLD, fonts.chosen.lfWeight);
    OverlaySettings expected = s;
    for (int i = 0; i < 5; ++i)
        std::strcpy(expected.lines[i], typed[i]);
    std::strcpy(expected.nodeName, "Ball");
    expected.size = 31;
    expected.x = 12;
    expected.y = -40;
    expected.color = Color(RGB(200, 100, 50));
    expected.font = fonts.chosen;
    EXPECT_EQ("", SettingsDifferences(expected, AsSettings(Save(filter))));
}

const ClosingCase kClosingCases[] = {
    {"OK button", Close::OkButton, 1},         {"Enter in a line box", Close::Enter, 1},
    {"Cancel button", Close::CancelButton, 0}, {"Esc in a line box", Close::Escape, 0},
    {"close box", Close::CloseBox, 0},
};

INSTANTIATE_TEST_SUITE_P(Ways, ControlDialogCloses, ::testing::ValuesIn(kClosingCases), LabelAsName());

TEST_F(ControlDialog, ShortcutsAreOffWhileALineBoxHasTheFocus)
{
    Load(filter, RichSettings());
    std::vector<BOOL> seen;
    auto focusThenLook = [&](DialogDriver& d, int id) {
        d.Then(kControlCaption, [id](HWND dialog) { SetFocus(GetDlgItem(dialog, id)); });
        d.Then(kControlCaption, [&seen](HWND) { seen.push_back(AcceleratorsEnabled()); });
    };
    DialogDriver driver;
    driver.Then(kControlCaption, [&](HWND) { seen.push_back(AcceleratorsEnabled()); });
    focusThenLook(driver, IDC_VM_LINE_FIRST);
    focusThenLook(driver, IDC_VM_LINE_FIRST + 4);
    focusThenLook(driver, IDC_VM_BROWSE);
    focusThenLook(driver, IDC_VM_LINE_FIRST + 2);
    focusThenLook(driver, IDOK);
    driver.Then(kControlCaption, [](HWND dialog) { PostClick(dialog, IDCANCEL); });
    EXPECT_EQ(0, ShowControl(driver));
    EXPECT_TRUE(driver.Completed()) << driver.Describe();
    EXPECT_EQ((std::vector<BOOL>{TRUE, FALSE, FALSE, TRUE, FALSE, TRUE}), seen)
        << "at opening, in line 1, in line 5, on Browse, in line 3, on OK";
}

struct LongLineCase {
    const char* label;
    int line;  ///< 0 to 4
    size_t length;
};

void PrintTo(const LongLineCase& c, std::ostream* os) { *os << c.label; }

class ControlDialogLongLine : public DialogTest, public ::testing::WithParamInterface<LongLineCase> {};

TEST_P(ControlDialogLongLine, KeepsAtMost255CharactersAndNothingBeyondChanges)
{
    const OverlaySettings s = RichSettings();
    Load(filter, s);
    const Block opening = Save(filter);
    std::string text;
    for (size_t i = 0; i < GetParam().length; ++i)
        text += char('a' + i % 26);
    const int line = GetParam().line;
    DialogDriver driver;
    driver.Then(kControlCaption, [&](HWND dialog) { SetItemText(dialog, IDC_VM_LINE_FIRST + line, text); });
    driver.Then(kControlCaption, [&](HWND dialog) {
        const Block now = Save(filter);
        const size_t field = 284 + 256 * size_t(line);
        EXPECT_EQ(text.substr(0, 255), std::string(reinterpret_cast<const char*>(&now[field]),
                                                   strnlen(reinterpret_cast<const char*>(&now[field]), 256)))
            << "taken at the change of the box";
        Block outside = now;
        std::copy(opening.begin() + field, opening.begin() + field + 256, outside.begin() + field);
        EXPECT_EQ("", ByteDifferences(opening, outside)) << "nothing outside the line's field changes";
        PostClick(dialog, IDOK);
    });
    EXPECT_EQ(1, ShowControl(driver));
    EXPECT_TRUE(driver.Completed()) << driver.Describe();
    OverlaySettings expected = s;
    std::strcpy(expected.lines[line], text.substr(0, 255).c_str());
    EXPECT_EQ("", SettingsDifferences(expected, AsSettings(Save(filter))));
}

const LongLineCase kLongLineCases[] = {
    {"255 characters fit", 0, 255},
    {"256 characters", 0, 256},
    {"300 characters in the first line", 0, 300},
    {"300 characters in the last line", 4, 300},
    {"5000 characters in the last line", 4, 5000},
};

INSTANTIATE_TEST_SUITE_P(Lines, ControlDialogLongLine, ::testing::ValuesIn(kLongLineCases), LabelAsName());

TEST_F(ControlDialog, TwoFiltersOneAfterTheOtherEachCancelRestoresItsOwn)
{
    ImageFilter* second = NewFilter();
    ASSERT_NE(nullptr, second);
    OverlaySettings a = RichSettings();
    OverlaySettings b = DefaultOverlaySettings();
    std::strcpy(b.lines[0], "second filter");
    b.size = 13;
    Load(filter, a);
    Load(second, b);

    auto typeLineThen = [](const char* line, int button) {
        auto d = std::make_unique<DialogDriver>();
        d->Then(kControlCaption, [line, button](HWND dialog) {
            SetItemText(dialog, IDC_VM_LINE_FIRST, line);
            PostClick(dialog, button);
        });
        return d;
    };
    auto okA = typeLineThen("kept by OK", IDOK);
    EXPECT_EQ(1, ShowControl(*okA, filter));
    std::strcpy(a.lines[0], "kept by OK");
    const Block aAfterOk = Save(filter);

    auto cancelB = typeLineThen("dropped by Cancel", IDCANCEL);
    EXPECT_EQ(0, ShowControl(*cancelB, second));
    EXPECT_EQ("", ByteDifferences(AsBlock(b), Save(second))) << "the second filter is as it was";
    EXPECT_EQ("", ByteDifferences(aAfterOk, Save(filter))) << "the first is left alone";

    auto cancelA = typeLineThen("dropped too", IDCANCEL);
    EXPECT_EQ(0, ShowControl(*cancelA, filter));
    EXPECT_EQ("", ByteDifferences(aAfterOk, Save(filter))) << "a new opening takes a new snapshot";
    EXPECT_EQ("", SettingsDifferences(a, AsSettings(Save(filter))));
    EXPECT_TRUE(okA->Completed() && cancelB->Completed() && cancelA->Completed());
    delete second;
}

TEST_F(ControlDialog, SecondShowControlWhileOneIsOpenAnswersZeroAndChangesNothing)
{
    ImageFilter* second = NewFilter();
    ASSERT_NE(nullptr, second);
    OverlaySettings b = DefaultOverlaySettings();
    std::strcpy(b.lines[0], "second filter");
    Load(second, b);
    const OverlaySettings a = RichSettings();
    Load(filter, a);

    DialogDriver driver;
    driver.Then(kControlCaption, [&](HWND dialog) {
        SetItemText(dialog, IDC_VM_LINE_FIRST, "typed in the first");
        EXPECT_EQ(0, second->ShowControl(dialog)) << "another filter";
        EXPECT_EQ(0, filter->ShowControl(dialog)) << "the same filter";
        EXPECT_EQ(1u, driver.Seen().size()) << "no second dialog";
        EXPECT_EQ("", ByteDifferences(AsBlock(b), Save(second)));
        EXPECT_EQ("typed in the first", LineText(AsSettings(Save(filter)), 0));
    });
    driver.Then(kControlCaption, [](HWND dialog) {
        EXPECT_EQ("typed in the first", ItemText(dialog, IDC_VM_LINE_FIRST)) << "the open dialog goes on";
        PostClick(dialog, IDCANCEL);
    });
    EXPECT_EQ(0, ShowControl(driver));
    EXPECT_TRUE(driver.Completed()) << driver.Describe();
    EXPECT_EQ("", ByteDifferences(AsBlock(a), Save(filter)));
    EXPECT_EQ("", ByteDifferences(AsBlock(b), Save(second)));

    DialogDriver again;
    again.Then(kControlCaption, [](HWND dialog) {
        SetItemText(dialog, IDC_VM_LINE_FIRST, "edited later");
        PostClick(dialog, IDOK);
    });
    EXPECT_EQ(1, ShowControl(again, second)) << "once closed, another filter's dialog opens";
    EXPECT_EQ("edited later", LineText(AsSettings(Save(second)), 0));
    delete second;
}

/// Takes a window class out of the platform's table for the life of the
/// object and puts it back as it was, under the atom it had: the library that
/// registered it knows its windows by that atom. Under Wine a class name is an
/// atom of the one table that every program of the Wine server adds to, and an
/// entry freed there goes to the next atom that any of them adds; so the name
/// is kept in the table, as a global atom, while the class is away.
class ClassAbsence {
public:
    ClassAbsence(HINSTANCE owner, const char* name) : owner_(owner), name_(name)
    {
        wc_.cbSize = sizeof wc_;
        atom_ = ATOM(GetClassInfoExA(owner, name, &wc_));
        if (!atom_)
            return;
        held_ = GlobalAddAtomA(name);
        saved_ = held_ == atom_ && UnregisterClassA(name, owner);
    }
    ~ClassAbsence()
    {
        if (saved_) {
            wc_.lpszClassName = name_.c_str();
            RegisterClassExA(&wc_);
        }
        if (held_)
            GlobalDeleteAtom(held_);
    }
    /// False when the class was not there, its name could not be held under
    /// its atom, or it could not be taken away.
    bool ok() const { return saved_; }
    /// The class's atom before it was taken away; 0 when it was not there.
    ATOM atom() const { return atom_; }

private:
    HINSTANCE owner_;
    std::string name_;
    WNDCLASSEXA wc_{};
    ATOM atom_ = 0;
    ATOM held_ = 0;
    bool saved_ = false;
};

TEST_F(ControlDialog, DialogThatCannotBeCreatedAnswersFailureAndChangesNothing)
{
    Load(filter, RichSettings());
    const Block before = Save(filter);
    const HINSTANCE host = GetModuleHandleA("VMHOST.DLL");
    ATOM classAtom = 0, otherAtom = 0;
    {
        ClassAbsence absent(host, "CustEdit");
        ASSERT_TRUE(absent.ok());
        classAtom = absent.atom();
        DialogDriver driver(1000);
        EXPECT_EQ(-1, ShowControl(driver));
        EXPECT_TRUE(driver.Seen().empty());
        EXPECT_EQ(heldBefore, CustomControlInterfacesHeld());
        // What any other program on the Wine server may do meanwhile: add an atom.
        char other[64];
        wsprintfA(other, "vellumark-test-atom-%lu", GetCurrentProcessId());
        otherAtom = GlobalAddAtomA(other);
        ASSERT_NE(0, otherAtom);
    }
    GlobalDeleteAtom(otherAtom);
    WNDCLASSEXA back{};
    back.cbSize = sizeof back;
    ASSERT_EQ(classAtom, ATOM(GetClassInfoExA(host, "CustEdit", &back))) << "the class is back under its atom";
    EXPECT_EQ("", ByteDifferences(before, Save(filter)));

    DialogDriver driver;
    driver.Then(kControlCaption, [&](HWND dialog) {
        EXPECT_EQ(heldBefore + 5, CustomControlInterfacesHeld()) << "the class is back as it was";
        SetItemText(dialog, IDC_VM_LINE_FIRST, "opens again");
        PostClick(dialog, IDOK);
    });
    EXPECT_EQ(1, ShowControl(driver)) << "with the class back, the dialog opens";
    EXPECT_EQ("opens again", LineText(AsSettings(Save(filter)), 0));
}

// The host failing to give one item's interface: the item's field is left as
// it was, the others work.
int gRefusedItem = 0;

ICustEdit* RefusingGetICustEdit(HWND w) { return GetDlgCtrlID(w) == gRefusedItem ? nullptr : GetICustEdit(w); }
ISpinnerControl* RefusingGetISpinner(HWND w) { return GetDlgCtrlID(w) == gRefusedItem ? nullptr : GetISpinner(w); }
IColorSwatch* RefusingGetIColorSwatch(HWND w, COLORREF c, const char* title)
{
    return GetDlgCtrlID(w) == gRefusedItem ? nullptr : GetIColorSwatch(w, c, title);
}

struct RefusedCase {
    const char* label;
    const char* function;  ///< the module's import, by its mangled name
    const void* replacement;
    int item;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.label; }

class ControlDialogRefused : public DialogTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(ControlDialogRefused, InterfaceLeavesItsFieldAsItWas)
{
    const RefusedCase& c = GetParam();
    OverlaySettings s = RichSettings();
    s.color = Color(0.5f, 0.25f, 1.0f);
    Load(filter, s);
    gRefusedItem = c.item;
    ImportPatch patch(Plugin(), "VMHOST.DLL", c.function, c.replacement);
    ASSERT_TRUE(patch.ok()) << c.function;
    DialogDriver driver;
    driver.Then(kControlCaption, [&](HWND dialog) {
        EXPECT_EQ(heldBefore + 4, CustomControlInterfacesHeld());
        SetItemText(dialog, IDC_VM_LINE_FIRST, "typed");
        SetItemText(dialog, IDC_VM_SIZE_EDIT, "21");
        SetItemText(dialog, IDC_VM_X_EDIT, "22");
        SetItemText(dialog, IDC_VM_Y_EDIT, "23");
        PostClick(dialog, IDOK);
    });
    EXPECT_EQ(1, ShowControl(driver));
    EXPECT_TRUE(driver.Completed()) << driver.Describe();

    OverlaySettings expected = s;
    std::strcpy(expected.lines[0], "typed");
    expected.size = c.item == IDC_VM_SIZE_EDIT ? s.size : 21;
    expected.x = c.item == IDC_VM_X_EDIT ? s.x : 22;
    expected.y = c.item == IDC_VM_Y_EDIT ? s.y : 23;
    expected.color = c.item == IDC_VM_COLOR_SWATCH ? s.color : Color(RGB(128, 64, 255));
    EXPECT_EQ("", SettingsDifferences(expected, AsSettings(Save(filter))));
}

const RefusedCase kRefusedCases[] = {
    {"size box", "_Z12GetICustEditP6HWND__", reinterpret_cast<const void*>(&RefusingGetICustEdit), IDC_VM_SIZE_EDIT},
    {"x box", "_Z12GetICustEditP6HWND__", reinterpret_cast<const void*>(&RefusingGetICustEdit), IDC_VM_X_EDIT},
    {"y box", "_Z12GetICustEditP6HWND__", reinterpret_cast<const void*>(&RefusingGetICustEdit), IDC_VM_Y_EDIT},
    {"spinner", "_Z11GetISpinnerP6HWND__", reinterpret_cast<const void*>(&RefusingGetISpinner), IDC_VM_SIZE_SPINNER},
    {"swatch", "_Z15GetIColorSwatchP6HWND__mPKc", reinterpret_cast<const void*>(&RefusingGetIColorSwatch),
     IDC_VM_COLOR_SWATCH},
};

INSTANTIATE_TEST_SUITE_P(Items, ControlDialogRefused, ::testing::ValuesIn(kRefusedCases), LabelAsName());

}  // namespace
