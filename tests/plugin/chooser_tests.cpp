// The two choosers that the control dialog runs, as the host runs them: the
// host's select-by-name dialog with the filter's object-picker callback, and
// the platform's font chooser on the settings' font, each driven from inside
// its modal loop nested in the control dialog's.
#include <gtest/gtest.h>

#include <windows.h>
#include <commdlg.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "filter/overlay_settings.h"
#include "host/imagefilter.h"
#include "hostlib/hostlib.h"
#include "tests/support/dialog_driver.h"
#include "tests/support/dialog_fixture.h"
#include "tests/support/glyph_oracle.h"
#include "tests/support/import_patch.h"
#include "tests/support/param_names.h"
#include "tests/support/settings_blocks.h"

namespace {

// ---------------------------------------------------------------------------
// Object picker.

/// The host interface over a scene that notes every select-by-name call: the
/// callback given, the one the filter held then, and how many blocks the
/// module had freed by then.
class RecordingScene : public Interface {
public:
    // The pointers are kept for comparison only. By the time the test reads them the callbacks may
    // have been freed, so nothing may follow them.
    struct Call {
        SelectByNameCallback* callback;
        ObjectPickCallback* held;
        size_t freedBefore;
    };

    RecordingScene(Scene& scene, ImageFilter* filter) : scene_(scene), filter_(filter) {}
    INode* FindNodeByName(const char* name) override { return scene_.FindNodeByName(name); }
    // Notes the call before passing it on, since the scene's dialog runs a modal loop and returns
    // only once the picker is closed. What is noted is thus the state at the opening of the
    // picker, before any pick.
    int SelectByNameDialog(SelectByNameCallback* callback) override
    {
        calls.push_back(Call{callback, Fields(filter_).pickCallback, freed.size()});
        return scene_.SelectByNameDialog(callback);
    }

    std::vector<Call> calls;
    // Static because RecordFree, a plain function put in place of the module's free, has no object
    // to reach. It outlives each test, so the test that uses it clears it first.
    static std::vector<void*> freed;

private:
    Scene& scene_;
    ImageFilter* filter_;
};
std::vector<void*> RecordingScene::freed;

// The way back to the real free. It must be set once the patch is made and before the module frees
// anything, as RecordFree follows it without a check.
const ImportPatch* gFreePatch = nullptr;

// Has the signature and calling convention of free, as the module calls it in free's place. Null
// is passed on but not noted, because freeing it releases no block.
void __cdecl RecordFree(void* p)
{
    if (p)
        RecordingScene::freed.push_back(p);
    gFreePatch->original<void(__cdecl*)(void*)>()(p);
}

class ObjectPicker : public DialogTest {};

// Ball and Cube are keyed at different points, so the anchor read after the render tells which of
// the two the filter follows. Lamp and Post are there to be left out, one hidden and one frozen.
TEST_F(ObjectPicker, ListsOnlyVisibleNodesForOneChoiceAndAnchorsToThePickedOne)
{
    scene.AddNode("Ball")->AddKey(0, Point3{-3, 0, 2});
    scene.AddNode("Lamp")->hidden = true;
    scene.AddNode("Cube")->AddKey(0, Point3{2, 0, 1});
    scene.AddNode("Post")->frozen = true;
    OverlaySettings s = RichSettings();
    s.nodeName[0] = '\0';
    Load(filter, s);
    // This and the next two are filled inside the picker and checked after ShowControl has
    // returned, so they have to outlive the driver's run.
    std::vector<std::string> listed;
    DWORD listStyle = 0;
    std::string button;

    DialogDriver driver;
    driver.Then(kControlCaption, [](HWND dialog) {
        EXPECT_EQ("Undefined", ItemText(dialog, IDC_VM_OBJECT_NAME));
        PostClick(dialog, IDC_VM_BROWSE);
    });
    driver.Then(kPickerCaption, [&](HWND picker) {
        const HWND list = GetDlgItem(picker, kSelectByNameList);
        listStyle = DWORD(GetWindowLongA(list, GWL_STYLE));
        for (int i = 0; i < int(SendMessageA(list, LB_GETCOUNT, 0, 0)); ++i) {
            // LB_GETTEXT copies the whole entry without knowing the buffer's size, so the buffer
            // has to be longer than any name in the scene; here they have four letters.
            char name[300] = {};
            SendMessageA(list, LB_GETTEXT, WPARAM(i), reinterpret_cast<LPARAM>(name));
            listed.push_back(name);
        }
        button = ItemText(picker, IDOK);
        EXPECT_TRUE(SelectListEntry(list, "Cube"));
        PostClick(picker, IDOK);
    });
    driver.Then(kControlCaption, [](HWND dialog) {
        EXPECT_EQ("Cube", ItemText(dialog, IDC_VM_OBJECT_NAME));
        PostClick(dialog, IDOK);
    });
    EXPECT_EQ(1, ShowControl(driver));
    EXPECT_TRUE(driver.Completed()) << driver.Describe();
    EXPECT_EQ((std::vector<std::string>{"Ball", "Cube"}), listed) << "no hidden or frozen node";
    EXPECT_EQ(0u, listStyle & (LBS_MULTIPLESEL | LBS_EXTENDEDSEL)) << "one choice";
    EXPECT_EQ("Ok", button);
    // Three steps but two windows: the control dialog goes on after the picker closes, so its
    // second step adds no entry.
    ASSERT_EQ(2u, driver.Seen().size()) << driver.Describe();
    EXPECT_EQ(kPickerCaption, driver.Seen()[1].caption);
    EXPECT_EQ(driver.Seen()[0].window, driver.Seen()[1].owner) << "modal over the control dialog";
    EXPECT_STREQ("Cube", AsSettings(Save(filter)).nodeName);

    Frame frame;
    ASSERT_EQ(1, frame.Render(filter));
    const OverlaySettings after = AsSettings(Save(filter));
    // RichSettings puts the position at the two extremes of a 32-bit integer, so 120 and 40 can
    // only come from the node's place in the render.
    EXPECT_EQ(120, after.x);
    EXPECT_EQ(40, after.y);
    // The expected picture is the frame before the render with the settings' lines stamped at the
    // anchor; an empty string means that no pixel differs.
    EXPECT_EQ("", FirstDifferences(StampedLines(frame.before, after, after.x, after.y), frame.storage.Pixels()));
}

// For IDOK the test does not read how; those rows give OkButton only to fill the field.
struct PickerEndCase {
    const char* label;
    const char* nodeName;
    int button;  ///< of the picker: IDOK with nothing chosen, or IDCANCEL
    Close how;   ///< for IDCANCEL: how the picker is left
};

// GoogleTest finds this by argument-dependent lookup and prints the label where it would otherwise
// dump the bytes of the struct.
void PrintTo(const PickerEndCase& c, std::ostream* os) { *os << c.label; }

class ObjectPickerEnds : public DialogTest, public ::testing::WithParamInterface<PickerEndCase> {};

// The control dialog is closed with OK, not Cancel, so its own undoing cannot hide a change that
// the picker made.
TEST_P(ObjectPickerEnds, WithoutAChoiceAndNothingChanges)
{
    scene.AddNode("Ball");
    OverlaySettings s = RichSettings();
    PutText(s.nodeName, sizeof s.nodeName, GetParam().nodeName);
    Load(filter, s);
    // The name line shows the stored name without asking whether the scene has such a node: this
    // test adds only Ball, yet "Lamp post" is expected as it stands. An empty name shows as
    // "Undefined".
    const std::string shown = *GetParam().nodeName ? GetParam().nodeName : "Undefined";
    DialogDriver driver;
    driver.Then(kControlCaption, [](HWND dialog) { PostClick(dialog, IDC_VM_BROWSE); });
    driver.Then(kPickerCaption, [](HWND picker) {
        if (GetParam().button == IDOK)
            PostClick(picker, IDOK);
        else
            CloseDialog(picker, GetParam().how);
    });
    driver.Then(kControlCaption, [&](HWND dialog) {
        EXPECT_EQ(shown, ItemText(dialog, IDC_VM_OBJECT_NAME));
        PostClick(dialog, IDOK);
    });
    EXPECT_EQ(1, ShowControl(driver));
    EXPECT_TRUE(driver.Completed()) << driver.Describe();
    EXPECT_EQ("", SettingsDifferences(s, AsSettings(Save(filter))));
}

const PickerEndCase kPickerEndCases[] = {
    {"confirmed with nothing chosen, no node", "", IDOK, Close::OkButton},
    {"confirmed with nothing chosen, named node", "Lamp post", IDOK, Close::OkButton},
    {"Cancel button", "Lamp post", IDCANCEL, Close::CancelButton},
    {"Esc", "", IDCANCEL, Close::Escape},
    {"close box", "Lamp post", IDCANCEL, Close::CloseBox},
};

INSTANTIATE_TEST_SUITE_P(Ways, ObjectPickerEnds, ::testing::ValuesIn(kPickerEndCases), LabelAsName());

// The length leaves out the terminator. The name field has 260 bytes, so 259 characters are the
// most it can hold.
struct LongNameCase {
    const char* label;
    size_t length;
    bool taken;
};

void PrintTo(const LongNameCase& c, std::ostream* os) { *os << c.label; }

class ObjectPickerLongName : public DialogTest, public ::testing::WithParamInterface<LongNameCase> {};

// A name that does not fit is refused as a whole rather than cut: the earlier name stays, both on
// the dialog's line and in the settings.
TEST_P(ObjectPickerLongName, FitsOrIsRefused)
{
    const std::string name(GetParam().length, 'q');
    scene.AddNode(name.c_str());
    const OverlaySettings s = RichSettings();
    Load(filter, s);
    const Block opening = Save(filter);
    DialogDriver driver;
    PickNode(driver, name.c_str());
    driver.Then(kControlCaption, [&](HWND dialog) {
        EXPECT_EQ(GetParam().taken ? name : "Lamp post", ItemText(dialog, IDC_VM_OBJECT_NAME));
        // Saved with the dialog still open, so this shows what the pick itself wrote, before OK
        // has had a part in it.
        const Block now = Save(filter);
        Block outside = now;
        // nodeName takes bytes 4 to 263, as 4 + 260 = 264 is its end. Putting its opening bytes
        // back leaves in the copy only what was written elsewhere, such as a terminator at byte
        // 264.
        std::copy(opening.begin() + 4, opening.begin() + 264, outside.begin() + 4);
        EXPECT_EQ("", ByteDifferences(opening, outside)) << "nothing beyond nodeName changes";
        PostClick(dialog, IDOK);
    });
    EXPECT_EQ(1, ShowControl(driver));
    EXPECT_TRUE(driver.Completed()) << driver.Describe();
    OverlaySettings expected = s;
    if (GetParam().taken)
        std::strcpy(expected.nodeName, name.c_str());
    EXPECT_EQ("", SettingsDifferences(expected, AsSettings(Save(filter))));
}

// One length at the limit, one just past it, where the name fills the field and leaves no room for
// the terminator, and one far past it.
const LongNameCase kLongNameCases[] = {
    {"259 characters fit", 259, true},
    {"260 characters are refused", 260, false},
    {"1000 characters are refused", 1000, false},
};

INSTANTIATE_TEST_SUITE_P(Names, ObjectPickerLongName, ::testing::ValuesIn(kLongNameCases), LabelAsName());

class ObjectPickerCallbacks : public DialogTest, public ::testing::WithParamInterface<ClosingCase> {};

// Runs Browse three times: Ball is picked, the second picker is cancelled, Cube is picked. A
// cancelled picker was given a callback too, so all three count when their release is checked.
TEST_P(ObjectPickerCallbacks, BrowsePressedThriceHoldsOneAndNoneAfterClosing)
{
    scene.AddNode("Ball");
    scene.AddNode("Cube");
    Load(filter, RichSettings());
    RecordingScene recording(scene, filter);
    // Puts the recorder between the module and the scene. It is a local of this test, hence the
    // scene goes back in its place once the dialog has closed.
    SetHostInterface(&recording);
    RecordingScene::freed.clear();
    ImportPatch freePatch(Plugin(), "msvcrt.dll", "free", reinterpret_cast<const void*>(&RecordFree));
    ASSERT_TRUE(freePatch.ok());
    gFreePatch = &freePatch;

    DialogDriver driver;
    PickNode(driver, "Ball");
    driver.Then(kControlCaption, [](HWND dialog) { PostClick(dialog, IDC_VM_BROWSE); });
    driver.Then(kPickerCaption, [](HWND picker) { PostClick(picker, IDCANCEL); });
    PickNode(driver, "Cube");
    driver.Then(kControlCaption, [](HWND dialog) {
        SetFocus(GetDlgItem(dialog, IDC_VM_LINE_FIRST));
        CloseDialog(dialog, GetParam().how);
    });
    EXPECT_EQ(GetParam().result, ShowControl(driver));
    EXPECT_TRUE(driver.Completed()) << driver.Describe();
    SetHostInterface(&scene);
    // A copy taken here ends the last window of the count at the closing of the dialog. The calls
    // into the module further down may free more blocks, which would go on being added to the
    // shared list.
    const std::vector<void*> freed = RecordingScene::freed;

    ASSERT_EQ(3u, recording.calls.size());
    // Counts only from the first index up to, but not including, the second. The allocator may
    // give one address to several blocks in turn, so a count over the whole list could mix the
    // callback with other blocks.
    auto freedBetween = [&](void* p, size_t from, size_t to) {
        return std::count(freed.begin() + std::ptrdiff_t(from), freed.begin() + std::ptrdiff_t(to), p);
    };
    for (size_t i = 0; i < 3; ++i) {
        const RecordingScene::Call& call = recording.calls[i];
        SCOPED_TRACE("Browse " + std::to_string(i + 1));
        ASSERT_NE(nullptr, call.callback);
        // The callback class has the host's interface as its only base, so both
        // pointers are the object's address.
        EXPECT_EQ(static_cast<void*>(call.held), static_cast<void*>(call.callback)) << "the one given is the one held";
        if (i > 0) {
            EXPECT_NE(recording.calls[i - 1].callback, call.callback) << "a new callback each Browse";
            // The window runs from one picker's opening to the next. With freedBefore at 4 and
            // then 9, entries 4 to 8 are searched, and the earlier callback has to be there
            // exactly once; none would mean that it is still held.
            EXPECT_EQ(1, freedBetween(recording.calls[i - 1].callback, recording.calls[i - 1].freedBefore,
                                      call.freedBefore))
                << "the earlier callback is released once, before the next is given";
        }
    }
    EXPECT_EQ(1, freedBetween(recording.calls[2].callback, recording.calls[2].freedBefore, freed.size()))
        << "the last callback is released when the dialog closes";
    EXPECT_EQ(nullptr, Fields(filter).pickCallback);
    // OK keeps the last pick. The other ways bring back the name from before the first Browse,
    // past both picks.
    EXPECT_STREQ(GetParam().result ? "Cube" : "Lamp post", AsSettings(Save(filter)).nodeName);
}

// The last column is the answer of ShowControl: 1 for OK, 0 for the ways of cancelling.
const ClosingCase kCallbackClosingCases[] = {
    {"OK button", Close::OkButton, 1},
    {"Cancel button", Close::CancelButton, 0},
    {"Esc", Close::Escape, 0},
    {"close box", Close::CloseBox, 0},
};

INSTANTIATE_TEST_SUITE_P(Ways, ObjectPickerCallbacks, ::testing::ValuesIn(kCallbackClosingCases), LabelAsName());

// ---------------------------------------------------------------------------
// Font chooser.

class FontChooser : public DialogTest {};

// Another face is selected before the chooser is cancelled, so there is a change to lose. Closing
// the control dialog with OK matters here as well, since its Cancel would put the font back by
// itself.
TEST_F(FontChooser, StartsFromTheSettingsFontAndCancelLeavesItByteForByte)
{
    const OverlaySettings s = RichSettings();
    Load(filter, s);
    const Block opening = Save(filter);
    FontChooserRecorder fonts;
    ASSERT_TRUE(fonts.ok());
    std::string faceShown;
    HWND controlDialog = nullptr;
    DialogDriver driver;
    driver.Then(kControlCaption, [&](HWND dialog) {
        controlDialog = dialog;
        PostClick(dialog, IDC_VM_CHOOSE_FONT);
    });
    driver.Then(kFontCaption, [&](HWND chooser) {
        faceShown = ItemText(chooser, kFontFace);
        SelectInCombo(chooser, kFontFace, "Courier New");
        PostClick(chooser, IDCANCEL);
    });
    driver.Then(kControlCaption, [](HWND dialog) { PostClick(dialog, IDOK); });
    EXPECT_EQ(1, ShowControl(driver));
    EXPECT_TRUE(driver.Completed()) << driver.Describe();

    ASSERT_EQ(1, fonts.calls);
    const CHOOSEFONTA& r = fonts.record;
    // 60 bytes is the size of CHOOSEFONTA in a 32-bit program.
    EXPECT_EQ(60u, r.lStructSize);
    EXPECT_EQ(controlDialog, r.hwndOwner);
    EXPECT_EQ(nullptr, r.hDC);
    // The chooser is given the font inside the settings, not a copy, so whatever it writes there
    // is at once the filter's font.
    EXPECT_EQ(&Fields(filter).settings.font, r.lpLogFont) << "the settings' own font";
    EXPECT_EQ(0, r.iPointSize);
    // CF_INITTOLOGFONTSTRUCT makes the chooser open on lpLogFont. The flags that bring a hook, a
    // template, a style name or size limits into play are absent, and the fields for these stay
    // zero.
    EXPECT_EQ(DWORD(CF_SCREENFONTS | CF_INITTOLOGFONTSTRUCT | CF_EFFECTS), r.Flags);
    EXPECT_EQ(0u, r.rgbColors);
    EXPECT_EQ(0, r.lCustData);
    EXPECT_EQ(nullptr, reinterpret_cast<void*>(r.lpfnHook));
    EXPECT_EQ(nullptr, r.lpTemplateName);
    EXPECT_EQ(nullptr, r.hInstance);
    EXPECT_EQ(nullptr, r.lpszStyle);
    EXPECT_EQ(0, r.nFontType);
    EXPECT_EQ(0, r.nSizeMin);
    EXPECT_EQ(0, r.nSizeMax);
    EXPECT_EQ("Times New Roman", faceShown) << "the chooser opens on the settings' face";
    EXPECT_EQ(FALSE, fonts.answer);

    const Block after = Save(filter);
    // The font comes right after the five lines, at 284 + 5 * 256 = 1564, and ends 60 bytes on at
    // 1624. Comparing bytes also catches a change behind the face name's terminator.
    EXPECT_EQ("", ByteDifferences(Block(opening.begin() + 1564, opening.begin() + 1624),
                                  Block(after.begin() + 1564, after.begin() + 1624)))
        << "the font's 60 bytes";
    EXPECT_EQ("", SettingsDifferences(s, AsSettings(after)));
}

// No step answers a font chooser window here: the one after the click is in the control dialog
// again, where the call has been counted and the font has to be whole.
TEST_F(FontChooser, FailingChooserGivesTheFontBackByteForByte)
{
    const OverlaySettings s = RichSettings();
    Load(filter, s);
    const Block opening = Save(filter);
    FontChooserRecorder fonts;
    ASSERT_TRUE(fonts.ok());
    fonts.scribble = true;
    DialogDriver driver;
    driver.Then(kControlCaption, [](HWND dialog) { PostClick(dialog, IDC_VM_CHOOSE_FONT); });
    driver.Then(kControlCaption, [&](HWND dialog) {
        EXPECT_EQ(1, fonts.calls);
        // Compared while the dialog is open, so neither OK nor Cancel can have done the restoring.
        const Block now = Save(filter);
        EXPECT_EQ("", ByteDifferences(opening, now)) << "restored as soon as the chooser returns";
        PostClick(dialog, IDOK);
    });
    EXPECT_EQ(1, ShowControl(driver));
    EXPECT_TRUE(driver.Completed()) << driver.Describe();
    EXPECT_EQ("", SettingsDifferences(s, AsSettings(Save(filter))));
}

struct FontEndCase {
    const char* label;
    Close how;
};

void PrintTo(const FontEndCase& c, std::ostream* os) { *os << c.label; }

class FontChooserEnds : public DialogTest, public ::testing::WithParamInterface<FontEndCase> {};

// Changes the style as well as the face, then leaves the chooser in each of the ways to cancel it,
// with no recorder in between.
TEST_P(FontChooserEnds, WithoutAChoiceAndTheFontStays)
{
    const OverlaySettings s = RichSettings();
    Load(filter, s);
    const Block opening = Save(filter);
    DialogDriver driver;
    driver.Then(kControlCaption, [](HWND dialog) { PostClick(dialog, IDC_VM_CHOOSE_FONT); });
    driver.Then(kFontCaption, [](HWND chooser) {
        SelectInCombo(chooser, kFontFace, "Courier New");
        SelectInCombo(chooser, kFontStyle, "Bold Italic");
        SetFocus(GetDlgItem(chooser, kFontFace));
        CloseDialog(chooser, GetParam().how);
    });
    driver.Then(kControlCaption, [&](HWND dialog) {
        EXPECT_EQ("", ByteDifferences(opening, Save(filter)));
        PostClick(dialog, IDOK);
    });
    EXPECT_EQ(1, ShowControl(driver));
    EXPECT_TRUE(driver.Completed()) << driver.Describe();
    EXPECT_EQ("", SettingsDifferences(s, AsSettings(Save(filter))));
}

const FontEndCase kFontEndCases[] = {
    {"Cancel button", Close::CancelButton},
    {"Esc", Close::Escape},
    {"close box", Close::CloseBox},
};

INSTANTIATE_TEST_SUITE_P(Ways, FontChooserEnds, ::testing::ValuesIn(kFontEndCases), LabelAsName());

// Size and font height are separate settings: the chooser writes its own height into the font, and
// the next render replaces it with the size, here 19.
TEST_F(FontChooser, ChosenFaceAndStyleAreDrawnAtTheSettingsSize)
{
    OverlaySettings s = RichSettings();
    // Brings the text onto the frame, in place of the extreme position that RichSettings gives.
    s.x = 3;
    s.y = 2;
    s.size = 19;
    s.font = TestFont("Times New Roman", 10);
    s.color = Color(RGB(255, 255, 0));
    Load(filter, s);
    FontChooserRecorder fonts;
    ASSERT_TRUE(fonts.ok());
    DialogDriver driver;
    ChooseFace(driver, "Courier New", "Bold Italic");
    driver.Then(kControlCaption, [](HWND dialog) { PostClick(dialog, IDOK); });
    EXPECT_EQ(1, ShowControl(driver));
    EXPECT_TRUE(driver.Completed()) << driver.Describe();

    const OverlaySettings chosen = AsSettings(Save(filter));
    EXPECT_STREQ("Courier New", chosen.font.lfFaceName);
    EXPECT_EQ(FW_BOLD, chosen.font.lfWeight);
    EXPECT_EQ(1, chosen.font.lfItalic);
    EXPECT_EQ(0, std::memcmp(&fonts.chosen, &chosen.font, sizeof chosen.font)) << "the chooser's font, as it left it";
    EXPECT_NE(19, chosen.font.lfHeight) << "the chooser's own height is kept until the next frame";
    // Taking over the chosen font leaves every other field to be compared with what was loaded.
    s.font = chosen.font;
    EXPECT_EQ("", SettingsDifferences(s, chosen));

    Frame frame;
    ASSERT_EQ(1, frame.Render(filter));
    const OverlaySettings drawn = AsSettings(Save(filter));
    EXPECT_EQ(19, drawn.font.lfHeight);
    EXPECT_EQ("", FirstDifferences(StampedLines(frame.before, drawn, drawn.x, drawn.y), frame.storage.Pixels()));
}

}  // namespace
