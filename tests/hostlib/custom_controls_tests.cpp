// The host's custom controls of VMHOST.DLL, placed in a real modal dialog of
// this program (an in-memory template naming their classes in upper case, as
// the resource compiler stores them) and driven from inside its modal loop.
#include <gtest/gtest.h>

#include <windows.h>
#include <colordlg.h>
#include <commdlg.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/custctrl.h"
#include "hostlib/hostlib.h"
#include "tests/support/dialog_driver.h"
#include "tests/support/fault_watch.h"
#include "tests/support/import_patch.h"
#include "tests/support/param_names.h"

namespace {

// Read before any test runs: the state the library starts in.
const BOOL kAcceleratorsEnabledAtLoad = AcceleratorsEnabled();

constexpr int kEditId = 101;
constexpr int kSpinnerId = 102;
constexpr int kOtherEditId = 103;
constexpr int kSwatchId = 104;
constexpr int kPlainEditId = 105;

// The colour chooser's red, green and blue boxes.
constexpr int kChooserRed = COLOR_RED;
constexpr int kChooserGreen = COLOR_GREEN;
constexpr int kChooserBlue = COLOR_BLUE;

const char kControlsCaption[] = "Controls";

HMODULE HostLibrary() { return GetModuleHandleA("VMHOST.DLL"); }

/// A DLGTEMPLATE with DS_SETFONT and its items, built word by word.
class TemplateWriter {
public:
    TemplateWriter(DWORD style, short cx, short cy, const char* caption, int itemCount)
    {
        Dword(style | DS_SETFONT);
        Dword(0);
        Word(WORD(itemCount));
        Word(0), Word(0), Word(WORD(cx)), Word(WORD(cy));
        Word(0);  // no menu
        Word(0);  // the platform's dialog class
        Text(caption);
        Word(8);
        Text("MS Sans Serif");
    }
    void Item(const char* className, int id, const char* text, DWORD style, short x, short y, short cx, short cy)
    {
        while (words_.size() % 2)
            Word(0);
        Dword(WS_CHILD | WS_VISIBLE | style);
        Dword(0);
        Word(WORD(x)), Word(WORD(y)), Word(WORD(cx)), Word(WORD(cy));
        Word(WORD(id));
        Text(className);
        Text(text);
        Word(0);  // no creation data
    }
    const DLGTEMPLATE* get() const { return reinterpret_cast<const DLGTEMPLATE*>(words_.data()); }

private:
    void Word(WORD w) { words_.push_back(w); }
    void Dword(DWORD d) { Word(LOWORD(d)), Word(HIWORD(d)); }
    void Text(const char* s)
    {
        for (; *s; ++s)
            Word(WORD(static_cast<unsigned char>(*s)));
        Word(0);
    }
    std::vector<WORD> words_;
};

struct Event {
    UINT message;
    int id;
    int code;  ///< the WM_COMMAND notification; 0 for the others
    LPARAM lParam;
};

/// What the dialog's parent heard from its controls since the test last
/// cleared it.
std::vector<Event> gEvents;

/// gEvents without the focus notifications: other test programs run in parallel
/// on the same desktop, and their windows may take the activation (and with it
/// the focus) from the test dialog at any time.
std::vector<Event> HeardBesidesFocus()
{
    std::vector<Event> heard;
    for (const Event& e : gEvents)
        if (!(e.message == WM_COMMAND && (e.code == EN_SETFOCUS || e.code == EN_KILLFOCUS)))
            heard.push_back(e);
    return heard;
}

int Count(UINT message, int id, int code = 0)
{
    int n = 0;
    for (const Event& e : gEvents)
        n += e.message == message && e.id == id && e.code == code;
    return n;
}

std::string Describe(const std::vector<Event>& events)
{
    std::string text;
    for (const Event& e : events)
        text +=
            "(" + std::to_string(e.message) + " id " + std::to_string(e.id) + " code " + std::to_string(e.code) + ") ";
    return text;
}

INT_PTR CALLBACK TestDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_INITDIALOG: gEvents.clear(); return TRUE;
    case WM_COMMAND:
        gEvents.push_back({message, LOWORD(wParam), HIWORD(wParam), lParam});
        if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)
            EndDialog(dialog, LOWORD(wParam));
        return TRUE;
    case CC_SPINNER_CHANGE:
    case CC_COLOR_CHANGE: gEvents.push_back({message, LOWORD(wParam), 0, lParam}); return TRUE;
    default: return FALSE;
    }
}

/// The test dialog: a CustEdit with a spinner beside it, a second CustEdit, a
/// swatch, a platform edit box and OK, in tab order.
const DLGTEMPLATE* ControlsTemplate()
{
    static const TemplateWriter writer = [] {
        TemplateWriter t(WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME, 160, 100, kControlsCaption, 6);
        t.Item("CUSTEDIT", kEditId, "", WS_TABSTOP, 10, 10, 40, 12);
        t.Item("SPINNERCONTROL", kSpinnerId, "", 0, 50, 10, 7, 12);
        t.Item("CUSTEDIT", kOtherEditId, "", WS_TABSTOP, 10, 30, 40, 12);
        t.Item("COLORSWATCH", kSwatchId, "Color", WS_TABSTOP, 10, 50, 37, 14);
        t.Item("EDIT", kPlainEditId, "", WS_TABSTOP | WS_BORDER, 70, 10, 40, 12);
        t.Item("BUTTON", IDOK, "OK", WS_TABSTOP | BS_DEFPUSHBUTTON, 55, 78, 50, 14);
        return t;
    }();
    return writer.get();
}

/// Runs the test dialog; the steps are added to `driver` by the test, and a
/// last step ends the dialog with IDOK. After every test, no fault was raised.
class ControlDialog : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_NE(0, InitCustomControls(GetModuleHandleA(nullptr))); }
    void TearDown() override
    {
        EXPECT_TRUE(faults.ok());
        EXPECT_EQ(0, faults.Faults()) << "faults raised during the test";
    }

    void RunDialog()
    {
        driver.Then(kControlsCaption, [](HWND dialog) { EndDialog(dialog, IDOK); });
        const INT_PTR answer = driver.Run([] {
            return DialogBoxIndirectParamA(GetModuleHandleA(nullptr), ControlsTemplate(), nullptr, TestDialogProc, 0);
        });
        EXPECT_TRUE(driver.Completed()) << driver.Describe();
        EXPECT_EQ(IDOK, answer);
    }

    /// The test dialog; null before it opened.
    HWND Dialog() const { return driver.First(); }
    HWND Item(int id) const { return GetDlgItem(Dialog(), id); }

    DialogDriver driver;
    FaultWatch faults;
};

TEST(CustomControlClasses, RegisteredOnceAsGlobalClassesOfTheHostLibrary)
{
    EXPECT_NE(0, InitCustomControls(GetModuleHandleA(nullptr)));
    EXPECT_NE(0, InitCustomControls(nullptr)) << "a later call answers nonzero too";
    for (const char* name : {"CustEdit", "SpinnerControl", "ColorSwatch"}) {
        WNDCLASSEXA wc = {};
        wc.cbSize = sizeof wc;
        ASSERT_TRUE(GetClassInfoExA(HostLibrary(), name, &wc)) << name;
        EXPECT_TRUE(wc.style & CS_GLOBALCLASS) << name;
        EXPECT_EQ(HostLibrary(), wc.hInstance) << name;
    }
}

TEST_F(ControlDialog, CustEditAnswersTextMessagesAndNotifiesItsParentLikeAnEditBox)
{
    driver.Then(kControlsCaption, [this](HWND) {
        HWND edit = Item(kEditId);
        EXPECT_TRUE(SendMessageA(edit, WM_SETTEXT, 0, LPARAM("hello")));
        EXPECT_EQ(5, SendMessageA(edit, WM_GETTEXTLENGTH, 0, 0));
        char text[16] = {};
        EXPECT_EQ(5, SendMessageA(edit, WM_GETTEXT, sizeof text, LPARAM(text)));
        EXPECT_STREQ("hello", text);
        EXPECT_EQ(1, Count(WM_COMMAND, kEditId, EN_CHANGE));

        SetFocus(Item(kPlainEditId));  // the dialog gave the box the focus at opening
        SendMessageA(edit, WM_SETTEXT, 0, LPARAM(""));
        gEvents.clear();
        SetFocus(edit);
        EXPECT_LE(1, Count(WM_COMMAND, kEditId, EN_SETFOCUS));
        for (char ch : {'1', '2'})
            SendMessageA(edit, WM_CHAR, WPARAM(ch), 0);
        EXPECT_EQ("12", WindowText(edit));
        EXPECT_EQ(2, Count(WM_COMMAND, kEditId, EN_CHANGE)) << "one a key";

        // The next tab stop after the box is the second box: the spinner has none.
        SendMessageA(Dialog(), WM_NEXTDLGCTL, 0, FALSE);
        EXPECT_EQ(Item(kOtherEditId), GetFocus());
        EXPECT_LE(1, Count(WM_COMMAND, kEditId, EN_KILLFOCUS));
        EXPECT_LE(1, Count(WM_COMMAND, kOtherEditId, EN_SETFOCUS));
    });
    RunDialog();
}

TEST_F(ControlDialog, GetTextCopiesAtMostSizeMinusOneCharactersAndTheTerminator)
{
    struct Case {
        int size;
        const char* expected;  ///< what the buffer holds; null: nothing written
    };
    const Case cases[] = {{0, nullptr}, {-1, nullptr}, {INT_MIN, nullptr}, {1, ""},
                          {4, "abc"},   {6, "abcde"},  {7, "abcdef"},      {20, "abcdef"}};
    driver.Then(kControlsCaption, [this, &cases](HWND) {
        ICustEdit* edit = GetICustEdit(Item(kEditId));
        ASSERT_NE(nullptr, edit);
        edit->SetText("abcdef");
        for (const Case& c : cases) {
            char buffer[32];
            std::memset(buffer, 0xAB, sizeof buffer);
            edit->GetText(buffer, c.size);
            const size_t written = c.expected ? std::strlen(c.expected) + 1 : 0;
            if (c.expected) {
                EXPECT_STREQ(c.expected, buffer) << "size " << c.size;
            }
            for (size_t i = written; i < sizeof buffer; ++i)
                ASSERT_EQ(char(0xAB), buffer[i]) << "size " << c.size << ", byte " << i;
        }
        edit->GetText(nullptr, 10);  // a null buffer is left alone
        ReleaseICustEdit(edit);
    });
    RunDialog();
}

TEST_F(ControlDialog, SetTextShowsNumbersInDecimalAndTextAsGiven)
{
    driver.Then(kControlsCaption, [this](HWND) {
        ICustEdit* edit = GetICustEdit(Item(kEditId));
        ASSERT_NE(nullptr, edit);
        EXPECT_EQ(Item(kEditId), edit->Window());
        const std::pair<int, const char*> numbers[] = {
            {0, "0"}, {-7, "-7"}, {9999, "9999"}, {INT_MAX, "2147483647"}, {INT_MIN, "-2147483648"}};
        for (const auto& [value, text] : numbers) {
            edit->SetText(value);
            EXPECT_EQ(text, WindowText(Item(kEditId)));
        }
        edit->SetText("Size: 12");
        EXPECT_EQ("Size: 12", WindowText(Item(kEditId)));
        edit->SetText(static_cast<const char*>(nullptr));
        EXPECT_EQ("", WindowText(Item(kEditId)));
        ReleaseICustEdit(edit);
    });
    RunDialog();
}

// ---- the spinner ----------------------------------------------------------

enum class StepBy { kClick, kKeyInBox, kKeyInSpinner };

struct StepCase {
    const char* label;
    int minimum, maximum;
    int valueBefore;      ///< the spinner's value before the step
    const char* boxText;  ///< what the user typed into the linked box
    int direction;        ///< +1 up, -1 down
    int valueAfter;       ///< the box then shows it in decimal
};

void PrintTo(const StepCase& c, std::ostream* os) { *os << c.label; }

class SpinnerStep : public ControlDialog, public ::testing::WithParamInterface<StepCase> {};

TEST_P(SpinnerStep, StartsFromTheBoxStaysInsideTheLimitsAndWritesTheBox)
{
    const StepCase& c = GetParam();
    const std::string expected = std::to_string(c.valueAfter);
    ISpinnerControl* spinner = nullptr;
    for (StepBy by : {StepBy::kClick, StepBy::kKeyInBox, StepBy::kKeyInSpinner}) {
        const int method = int(by);
        driver.Then(kControlsCaption, [&, by](HWND) {
            if (!spinner) {
                spinner = GetISpinner(Item(kSpinnerId));
                ASSERT_NE(nullptr, spinner);
                spinner->LinkToEdit(Item(kEditId), EDITTYPE_INT);
            }
            spinner->SetLimits(c.minimum, c.maximum, FALSE);
            spinner->SetValue(c.valueBefore, FALSE);
            SetWindowTextA(Item(kEditId), c.boxText);
            gEvents.clear();
            HWND arrows = Item(kSpinnerId);
            RECT r;
            GetClientRect(arrows, &r);
            const LPARAM at = MAKELPARAM(r.right / 2, c.direction > 0 ? 1 : r.bottom - 2);
            const WPARAM key = c.direction > 0 ? VK_UP : VK_DOWN;
            // Posted, so that each goes through the dialog's own message loop.
            switch (by) {
            case StepBy::kClick:
                PostMessageA(arrows, WM_LBUTTONDOWN, MK_LBUTTON, at);
                PostMessageA(arrows, WM_LBUTTONUP, 0, at);
                break;
            case StepBy::kKeyInBox:
                SetFocus(Item(kEditId));
                PostMessageA(Item(kEditId), WM_KEYDOWN, key, 1);
                break;
            case StepBy::kKeyInSpinner:
                SetFocus(arrows);
                PostMessageA(arrows, WM_KEYDOWN, key, 1);
                break;
            }
        });
        driver.Then(kControlsCaption, [&, method](HWND) {
            SCOPED_TRACE("method " + std::to_string(method) + ", heard " + Describe(gEvents));
            EXPECT_EQ(expected, WindowText(Item(kEditId)));
            EXPECT_EQ(c.valueAfter, spinner->GetValue());
            const bool boxChanged = expected != c.boxText;
            EXPECT_EQ(boxChanged ? 1 : 0, Count(WM_COMMAND, kEditId, EN_CHANGE));
            const bool valueChanged = c.valueAfter != c.valueBefore;
            ASSERT_EQ(valueChanged ? 1 : 0, Count(CC_SPINNER_CHANGE, kSpinnerId));
            if (valueChanged) {
                const Event last = HeardBesidesFocus().back();
                EXPECT_EQ(CC_SPINNER_CHANGE, last.message) << "after the box is written";
                EXPECT_EQ(LPARAM(Item(kSpinnerId)), last.lParam);
            }
        });
    }
    driver.Then(kControlsCaption, [&](HWND) { ReleaseISpinner(spinner); });
    RunDialog();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpinnerStep,
    ::testing::Values(StepCase{"UpFromTheTypedNumber", 0, 9999, 5, "41", +1, 42},
                      StepCase{"DownFromTheTypedNumber", 0, 9999, 5, "41", -1, 40},
                      StepCase{"UpAtTheMaximumStays", 0, 9999, 9999, "9999", +1, 9999},
                      StepCase{"DownAtTheMinimumStays", 0, 9999, 0, "0", -1, 0},
                      StepCase{"AboveTheMaximumComesInsideFirst", 0, 9999, 9999, "123456", +1, 9999},
                      StepCase{"AboveTheMaximumDownStepsFromTheMaximum", 0, 9999, 5, "123456", -1, 9998},
                      StepCase{"BelowTheMinimumUpStepsFromTheMinimum", 0, 9999, 5, "-5", +1, 1},
                      StepCase{"HugeNumberSaturates", 0, 9999, 5, "99999999999999999999", +1, 9999},
                      StepCase{"HugeNegativeNumberSaturates", 0, 9999, 5, "-99999999999999999999", -1, 0},
                      StepCase{"EmptyBoxCountsAsZero", 0, 9999, 5, "", +1, 1},
                      StepCase{"LeadingBlankAndTrailingLetters", 0, 9999, 5, " 7abc", -1, 6},
                      StepCase{"NoOverflowAtTheTopOfTheRange", INT_MIN, INT_MAX, 0, "2147483647", +1, INT_MAX},
                      StepCase{"NoOverflowAtTheBottomOfTheRange", INT_MIN, INT_MAX, 0, "-2147483648", -1, INT_MIN}),
    LabelAsName());

TEST_F(ControlDialog, SpinnerLimitsClampTheValueOnlyWhenAsked)
{
    driver.Then(kControlsCaption, [this](HWND) {
        ISpinnerControl* spinner = GetISpinner(Item(kSpinnerId));
        ASSERT_NE(nullptr, spinner);
        spinner->LinkToEdit(Item(kEditId), EDITTYPE_INT);
        spinner->SetValue(50, FALSE);
        EXPECT_EQ("50", WindowText(Item(kEditId))) << "the linked box shows the value";
        spinner->SetLimits(0, 10, FALSE);
        EXPECT_EQ(50, spinner->GetValue());
        EXPECT_EQ("50", WindowText(Item(kEditId)));
        spinner->SetLimits(0, 10, TRUE);
        EXPECT_EQ(10, spinner->GetValue());
        EXPECT_EQ("10", WindowText(Item(kEditId)));
        spinner->SetLimits(30, 20, TRUE);  // the wrong way round: taken as 20 to 30
        EXPECT_EQ(20, spinner->GetValue());
        EXPECT_EQ(0, Count(CC_SPINNER_CHANGE, kSpinnerId)) << "limits never notify";
        ReleaseISpinner(spinner);
    });
    RunDialog();
}

TEST_F(ControlDialog, SpinnerSetValueIsNotClampedAndNotifiesOnlyWhenAsked)
{
    driver.Then(kControlsCaption, [this](HWND) {
        ISpinnerControl* spinner = GetISpinner(Item(kSpinnerId));
        ASSERT_NE(nullptr, spinner);
        spinner->SetLimits(0, 100, FALSE);
        spinner->SetValue(5000, FALSE);
        EXPECT_EQ(5000, spinner->GetValue());
        EXPECT_EQ(0, Count(CC_SPINNER_CHANGE, kSpinnerId));
        spinner->SetValue(7, TRUE);
        EXPECT_EQ(7, spinner->GetValue());
        ASSERT_EQ(1, Count(CC_SPINNER_CHANGE, kSpinnerId));
        EXPECT_EQ(LPARAM(Item(kSpinnerId)), HeardBesidesFocus().back().lParam);
        ReleaseISpinner(spinner);
    });
    RunDialog();
}

// ---- the colour swatch -------------------------------------------------------

struct SwatchCase {
    const char* label;
    bool bySpaceBar;                  ///< else by a click
    const char* title;                ///< given to GetIColorSwatch
    const char* expectedTitle;        ///< the chooser's caption
    int button;                       ///< IDOK or IDCANCEL in the chooser
    bool resultLeftOnCancel = false;  ///< the chooser is the one of ChooserLeavingItsResult
};

/// The colour a cancelled chooser of ChooserLeavingItsResult leaves in rgbResult.
constexpr COLORREF kLeftOnCancel = RGB(200, 100, 50);

const ImportPatch* gChooseColorPatch = nullptr;

/// The platform's colour chooser, except that a cancelled one leaves a colour
/// of its own in rgbResult. The platform leaves the field as it was given, but
/// it has no meaning after a Cancel: only an OK gives a colour.
BOOL WINAPI ChooserLeavingItsResult(LPCHOOSECOLORA request)
{
    const BOOL chosen = gChooseColorPatch->original<BOOL(WINAPI*)(LPCHOOSECOLORA)>()(request);
    if (!chosen)
        request->rgbResult = kLeftOnCancel;
    return chosen;
}

void PrintTo(const SwatchCase& c, std::ostream* os) { *os << c.label; }

class SwatchChooser : public ControlDialog, public ::testing::WithParamInterface<SwatchCase> {};

TEST_P(SwatchChooser, OpensTheColourChooserAndTakesTheColourOnlyOnOk)
{
    const SwatchCase& c = GetParam();
    const COLORREF before = RGB(10, 20, 30);
    const COLORREF typed = RGB(200, 100, 50);
    std::unique_ptr<ImportPatch> patch;
    if (c.resultLeftOnCancel) {
        patch = std::make_unique<ImportPatch>(HostLibrary(), "comdlg32.dll", "ChooseColorA",
                                              reinterpret_cast<const void*>(&ChooserLeavingItsResult));
        ASSERT_TRUE(patch->ok());
        gChooseColorPatch = patch.get();
    }
    IColorSwatch* swatch = nullptr;
    bool chooserSeen = false;
    driver.Then(kControlsCaption, [&](HWND) {
        swatch = GetIColorSwatch(Item(kSwatchId), before, c.title);
        ASSERT_NE(nullptr, swatch);
        EXPECT_EQ(before, swatch->GetColor());
        gEvents.clear();
        HWND well = Item(kSwatchId);
        if (c.bySpaceBar) {
            SetFocus(well);
            PostMessageA(well, WM_KEYDOWN, VK_SPACE, 1);  // the chooser runs in the dialog's loop
        } else {
            SendMessageA(well, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(4, 4));
            EXPECT_EQ(well, GetFocus()) << "a click takes the focus";
            PostMessageA(well, WM_LBUTTONUP, 0, MAKELPARAM(4, 4));  // the chooser opens from there too
        }
    });
    const auto chooserOpen = [this](HWND top) { return top != Dialog(); };
    driver.ThenWhen("the colour chooser", chooserOpen, [&](HWND chooser) {
        chooserSeen = true;
        EXPECT_EQ(c.expectedTitle, WindowText(chooser));
        EXPECT_EQ(Dialog(), GetWindow(chooser, GW_OWNER));
        EXPECT_EQ("10", ItemText(chooser, kChooserRed));
        EXPECT_EQ("20", ItemText(chooser, kChooserGreen));
        EXPECT_EQ("30", ItemText(chooser, kChooserBlue));
        SetDlgItemTextA(chooser, kChooserRed, "200");
        SetDlgItemTextA(chooser, kChooserGreen, "100");
        SetDlgItemTextA(chooser, kChooserBlue, "50");
        SendMessageA(GetDlgItem(chooser, c.button), BM_CLICK, 0, 0);
    });
    driver.Then(kControlsCaption, [&](HWND) {
        ASSERT_TRUE(chooserSeen);
        const bool taken = c.button == IDOK;
        EXPECT_EQ(taken ? typed : before, swatch->GetColor());
        ASSERT_EQ(taken ? 1 : 0, Count(CC_COLOR_CHANGE, kSwatchId));
        if (taken) {
            EXPECT_EQ(LPARAM(Item(kSwatchId)), HeardBesidesFocus().back().lParam);
        }
        ReleaseIColorSwatch(swatch);
    });
    RunDialog();
}

INSTANTIATE_TEST_SUITE_P(Cases, SwatchChooser,
                         ::testing::Values(SwatchCase{"ClickThenOk", false, "Text Color", "Text Color", IDOK},
                                           SwatchCase{"ClickThenCancel", false, "Text Color", "Text Color", IDCANCEL},
                                           SwatchCase{"SpaceThenOk", true, "Text Color", "Text Color", IDOK},
                                           SwatchCase{"SpaceThenCancel", true, "Text Color", "Text Color", IDCANCEL},
                                           SwatchCase{"ClickThenCancelWithAColourLeftInTheResult", false, "Text Color",
                                                      "Text Color", IDCANCEL, true},
                                           SwatchCase{"WithoutTitleTheWindowText", false, nullptr, "Color", IDOK}),
                         LabelAsName());

TEST_F(ControlDialog, SwatchSetColorKeepsPackedRgbAndNotifiesOnlyWhenAsked)
{
    driver.Then(kControlsCaption, [this](HWND) {
        IColorSwatch* swatch = GetIColorSwatch(Item(kSwatchId), RGB(1, 2, 3), "Text Color");
        ASSERT_NE(nullptr, swatch);
        EXPECT_EQ(RGB(1, 2, 3), swatch->SetColor(0x02FFEEDD, FALSE)) << "answers the old colour";
        EXPECT_EQ(0x00FFEEDDu, swatch->GetColor());
        EXPECT_EQ(0, Count(CC_COLOR_CHANGE, kSwatchId));
        swatch->SetColor(RGB(9, 9, 9), TRUE);
        EXPECT_EQ(1, Count(CC_COLOR_CHANGE, kSwatchId));
        ReleaseIColorSwatch(swatch);
    });
    RunDialog();
}

// ---- interfaces ----------------------------------------------------------------

TEST_F(ControlDialog, InterfacesAreCountedHandlesOnlyForWindowsOfTheirClass)
{
    driver.Then(kControlsCaption, [this](HWND) {
        const int before = CustomControlInterfacesHeld();
        HWND gone = CreateWindowExA(0, "CustEdit", "", WS_CHILD, 0, 0, 10, 10, Dialog(), nullptr, nullptr, nullptr);
        ASSERT_NE(nullptr, gone);
        DestroyWindow(gone);
        const HWND edit = Item(kEditId), spinner = Item(kSpinnerId), swatch = Item(kSwatchId);
        for (HWND w : {HWND(nullptr), gone, Dialog(), Item(kPlainEditId), Item(IDOK), spinner, swatch})
            EXPECT_EQ(nullptr, GetICustEdit(w)) << w;
        for (HWND w : {HWND(nullptr), gone, Dialog(), Item(kPlainEditId), edit, swatch})
            EXPECT_EQ(nullptr, GetISpinner(w)) << w;
        for (HWND w : {HWND(nullptr), gone, Dialog(), Item(kPlainEditId), edit, spinner})
            EXPECT_EQ(nullptr, GetIColorSwatch(w, 0, "x")) << w;
        EXPECT_EQ(before, CustomControlInterfacesHeld());

        ICustEdit* e1 = GetICustEdit(edit);
        ICustEdit* e2 = GetICustEdit(edit);
        ISpinnerControl* s1 = GetISpinner(spinner);
        ISpinnerControl* s2 = GetISpinner(spinner);
        IColorSwatch* c1 = GetIColorSwatch(swatch, RGB(4, 5, 6), "x");
        ASSERT_TRUE(e1 && e2 && s1 && s2 && c1);
        EXPECT_EQ(before + 5, CustomControlInterfacesHeld());
        // Handles on one window share the window's state.
        e1->SetText("shared");
        char text[16];
        e2->GetText(text, sizeof text);
        EXPECT_STREQ("shared", text);
        s1->SetValue(3, FALSE);
        EXPECT_EQ(3, s2->GetValue());
        EXPECT_EQ(spinner, s2->Window());
        EXPECT_EQ(swatch, c1->Window());

        ReleaseICustEdit(e1);
        ReleaseICustEdit(e1);  // a second release of the same handle is ignored
        ReleaseICustEdit(nullptr);
        ReleaseISpinner(nullptr);
        ReleaseIColorSwatch(nullptr);
        EXPECT_EQ(before + 4, CustomControlInterfacesHeld());
        ReleaseICustEdit(e2);
        ReleaseISpinner(s1);
        ReleaseISpinner(s2);
        ReleaseIColorSwatch(c1);
        EXPECT_EQ(before, CustomControlInterfacesHeld());
    });
    RunDialog();
}

TEST_F(ControlDialog, InterfaceThatOutlivesItsWindowDoesNothing)
{
    ICustEdit* edit = nullptr;
    ISpinnerControl* spinner = nullptr;
    IColorSwatch* swatch = nullptr;
    driver.Then(kControlsCaption, [&](HWND) {
        edit = GetICustEdit(Item(kEditId));
        spinner = GetISpinner(Item(kSpinnerId));
        swatch = GetIColorSwatch(Item(kSwatchId), RGB(1, 2, 3), "x");
        spinner->LinkToEdit(Item(kEditId), EDITTYPE_INT);
        spinner->SetValue(12, FALSE);
    });
    RunDialog();
    ASSERT_TRUE(edit && spinner && swatch);
    char text[8];
    std::memset(text, 0xAB, sizeof text);
    edit->GetText(text, sizeof text);
    EXPECT_STREQ("", text);
    edit->SetText(5);
    spinner->SetValue(4, TRUE);
    spinner->SetLimits(0, 1, TRUE);
    EXPECT_EQ(0, spinner->GetValue());
    EXPECT_EQ(0u, swatch->GetColor());
    swatch->SetColor(RGB(7, 7, 7), TRUE);
    const int held = CustomControlInterfacesHeld();
    ReleaseICustEdit(edit);
    ReleaseISpinner(spinner);
    ReleaseIColorSwatch(swatch);
    EXPECT_EQ(held - 3, CustomControlInterfacesHeld());
}

/// Makes the host library's allocations fail from the n-th on (0-based).
class FailingAllocations {
public:
    explicit FailingAllocations(int firstFailure)
        : patch_(HostLibrary(), "msvcrt.dll", "malloc", reinterpret_cast<const void*>(&Malloc))
    {
        calls_ = 0;
        firstFailure_ = firstFailure;
        original_ = patch_.original<void* (*)(size_t)>();
    }
    bool ok() const { return patch_.ok(); }

private:
    static void* Malloc(size_t bytes) { return calls_++ >= firstFailure_ ? nullptr : original_(bytes); }
    ImportPatch patch_;
    static inline int calls_ = 0;
    static inline int firstFailure_ = 0;
    static inline void* (*original_)(size_t) = nullptr;
};

TEST_F(ControlDialog, GetAnswersNullWhenTheHostIsOutOfMemory)
{
    driver.Then(kControlsCaption, [this](HWND) {
        const int before = CustomControlInterfacesHeld();
        {
            FailingAllocations failing(0);
            ASSERT_TRUE(failing.ok());
            EXPECT_EQ(nullptr, GetICustEdit(Item(kEditId)));
            EXPECT_EQ(nullptr, GetISpinner(Item(kSpinnerId)));
            EXPECT_EQ(nullptr, GetIColorSwatch(Item(kSwatchId), 0, "Text Color")) << "no room for the title";
        }
        {
            FailingAllocations failing(1);
            EXPECT_EQ(nullptr, GetIColorSwatch(Item(kSwatchId), 0, "Text Color"))
                << "the title stored, no room for the handle";
        }
        EXPECT_EQ(before, CustomControlInterfacesHeld());
    });
    RunDialog();
}

TEST(CustomControlState, ControlThatCannotHaveItsStateIsNotCreated)
{
    ASSERT_NE(0, InitCustomControls(nullptr));
    FailingAllocations failing(0);
    ASSERT_TRUE(failing.ok());
    for (const char* name : {"CustEdit", "SpinnerControl", "ColorSwatch"}) {
        HWND w = CreateWindowExA(0, name, "", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
        EXPECT_EQ(nullptr, w) << name;
        if (w)
            DestroyWindow(w);
    }
}

TEST(Accelerators, OnAtLoadAndTheLastCallWins)
{
    EXPECT_TRUE(kAcceleratorsEnabledAtLoad);
    DisableAccelerators();
    DisableAccelerators();
    EXPECT_FALSE(AcceleratorsEnabled());
    EnableAccelerators();
    EXPECT_TRUE(AcceleratorsEnabled()) << "not counted";
    DisableAccelerators();
    EXPECT_FALSE(AcceleratorsEnabled());
    EnableAccelerators();
}

TEST(CenterWindowHelper, CentresOverTheParentsWindowRectangleOrTheWorkArea)
{
    HWND parent = CreateWindowExA(0, "STATIC", "parent", WS_POPUP | WS_CAPTION | WS_THICKFRAME, 100, 80, 400, 300,
                                  nullptr, nullptr, nullptr, nullptr);
    HWND window = CreateWindowExA(0, "STATIC", "window", WS_POPUP, 0, 0, 200, 100, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(parent && window);
    EXPECT_TRUE(CenterWindow(window, parent));
    RECT r;
    GetWindowRect(window, &r);
    EXPECT_EQ(100 + (400 - 200) / 2, r.left);
    EXPECT_EQ(80 + (300 - 100) / 2, r.top);
    EXPECT_EQ(200, r.right - r.left) << "the size is kept";

    RECT work;
    SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0);
    EXPECT_TRUE(CenterWindow(window, nullptr));
    GetWindowRect(window, &r);
    EXPECT_EQ(work.left + (work.right - work.left - 200) / 2, r.left);
    EXPECT_EQ(work.top + (work.bottom - work.top - 100) / 2, r.top);
    DestroyWindow(window);
    DestroyWindow(parent);
    EXPECT_FALSE(CenterWindow(window, nullptr)) << "a window that is gone";
}

}  // namespace
