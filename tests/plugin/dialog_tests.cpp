// The plug-in's dialogs as the host runs them: VELMARK.FLT loaded with
// LoadLibrary, filters made through its class descriptor, the control dialog,
// its choosers and the About box run modally over a real parent window and
// driven from inside their modal loops. Templates and the logo are read back
// from the built module's resources.
#include <gtest/gtest.h>

#include <windows.h>
#include <colordlg.h>
#include <commdlg.h>
#include <dlgs.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "filter/maker_texts.h"
#include "filter/overlay_settings.h"
#include "filter/text_overlay_filter.h"
#include "host/classdesc.h"
#include "host/custctrl.h"
#include "host/imagefilter.h"
#include "module/plugin_exports.h"
#include "hostlib/hostlib.h"
#include "tests/support/dialog_driver.h"
#include "tests/support/fault_watch.h"
#include "tests/support/glyph_oracle.h"
#include "tests/support/import_patch.h"
#include "tests/support/param_names.h"
#include "tests/support/plugin_module.h"

namespace {

// ---------------------------------------------------------------------------
// The module, loaded once for the whole program.

HMODULE Plugin()
{
    // The function-local static loads the module on the first call and hands the same handle to
    // later callers. A failed load is cached too, as a null handle, so the tests assert Plugin()
    // or something obtained through it before relying on the module. The handle is not released
    // here.
    static const HMODULE module = LoadLibraryA(PluginModulePath().c_str());
    return module;
}

// Makes a filter the way a host does: it looks up the exported LibClassDesc, takes descriptor 0
// and asks it for an object. The answer is null when the export or the descriptor is absent, so
// callers check it. The caller owns the filter and deletes it.
ImageFilter* NewFilter()
{
    const auto classDesc = Export<LibClassDescFn>(Plugin(), "LibClassDesc");
    if (!classDesc || !classDesc(0))
        return nullptr;
    return static_cast<ImageFilter*>(classDesc(0)->Create(FALSE));
}

/// The public fields of a filter the module made: its class is the one
/// declared in filter/text_overlay_filter.h.
TextOverlayFilter& Fields(ImageFilter* f) { return *static_cast<TextOverlayFilter*>(f); }

// Dialog items, as the templates number them.
constexpr int kFirstLineBox = 901;
// The static text that shows the picked node's name, or "Undefined" when the settings name none.
// Several tests read it to see which node the dialog believes it has.
constexpr int kObjectName = 1001;
constexpr int kBrowse = 1002;
constexpr int kSizeEdit = 1005;
// The spinner is a control of its own beside the size box. It steps the number in kSizeEdit, so
// the spinner tests post to this item and then read the box.
constexpr int kSizeSpinner = 1010;
constexpr int kXEdit = 1011;
constexpr int kYEdit = 1012;
constexpr int kSwatch = 1013;
constexpr int kChooseFont = 1016;

// The platform's choosers.
constexpr int kColorRed = COLOR_RED;
constexpr int kColorGreen = COLOR_GREEN;
constexpr int kColorBlue = COLOR_BLUE;
// The font chooser comes from the platform and its template uses the generic names of dlgs.h: cmb1
// is the combo box of faces and cmb2 the one of styles.
constexpr int kFontFace = cmb1;
constexpr int kFontStyle = cmb2;

// Captions are how a DialogDriver step names the dialog it is meant for, so these must match the
// window titles exactly. This one and the About caption are also compared with the templates, so a
// changed title shows up in both places.
const char kControlCaption[] = "Vellumark Control";
const char kAboutCaption[] = "About Vellumark";
const char kPickerCaption[] = "Select Object";
const char kColorCaption[] = "Text Color";
const char kFontCaption[] = "Font";

// ---------------------------------------------------------------------------
// Settings blocks.

using Block = std::vector<unsigned char>;

/// The filter's block as SaveConfigure writes it, into a sentinel-filled buffer.
Block Save(ImageFilter* f)
{
    // Sixteen guard bytes follow the block. SaveConfigure gets only a bare pointer and no size, so
    // a write that runs on would land in the guard and be reported with its offset instead of
    // damaging the heap.
    Block b(kSettingsBlockSize + 16, 0xAB);
    EXPECT_EQ(1, f->SaveConfigure(b.data()));
    for (size_t i = kSettingsBlockSize; i < b.size(); ++i)
        EXPECT_EQ(0xAB, b[i]) << "SaveConfigure wrote past the block at " << i;
    // The guard is cut off again, so the result has the length of the block and compares directly
    // with what AsBlock gives.
    b.resize(kSettingsBlockSize);
    return b;
}

// Copies the structure as raw bytes. Comparing it with a block from Save therefore rests on the
// structure having the same layout and size as the saved block; ByteDifferences reports unequal
// sizes rather than passing over them.
Block AsBlock(const OverlaySettings& s)
{
    Block b(sizeof s);
    std::memcpy(b.data(), &s, sizeof s);
    return b;
}

OverlaySettings AsSettings(const Block& b)
{
    // The block must hold at least sizeof s bytes, since the copy does not look at b.size(). The
    // blocks passed in come from Save, which cuts them to kSettingsBlockSize.
    OverlaySettings s;
    std::memcpy(&s, b.data(), sizeof s);
    return s;
}

void Load(ImageFilter* f, const OverlaySettings& s)
{
    // LoadConfigure works on a temporary copy, so the caller's settings stay usable as the
    // expected value afterwards. The assertion below leaves only this function when it fails: the
    // test is marked as failed but its body goes on.
    Block b = AsBlock(s);
    ASSERT_EQ(1, f->LoadConfigure(b.data()));
}

/// The field a block offset falls in, for failure messages.
std::string FieldAt(size_t offset)
{
    struct Field {
        size_t start, size;
        const char* name;
    };
    // The ranges join without gaps: each start is the previous start plus its size, for example
    // 284 + 1280 = 1564 and 1564 + 28 = 1592. The last one ends at 1628. A change in the layout of
    // OverlaySettings has to be carried over here and to the offsets written out in the tests
    // below.
    static const Field fields[] = {
        {0, 4, "magic"},          {4, 260, "nodeName"},       {264, 4, "x"},
        {268, 4, "y"},            {272, 4, "color.r"},        {276, 4, "color.g"},
        {280, 4, "color.b"},      {284, 1280, "lines"},       {1564, 28, "font (before the face)"},
        {1592, 32, "lfFaceName"}, {1624, 4, "size"},
    };
    for (const Field& f : fields)
        if (offset >= f.start && offset < f.start + f.size) {
            std::string name = f.name;
            // The five lines share one entry, so the index is worked out from the offset. Offset
            // 600 gives (600 - 284) / 256 = 1, hence "lines[1]"; the number added after it counts
            // from the start of all the lines, here +316.
            if (f.start == 284)
                name += "[" + std::to_string((offset - 284) / 256) + "]";
            return name + " +" + std::to_string(offset - f.start);
        }
    return "past the block";
}

/// The first bytes that differ, named by field; empty when the blocks are equal.
std::string ByteDifferences(const Block& expected, const Block& actual)
{
    // Stops after six differing bytes, which keeps a message readable when a whole field is wrong.
    // The loop ends with the shorter block, and a difference in length is added as a remark of its
    // own.
    std::string s;
    int shown = 0;
    for (size_t i = 0; i < expected.size() && i < actual.size() && shown < 6; ++i)
        if (expected[i] != actual[i]) {
            s += FieldAt(i) + ": " + std::to_string(expected[i]) + " expected, " +
                 std::to_string(actual[i]) + " seen; ";
            ++shown;
        }
    if (expected.size() != actual.size())
        s += "sizes differ";
    return s;
}

/// Text fields compared as text (bytes after a terminator carry no meaning),
/// every other byte exactly; empty when equal.
std::string SettingsDifferences(const OverlaySettings& expected, const OverlaySettings& actual)
{
    // Works on copies because the cleaning below overwrites bytes. The callers' structures often
    // serve again as expected values.
    OverlaySettings a = expected, b = actual;
    std::string s;
    // Zeroes what follows the terminator, so leftovers behind equal texts compare equal. For a
    // field with no terminator strnlen returns the full width, nothing is zeroed and all of its
    // bytes take part in the comparison.
    auto clean = [](OverlaySettings& settings) {
        ForEachTextField(settings, [](char* field, size_t width) {
            const size_t n = strnlen(field, width);
            std::memset(field + n, 0, width - n);
        });
    };
    // The matching field in b is found by its distance from the start of a, which lets one walk
    // over the text fields serve both structures. It must run before the cleaning only in the
    // sense that it reads text; the cleaning leaves the text itself alone.
    ForEachTextField(a, [&](char* field, size_t width) {
        const char* other = reinterpret_cast<char*>(&b) + (field - reinterpret_cast<char*>(&a));
        // Both fields need a terminator before strcmp and the message may read them as strings. An
        // unterminated field is left to the byte comparison at the end, which needs none.
        if (strnlen(field, width) < width && strnlen(other, width) < width && std::strcmp(field, other) != 0)
            s += FieldAt(size_t(field - reinterpret_cast<char*>(&a))) + ": \"" + field + "\" expected, \"" +
                 other + "\" seen; ";
    });
    clean(a);
    clean(b);
    // Unequal texts appear twice in the message: once as readable strings and once as the first
    // differing bytes. The result is empty only if both parts are empty.
    return s + ByteDifferences(AsBlock(a), AsBlock(b));
}

/// Fills a text field: the text, its terminator, then a pattern that a copy
/// of the whole field keeps and a copy of the text does not reach.
void PutText(char* field, size_t width, const char* text)
{
    // The pattern goes in first and the text over it; the other way round the text would be lost.
    // The width must be at least the text's length plus one, which is not checked here. A
    // 259-character name in the 260-byte nodeName leaves no room for pattern bytes.
    std::memset(field, 0x5A, width);
    std::memcpy(field, text, std::strlen(text) + 1);
}

/// A block in which every field differs from the defaults, with patterned
/// bytes after every terminator; its colour is exact in packed RGB.
OverlaySettings RichSettings()
{
    // Starting from the defaults keeps the fields that are not set below, such as the magic at the
    // head of the block, at values the filter accepts.
    OverlaySettings s = DefaultOverlaySettings();
    PutText(s.nodeName, sizeof s.nodeName, "Lamp post");
    // The two ends of the 32-bit range make the longest texts the position boxes can show,
    // "-2147483648" and "2147483647". A conversion that loses the sign or a digit would be
    // noticed.
    s.x = INT_MIN;
    s.y = INT_MAX;
    // Each component is a whole number of 255ths, so the trip through the swatch's packed RGB
    // gives the same floats back. Tests that press OK can then compare the colour exactly.
    s.color = Color(RGB(64, 128, 255));
    // The mix covers an empty line between filled ones, a comma with trailing blanks and a single
    // character, so trimming or skipping lines would show as a difference.
    const char* lines[] = {"First line", "", "third, with spaces  ", "4", "the fifth line of five"};
    for (int i = 0; i < 5; ++i)
        PutText(s.lines[i], sizeof s.lines[i], lines[i]);
    s.font = TestFont("Times New Roman", 10, FW_BOLD, 1);
    s.font.lfUnderline = 1;
    // The face is written again after TestFont has filled the whole structure, so that this field
    // too has pattern bytes after its terminator. In the opposite order the assignment of s.font
    // would wipe them out.
    PutText(s.font.lfFaceName, sizeof s.font.lfFaceName, "Times New Roman");
    s.size = 24;
    return s;
}

// ---------------------------------------------------------------------------
// Dialog template resources.

/// A name or a resource ordinal, as dialog templates store them.
struct NameOrOrdinal {
    // With both values at their defaults, no ordinal and an empty name, the field means "none".
    // That is what a single zero word in a template reads as.
    bool ordinal = false;
    WORD number = 0;
    std::string name;  ///< narrow copy; only 7-bit text is expected
};

// One control as read from a template. The numeric members are filled in the order they are
// stored, and positions and sizes are in dialog units rather than pixels.
struct TemplateItem {
    DWORD style, exStyle;
    short x, y, cx, cy;
    WORD id;
    NameOrOrdinal windowClass;
    NameOrOrdinal text;
    WORD extraBytes;
};

// A template read into plain values. One that was not found stays as constructed, with complete
// false and no items, so ExpectTemplate reports it through its checks instead of needing a
// separate error path.
struct DialogTemplate {
    bool extended = false;
    DWORD style = 0, exStyle = 0;
    short x = 0, y = 0, cx = 0, cy = 0;
    NameOrOrdinal menu, windowClass;
    std::string caption;
    WORD pointSize = 0;
    std::string face;
    std::vector<TemplateItem> items;
    bool complete = false;  ///< every item read inside the resource
};

// A cursor over the resource bytes that checks bounds on each read. A failure is remembered: from
// then on Ok() is false, even if a later, smaller read would fit, so a caller can read a run of
// fields and ask once at the end.
class TemplateReader {
public:
    TemplateReader(const BYTE* data, size_t size) : data_(data), size_(size) {}

    bool Ok() const { return ok_; }
    // Rounds the position up to a multiple of four, counted from the start of the resource: 30
    // becomes 32, and 32 stays 32.
    void Align() { pos_ = (pos_ + 3) & ~size_t(3); }
    template <class T>
    T Read()
    {
        T v{};
        // A read past the end returns a zero value and leaves the position where it was. The zero
        // also ends the string loop, so a truncated resource cannot make it run on.
        if (pos_ + sizeof v > size_) {
            ok_ = false;
            return v;
        }
        // Copied byte by byte because the fields of a template are packed: after a string a value
        // may lie at an address that does not suit its type.
        std::memcpy(&v, data_ + pos_, sizeof v);
        pos_ += sizeof v;
        return v;
    }
    std::string ReadString()
    {
        std::string s;
        // Reads 16-bit characters up to the terminating zero, which is consumed but not stored.
        // The loop also stops on a failed read. A character outside 7-bit text becomes a question
        // mark, so it differs from the expected text instead of being cut to some other letter.
        for (WORD c = Read<WORD>(); ok_ && c != 0; c = Read<WORD>())
            s += c < 128 ? char(c) : '?';
        return s;
    }
    NameOrOrdinal ReadNameOrOrdinal()
    {
        NameOrOrdinal n;
        // The first word decides the form: 0xFFFF announces an ordinal in the next word, zero
        // means the field is empty, and anything else is already the first character of a string.
        const WORD first = Read<WORD>();
        if (first == 0xFFFF) {
            n.ordinal = true;
            n.number = Read<WORD>();
        } else if (first != 0) {
            // The first character has been consumed by the test above, so it is put in front by
            // hand. For "OK" the first word gives "O" and ReadString supplies "K".
            n.name += first < 128 ? char(first) : '?';
            n.name += ReadString();
        }
        return n;
    }

private:
    const BYTE* data_;
    size_t size_;
    size_t pos_ = 0;
    bool ok_ = true;
};

// Reads a classic dialog template field by field in stored order. The order of the reads is the
// format itself: moving one line shifts everything after it. A resource that is not there gives
// the default template.
DialogTemplate ReadTemplate(HMODULE module, int id)
{
    DialogTemplate t;
    HRSRC found = FindResourceA(module, MAKEINTRESOURCEA(id), MAKEINTRESOURCEA(5) /* RT_DIALOG */);
    HGLOBAL loaded = found ? LoadResource(module, found) : nullptr;
    const auto* data = static_cast<const BYTE*>(loaded ? LockResource(loaded) : nullptr);
    if (!data)
        return t;
    TemplateReader r(data, SizeofResource(module, found));
    t.style = r.Read<DWORD>();
    // An extended template starts with version 1 and signature 0xFFFF where the classic one has
    // its style, so the first double word reads 0xFFFF0001. Its fields lie differently, so reading
    // stops here with complete still false, and ExpectTemplate fails on the flag.
    if (LOWORD(t.style) == 1 && HIWORD(t.style) == 0xFFFF) {
        t.extended = true;
        return t;
    }
    t.exStyle = r.Read<DWORD>();
    const WORD count = r.Read<WORD>();
    t.x = r.Read<short>();
    t.y = r.Read<short>();
    t.cx = r.Read<short>();
    t.cy = r.Read<short>();
    t.menu = r.ReadNameOrOrdinal();
    t.windowClass = r.ReadNameOrOrdinal();
    t.caption = r.ReadString();
    // The font's size and face are stored only when the style has DS_SETFONT. Reading them without
    // the flag would swallow the beginning of the first item.
    if (t.style & DS_SETFONT) {
        t.pointSize = r.Read<WORD>();
        t.face = r.ReadString();
    }
    for (WORD i = 0; i < count && r.Ok(); ++i) {
        // Each item begins on a double-word boundary, while the strings before it end at any even
        // offset. Without the step the style of the next item would be put together from padding
        // and the wrong bytes.
        r.Align();
        TemplateItem item{};
        item.style = r.Read<DWORD>();
        item.exStyle = r.Read<DWORD>();
        item.x = r.Read<short>();
        item.y = r.Read<short>();
        item.cx = r.Read<short>();
        item.cy = r.Read<short>();
        item.id = r.Read<WORD>();
        item.windowClass = r.ReadNameOrOrdinal();
        item.text = r.ReadNameOrOrdinal();
        item.extraBytes = r.Read<WORD>();
        for (WORD b = 0; b < item.extraBytes; ++b)
            r.Read<BYTE>();
        // An item that ran past the end is dropped rather than kept with zeros in it. The item
        // count then falls short of the count in the header.
        if (r.Ok())
            t.items.push_back(item);
    }
    t.complete = r.Ok() && t.items.size() == count;
    return t;
}

/// The class an item's window gets: the predefined atoms by their names.
std::string ClassName(const NameOrOrdinal& c)
{
    // Templates store the standard controls as predefined atoms and custom ones, such as
    // "CustEdit", by name. Turning the atoms into names lets one list of expected items use text
    // for both kinds.
    if (!c.ordinal)
        return c.name;
    switch (c.number) {
    case 0x80: return "Button";
    case 0x81: return "Edit";
    case 0x82: return "Static";
    case 0x83: return "ListBox";
    case 0x84: return "ScrollBar";
    case 0x85: return "ComboBox";
    default: return "atom " + std::to_string(c.number);
    }
}

// The expectation for one control. A label is carried along because many items share kNoId, so the
// id alone would not tell which one failed.
struct ExpectedItem {
    const char* label;
    WORD id;
    const char* windowClass;  ///< compared without case, as the platform does
    const char* text;         ///< null: the text is the resource number `picture`
    WORD picture;
    short x, y, cx, cy;
    DWORD style;              ///< besides WS_CHILD | WS_VISIBLE
};

struct ExpectedDialog {
    const char* caption;
    short x, y, cx, cy;
    DWORD style;
};

// Compares the header first, then the items by position, so a changed order in the template counts
// as a difference even if the same controls are present. The fatal assertions end this function
// only, not the calling test.
void ExpectTemplate(const DialogTemplate& t, const ExpectedDialog& d, const std::vector<ExpectedItem>& items)
{
    ASSERT_FALSE(t.extended) << "a plain DLGTEMPLATE";
    EXPECT_TRUE(t.complete) << "every item lies inside the resource";
    EXPECT_EQ(d.caption, t.caption);
    // DS_SETFONT is added here so the callers need not list it with the styles. The exclusive or
    // in the message leaves just the bits that differ.
    EXPECT_EQ(d.style | DS_SETFONT, t.style) << std::hex << (t.style ^ (d.style | DS_SETFONT));
    EXPECT_EQ(0u, t.exStyle);
    EXPECT_EQ(d.x, t.x);
    EXPECT_EQ(d.y, t.y);
    EXPECT_EQ(d.cx, t.cx);
    EXPECT_EQ(d.cy, t.cy);
    EXPECT_TRUE(!t.menu.ordinal && t.menu.name.empty()) << "no menu";
    EXPECT_TRUE(!t.windowClass.ordinal && t.windowClass.name.empty()) << "no class of its own";
    EXPECT_EQ(8, t.pointSize);
    EXPECT_EQ("MS Sans Serif", t.face);
    // Fatal, because the loop below uses one index for both lists and would read past the shorter
    // one.
    ASSERT_EQ(items.size(), t.items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        const ExpectedItem& e = items[i];
        const TemplateItem& a = t.items[i];
        SCOPED_TRACE(std::to_string(i + 1) + ": " + e.label);
        EXPECT_EQ(e.id, a.id);
        EXPECT_EQ(0, _stricmp(e.windowClass, ClassName(a.windowClass).c_str()))
            << e.windowClass << " expected, " << ClassName(a.windowClass) << " seen";
        if (e.text) {
            EXPECT_FALSE(a.text.ordinal) << "ordinal " << a.text.number;
            EXPECT_EQ(e.text, a.text.name);
        } else {
            EXPECT_TRUE(a.text.ordinal);
            EXPECT_EQ(e.picture, a.text.number);
        }
        EXPECT_EQ(e.x, a.x);
        EXPECT_EQ(e.y, a.y);
        EXPECT_EQ(e.cx, a.cx);
        EXPECT_EQ(e.cy, a.cy);
        // The two styles that the expected items have in common are added here, so the tables list
        // only what sets an item apart. The comparison is exact: an extra bit fails just as a
        // missing one does.
        EXPECT_EQ(WS_CHILD | WS_VISIBLE | e.style, a.style)
            << std::hex << "styles differ by 0x" << ((WS_CHILD | WS_VISIBLE | e.style) ^ a.style);
        EXPECT_EQ(0u, a.exStyle);
        EXPECT_EQ(0, a.extraBytes);
    }
}

// The id of items the code does not look up, -1 stored in a 16-bit field. GetDlgItem is of no use
// for them, which is why the logo is found by its style further down.
constexpr WORD kNoId = 0xFFFF;
constexpr DWORD kLabel = WS_GROUP;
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
        {"object name", 1001, "Static", "Undefined", 0, 11, 47, 120, 8, SS_LEFT | kLabel},
        {"browse", 1002, "Button", "Browse...", 0, 140, 45, 40, 12, kButton},
        {"size box", 1005, "CustEdit", "", 0, 30, 73, 30, 10, WS_TABSTOP},
        {"size spinner", 1010, "SpinnerControl", "", 0, 60, 73, 7, 10, 0},
        {"position label", kNoId, "Static", "Position :", 0, 80, 74, 30, 8, SS_RIGHT | kLabel},
        {"x box", 1011, "CustEdit", "", 0, 111, 73, 28, 10, WS_TABSTOP},
        {"comma", kNoId, "Static", ",", 0, 142, 74, 8, 8, SS_LEFT | kLabel},
        {"y box", 1012, "CustEdit", "", 0, 150, 73, 28, 10, WS_TABSTOP},
        {"colour label", kNoId, "Static", "Color:", 0, 3, 93, 25, 8, SS_RIGHT | kLabel},
        {"swatch", 1013, "ColorSwatch", "Color", 0, 30, 90, 37, 14, WS_TABSTOP},
        {"OK", IDOK, "Button", "OK", 0, 34, 184, 50, 14, BS_DEFPUSHBUTTON | WS_TABSTOP},
        {"Cancel", IDCANCEL, "Button", "Cancel", 0, 104, 184, 50, 14, kButton},
        {"line 1", 901, "Edit", "", 0, 10, 111, 170, 12, kLineBox},
        {"choose font", 1016, "Button", "Choose Font...", 0, 80, 89, 98, 15, kButton},
        {"line 2", 902, "Edit", "", 0, 10, 124, 170, 12, kLineBox},
        {"line 3", 903, "Edit", "", 0, 10, 137, 170, 12, kLineBox},
        {"line 4", 904, "Edit", "", 0, 10, 150, 170, 12, kLineBox},
        {"line 5", 905, "Edit", "", 0, 10, 163, 170, 12, kLineBox},
    };
    // Unlike the About box below, this template has no WS_VISIBLE in its style. The extra flag is
    // part of the exact comparison, so adding it to the resource would fail here.
    ExpectTemplate(ReadTemplate(Plugin(), 102),
                   {kControlCaption, 0, 0, 189, 205, WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME},
                   items);
}

TEST(Resources, AboutTemplateItemByItemWithTheMakersTexts)
{
    ImageFilter* f = NewFilter();
    ASSERT_NE(nullptr, f);
    // Both texts are copied before the filter goes away. The expected items below point into these
    // strings, so the strings have to live until ExpectTemplate returns.
    const std::string author = f->AuthorText();
    const std::string copyright = f->CopyrightText();
    delete f;
    const auto description = Export<LibDescriptionFn>(Plugin(), "LibDescription");
    ASSERT_NE(nullptr, description);
    EXPECT_EQ("Vellumark, " + copyright, description()) << "one copyright notice everywhere";

    // The logo is the one item without a text: its title field holds the ordinal 201, the bitmap
    // resource examined in the next test.
    const std::vector<ExpectedItem> items = {
        {"frame", kNoId, "Button", "", 0, 14, 2, 160, 95, BS_GROUPBOX},
        {"name", kNoId, "Static", "Vellumark", 0, 16, 36, 156, 8, SS_CENTER | kLabel},
        {"version", kNoId, "Static", "Version 1.0", 0, 16, 47, 156, 8, SS_CENTER | kLabel},
        {"author", kNoId, "Static", author.c_str(), 0, 16, 58, 156, 8, SS_CENTER | kLabel},
        {"copyright", kNoId, "Static", copyright.c_str(), 0, 16, 69, 156, 8, SS_CENTER | kLabel},
        {"OK", IDOK, "Button", "OK", 0, 70, 101, 50, 14, BS_DEFPUSHBUTTON | WS_TABSTOP},
        {"logo", kNoId, "Static", nullptr, 201, 51, 12, 90, 15, SS_BITMAP},
        {"web address", kNoId, "Static", VM_WEB_ADDRESS, 0, 16, 80, 156, 8, SS_CENTER | kLabel},
    };
    ExpectTemplate(ReadTemplate(Plugin(), 101),
                   {kAboutCaption, 0, 0, 189, 120,
                    WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME},
                   items);
}

TEST(Resources, LogoIs130By32With256ColoursUncompressed)
{
    HRSRC found = FindResourceA(Plugin(), MAKEINTRESOURCEA(201), MAKEINTRESOURCEA(2) /* RT_BITMAP */);
    // Fatal, because the size and the data are both asked of this handle.
    ASSERT_NE(nullptr, found);
    const DWORD size = SizeofResource(Plugin(), found);
    const auto* data = static_cast<const BYTE*>(LockResource(LoadResource(Plugin(), found)));
    ASSERT_NE(nullptr, data);
    ASSERT_GE(size, sizeof(BITMAPINFOHEADER));
    BITMAPINFOHEADER h;
    // Copied into a local header instead of being read in place, which frees the checks from the
    // alignment of the resource data. The size check above ensures that the header is there to
    // copy.
    std::memcpy(&h, data, sizeof h);
    EXPECT_EQ(sizeof h, h.biSize) << "a plain BITMAPINFOHEADER";
    EXPECT_EQ(130, h.biWidth);
    EXPECT_EQ(32, h.biHeight) << "bottom-up, 32 rows";
    EXPECT_EQ(1, h.biPlanes);
    EXPECT_EQ(8, h.biBitCount);
    EXPECT_EQ(DWORD(BI_RGB), h.biCompression);
    // For an 8-bit bitmap a zero here means the full palette of 256 colours, so both spellings
    // describe the same image.
    EXPECT_TRUE(h.biClrUsed == 0 || h.biClrUsed == 256) << h.biClrUsed;
    // Bitmap rows are padded to four bytes: (130 + 3) with the low two bits cleared is 132. The
    // whole resource is then 40 + 256 * 4 + 132 * 32 = 5288 bytes, and the next line would notice
    // a shortened palette or trailing bytes.
    const DWORD stride = (130 + 3) & ~3u;
    EXPECT_EQ(sizeof h + 256 * sizeof(RGBQUAD) + stride * 32, size) << "header, 256 colours, pixels";

    // The platform reads it as such.
    auto bitmap = static_cast<HBITMAP>(
        LoadImageA(Plugin(), MAKEINTRESOURCEA(201), IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
    ASSERT_NE(nullptr, bitmap);
    DIBSECTION dib{};
    // GetObject fills a complete DIBSECTION only for a bitmap that is a DIB section, which
    // LR_CREATEDIBSECTION asks for. The flag also keeps the bitmap at its own 8 bits per pixel
    // instead of converting it to the display's format.
    ASSERT_EQ(int(sizeof dib), GetObjectA(bitmap, sizeof dib, &dib));
    EXPECT_EQ(130, dib.dsBm.bmWidth);
    EXPECT_EQ(32, dib.dsBm.bmHeight);
    EXPECT_EQ(8, dib.dsBmih.biBitCount);
    DeleteObject(bitmap);
}

// ---------------------------------------------------------------------------
// Fixtures for the dialogs.

/// A visible host window to own the dialogs, a scene as the host's interface
/// and a filter of the module, for one test. After every test: each
/// custom-control interface has been given back, the host's shortcuts are on,
/// and no fault was raised (under Wine a fault inside a dialog procedure has
/// been seen to leave the program running, so it would otherwise go unseen).
class DialogTest : public ::testing::Test {
protected:
    // The order matters: the module must be loaded before a filter can be made, and the host's
    // interface and the count of held interfaces are in place before the filter exists, so
    // whatever the filter does is measured against them.
    void SetUp() override
    {
        ASSERT_NE(nullptr, Plugin()) << PluginModulePath();
        WNDCLASSA wc{};
        wc.lpfnWndProc = DefWindowProcA;
        wc.hInstance = GetModuleHandleA(nullptr);
        wc.lpszClassName = "VmTestHostWindow";
        // The result is not checked on purpose of reuse: from the second test on the class is
        // already registered and the call fails, yet the window below is still created from the
        // first registration.
        RegisterClassA(&wc);
        parent = CreateWindowExA(0, wc.lpszClassName, "host", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 150, 100, 700,
                                 500, nullptr, nullptr, wc.hInstance, nullptr);
        ASSERT_NE(nullptr, parent);
        SetHostInterface(&scene);
        // Tests compare with this count instead of zero, so interfaces held before the test began
        // do not disturb the result.
        heldBefore = CustomControlInterfacesHeld();
        filter = NewFilter();
        ASSERT_NE(nullptr, filter);
    }
    // googletest calls this even after a fatal failure in SetUp, so the filter and the window may
    // still be null here. Deleting a null filter is harmless and the window is tested first.
    void TearDown() override
    {
        // Checked while the filter still exists: the interfaces have to be given back by the
        // closing of the dialog, not by the filter's destructor.
        EXPECT_EQ(heldBefore, CustomControlInterfacesHeld()) << "every custom-control interface given back";
        EXPECT_TRUE(AcceleratorsEnabled()) << "the host's shortcuts are on once the dialogs are closed";
        EXPECT_TRUE(faults.ok());
        EXPECT_EQ(0, faults.Faults()) << "faults raised during the test";
        // The filter goes before the host interface is taken away, so its destructor still runs in
        // the surroundings it was made in.
        delete filter;
        SetHostInterface(nullptr);
        if (parent)
            DestroyWindow(parent);
    }

    // Runs the control dialog of the given filter, or of the fixture's own when none is given,
    // inside the driver. The call returns once the dialog has closed: the tests expect 1 for OK, 0
    // for a cancelled or refused opening and -1 when the dialog could not be created.
    INT_PTR ShowControl(DialogDriver& driver, ImageFilter* f = nullptr)
    {
        ImageFilter* target = f ? f : filter;
        return driver.Run([&] { return INT_PTR(target->ShowControl(parent)); });
    }

    HWND parent = nullptr;
    Scene scene;
    int heldBefore = 0;
    ImageFilter* filter = nullptr;
    // A member rather than something SetUp starts, so the watch is already there when SetUp begins
    // and covers the making of the filter as well.
    FaultWatch faults;
};

// ---------------------------------------------------------------------------
// About box.

enum class Close { OkButton, CancelButton, Enter, Escape, CloseBox };

/// Ends `dialog` the way the user would: Enter and Esc go to the focused control.
void CloseDialog(HWND dialog, Close how)
{
    // The actions are posted, not sent, so the step that calls this returns to the modal loop
    // before the dialog begins to close. For Enter and Esc the focus must already be inside the
    // dialog, because GetFocus decides where the key goes.
    switch (how) {
    case Close::OkButton: PostClick(dialog, IDOK); break;
    case Close::CancelButton: PostClick(dialog, IDCANCEL); break;
    case Close::Enter: PostKey(GetFocus(), VK_RETURN); break;
    case Close::Escape: PostKey(GetFocus(), VK_ESCAPE); break;
    case Close::CloseBox: PostClose(dialog); break;
    }
}

struct AboutCase {
    const char* label;
    Close how;
    INT_PTR result;
};

// googletest finds this function by the type of its argument and uses it in messages, where it
// would otherwise print the raw bytes of the structure. The other case types have one for the same
// reason.
void PrintTo(const AboutCase& c, std::ostream* os) { *os << c.label; }

class AboutBoxCloses : public DialogTest, public ::testing::WithParamInterface<AboutCase> {};

TEST_P(AboutBoxCloses, WithItsAnswerAndTheSettingsUntouched)
{
    // Rich settings rather than the defaults, so that a dialog which reset or rewrote any field
    // would be caught by the comparison of bytes at the end.
    Load(filter, RichSettings());
    const Block before = Save(filter);
    DialogDriver driver;
    driver.Then(kAboutCaption, [](HWND dialog) {
        EXPECT_EQ(GetDlgItem(dialog, IDOK), GetFocus()) << "the focus starts on OK";
    });
    driver.Then(kAboutCaption, [&](HWND dialog) { CloseDialog(dialog, GetParam().how); });
    const INT_PTR result = driver.Run([&] { return INT_PTR(filter->ShowAboutBox(parent)); });
    EXPECT_TRUE(driver.Completed()) << driver.Describe();
    EXPECT_EQ(GetParam().result, result);
    // Exactly one dialog must have been seen; this also guards the index in the next line.
    ASSERT_EQ(1u, driver.Seen().size()) << driver.Describe();
    EXPECT_EQ(parent, driver.Seen()[0].owner);
    EXPECT_EQ("", ByteDifferences(before, Save(filter)));
}

// The box has no Cancel button, but Esc and the close box still end it as cancelled and give 0.
// Only OK and Enter, which presses the default button, give 1.
const AboutCase kAboutCases[] = {
    {"OK button", Close::OkButton, 1},
    {"Enter", Close::Enter, 1},
    {"Esc", Close::Escape, 0},
    {"close box", Close::CloseBox, 0},
};

INSTANTIATE_TEST_SUITE_P(Ways, AboutBoxCloses, ::testing::ValuesIn(kAboutCases), LabelAsName());

TEST_F(DialogTest, AboutBoxOpensCentredOverItsParentWithTheArrowAndTheLogo)
{
    // The cross is set first so that the arrow recorded later must have been set while the box was
    // opening. Otherwise an arrow left over from before would pass.
    SetCursor(LoadCursorA(nullptr, IDC_CROSS));
    SIZE logo{};
    DialogDriver driver;
    driver.Then(kAboutCaption, [&](HWND dialog) {
        // The logo has no id of its own, so the children are walked until the type bits of a style
        // say SS_BITMAP. The size stays 0 by 0 if none is found, and the last two checks then
        // fail.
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
    // Centres are compared, not corners, since the two windows differ in size. The tolerance of
    // one pixel allows for the rounding when an odd difference is halved. The same pair of checks
    // is used for the control dialog.
    EXPECT_NEAR((host.left + host.right) / 2.0, (seen.rect.left + seen.rect.right) / 2.0, 1.0);
    EXPECT_NEAR((host.top + host.bottom) / 2.0, (seen.rect.top + seen.rect.bottom) / 2.0, 1.0);
    // The template gives the item 90 by 15 dialog units, but a bitmap control takes the size of
    // its picture, so the client area must measure the logo's 130 by 32 pixels.
    EXPECT_EQ(130, logo.cx);
    EXPECT_EQ(32, logo.cy);
}

// ---------------------------------------------------------------------------
// Control dialog: steps that tests share.

std::string LineText(const OverlaySettings& s, int i) { return std::string(s.lines[i], strnlen(s.lines[i], 256)); }

/// Opens the colour chooser of the swatch, as a click on it does.
void PostSwatchClick(HWND dialog)
{
    // Press and release are posted because the chooser is modal: a sent click could keep this step
    // from returning until the chooser had closed, and the step that is to close it would not get
    // its turn. The point (4, 4) lies just inside the swatch.
    const HWND swatch = GetDlgItem(dialog, kSwatch);
    PostMessageA(swatch, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(4, 4));
    PostMessageA(swatch, WM_LBUTTONUP, 0, MAKELPARAM(4, 4));
}

/// The swatch opens the colour chooser, which gets `rgb` and OK.
void ChooseColour(DialogDriver& d, COLORREF rgb)
{
    // Queues two steps, one for the control dialog and one for the chooser, and runs nothing
    // itself. The colour is captured by value because the steps run after this function has
    // returned.
    d.Then(kControlCaption, [](HWND dialog) { PostSwatchClick(dialog); });
    d.Then(kColorCaption, [rgb](HWND chooser) {
        SetItemText(chooser, kColorRed, std::to_string(GetRValue(rgb)));
        SetItemText(chooser, kColorGreen, std::to_string(GetGValue(rgb)));
        SetItemText(chooser, kColorBlue, std::to_string(GetBValue(rgb)));
        PostClick(chooser, IDOK);
    });
}

/// Selects the list entry that is exactly `text`; false when there is none.
bool SelectListEntry(HWND list, const char* text)
{
    // Starting from -1 searches the list from the top. The platform compares whole entries here
    // but ignores case, so names in one test should differ by more than their case.
    const auto i = SendMessageA(list, LB_FINDSTRINGEXACT, WPARAM(-1), reinterpret_cast<LPARAM>(text));
    return i != LB_ERR && SendMessageA(list, LB_SETCURSEL, WPARAM(i), 0) != LB_ERR;
}

/// Browse, then `name` chosen in the picker (nothing chosen when null) and its
/// confirm button.
void PickNode(DialogDriver& d, const char* name)
{
    // The steps keep the pointer and not a copy of the name, so the text must stay valid until the
    // driver has run. Literals do, and the long-name test keeps its string in the test body.
    d.Then(kControlCaption, [](HWND dialog) { PostClick(dialog, kBrowse); });
    d.Then(kPickerCaption, [name](HWND picker) {
        if (name) {
            EXPECT_TRUE(SelectListEntry(GetDlgItem(picker, kSelectByNameList), name)) << name;
        }
        PostClick(picker, IDOK);
    });
}

/// Selects `text` in combo box `id` of the font chooser as the user does.
void SelectInCombo(HWND chooser, int id, const char* text)
{
    // Setting the selection by message does not tell the parent, unlike a choice made by the user.
    // The notification is therefore sent by hand; without it the chooser would keep working with
    // the old face or style.
    const HWND combo = GetDlgItem(chooser, id);
    const auto i = SendMessageA(combo, CB_FINDSTRINGEXACT, WPARAM(-1), reinterpret_cast<LPARAM>(text));
    EXPECT_NE(CB_ERR, i) << text;
    SendMessageA(combo, CB_SETCURSEL, WPARAM(i), 0);
    SendMessageA(chooser, WM_COMMAND, MAKEWPARAM(id, CBN_SELCHANGE), reinterpret_cast<LPARAM>(combo));
}

/// Choose Font, then `face` in `style` chosen and confirmed.
void ChooseFace(DialogDriver& d, const char* face, const char* style)
{
    d.Then(kControlCaption, [](HWND dialog) { PostClick(dialog, kChooseFont); });
    d.Then(kFontCaption, [face, style](HWND chooser) {
        // The face comes first, because the styles on offer depend on it. A style chosen earlier
        // could be replaced when the list is filled again.
        SelectInCombo(chooser, kFontFace, face);
        SelectInCombo(chooser, kFontStyle, style);
        PostClick(chooser, IDOK);
    });
}

/// Records each ChooseFontA call of the module and runs the real chooser, or,
/// with `scribble`, writes over the font and answers failure without one.
struct FontChooserRecord {
    int calls = 0;
    // Holds the parameters, with the font only as a pointer. What the font contained before the
    // call is not kept here; its contents after the call are in the next member.
    CHOOSEFONTA record{};     ///< as passed, before the chooser ran
    LOGFONTA chosen{};        ///< the font when the chooser returned
    BOOL answer = FALSE;
    bool scribble = false;
    const ImportPatch* patch = nullptr;
    // The replacement for ChooseFontA is a plain function and gets nothing but the chooser's own
    // parameter, so it finds its record through this pointer. It allows for one recorder at a
    // time.
    static FontChooserRecord* current;
};
FontChooserRecord* FontChooserRecord::current = nullptr;

BOOL WINAPI RecordChooseFont(LPCHOOSEFONTA cf)
{
    FontChooserRecord* r = FontChooserRecord::current;
    ++r->calls;
    // Copied before the chooser runs, since the chooser writes its results into the same
    // structure. The tests want to see what the module passed.
    r->record = *cf;
    if (r->scribble) {
        // Spoils the whole font, the face included, and then reports failure. A module that trusts
        // the font to be untouched after a failed call would end up with these bytes in its
        // settings.
        std::memset(cf->lpLogFont, 0xEE, sizeof *cf->lpLogFont);
        r->answer = FALSE;
    } else {
        // The patch keeps the address it replaced, so the real chooser is reached that way and its
        // answer is passed on unchanged.
        r->answer = r->patch->original<BOOL(WINAPI*)(LPCHOOSEFONTA)>()(cf);
    }
    r->chosen = *cf->lpLogFont;
    return r->answer;
}

/// Installs the recorder on the module's import of ChooseFontA for its life.
class FontChooserRecorder : public FontChooserRecord {
public:
    // The import is patched first, in the initialiser, and the record is linked in the body. No
    // dialog runs in between, so the replacement cannot be called with a null record.
    FontChooserRecorder()
        : patch_(Plugin(), "comdlg32.dll", "ChooseFontA", reinterpret_cast<const void*>(&RecordChooseFont))
    {
        patch = &patch_;
        current = this;
    }
    // This body runs before patch_ is destroyed, so for a moment the patch still stands with no
    // record behind it. The recorder must therefore not go out of scope while a dialog of the
    // module is open.
    ~FontChooserRecorder() { current = nullptr; }
    bool ok() const { return patch_.ok(); }

private:
    ImportPatch patch_;
};

/// A frame of 200 x 100 pixels seen from (0, -10, 0) looking at the origin
/// with a 90 degree field of view: world (2, 0, 1) lands on pixel (120, 40).
struct Frame {
    Frame() : storage(200, 100), bitmap(&storage), before(PatternFrame(200, 100))
    {
        std::copy(before.pixels.begin(), before.pixels.end(), storage.Pixels());
        // At distance 10 a field of view of 90 degrees spans 10 units to each side of the centre,
        // which fill half of the 200 pixels: 10 pixels per unit. World (2, 0, 1) is therefore 20
        // pixels right of and 10 above the centre (100, 50), at (120, 40).
        info = MakeRenderInfo(0, Point3{0, -10, 0}, Point3{0, 0, 0}, 90.0f, 200, 100);
        storage.SetRenderInfo(&info);
    }
    // The source is set only for the duration of the call, so the filter is not left holding the
    // address of a bitmap that goes away with the frame. A second call draws over the result of
    // the first, as the pattern is copied in only once.
    int Render(ImageFilter* f)
    {
        f->SetSource(&bitmap);
        const int r = f->RenderFrame(nullptr);
        f->SetSource(nullptr);
        return r;
    }

    // Members are initialised in this order, and bitmap takes the address of storage, which in
    // turn is given the address of info. A Frame should stay where it was made, since a copy would
    // still point into the old one.
    MemoryStorage storage;
    Bitmap bitmap;
    FramePixels before;
    RenderInfo info;
};

class ControlDialog : public DialogTest {};

// ---------------------------------------------------------------------------
// Control dialog: opening and OK.

struct NameLineCase {
    // The texts are std::string here, not pointers, because one case builds its name of 259
    // characters at run time.
    const char* label;
    std::string nodeName;
    std::string shown;
};

void PrintTo(const NameLineCase& c, std::ostream* os) { *os << c.label; }

class ControlDialogOpens : public DialogTest, public ::testing::WithParamInterface<NameLineCase> {};

TEST_P(ControlDialogOpens, ShowingTheSettingsInItsControls)
{
    // Position and size have values that the defaults do not share, so a box that was never
    // filled, or was filled from another field, shows up at once.
    OverlaySettings s = RichSettings();
    PutText(s.nodeName, sizeof s.nodeName, GetParam().nodeName.c_str());
    Load(filter, s);
    SetCursor(LoadCursorA(nullptr, IDC_CROSS));
    DialogDriver driver;
    driver.Then(kControlCaption, [&](HWND dialog) {
        EXPECT_EQ(GetParam().shown, ItemText(dialog, kObjectName));
        EXPECT_EQ("24", ItemText(dialog, kSizeEdit));
        EXPECT_EQ("-2147483648", ItemText(dialog, kXEdit));
        EXPECT_EQ("2147483647", ItemText(dialog, kYEdit));
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(LineText(s, i), ItemText(dialog, kFirstLineBox + i)) << "line " << i + 1;
        // All five custom controls must have been obtained by the time the dialog is up. TearDown
        // checks the other half, that the count falls back after closing.
        EXPECT_EQ(heldBefore + 5, CustomControlInterfacesHeld()) << "three edits, the spinner, the swatch";
        EXPECT_EQ(GetDlgItem(dialog, kBrowse), GetFocus()) << "the first tab stop has the focus";
        // No callback exists before Browse is pressed for the first time.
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

// With its terminator, a name of 259 characters fills the 260 bytes of nodeName completely. An
// empty name is shown as "Undefined", which is only a text on the screen and is not saved.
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
    // Compared as settings and not byte by byte: OK may rewrite a text field from its control, and
    // bytes after the terminator need not survive that.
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
    // Exact equality of floats is intended. The value that comes back must be the byte divided by
    // 255, computed the same way here as there, so no tolerance is needed.
    EXPECT_EQ(GetParam().r / 255.0f, after.color.r);
    EXPECT_EQ(GetParam().g / 255.0f, after.color.g);
    EXPECT_EQ(GetParam().b / 255.0f, after.color.b);
    // The colour has been checked on its own, so it is taken over into the expected settings and
    // the comparison that follows covers only the remaining fields.
    s.color = after.color;
    EXPECT_EQ("", SettingsDifferences(s, after)) << "nothing else changes";
}

constexpr float kInf = std::numeric_limits<float>::infinity();
// The bytes agree with multiplying by 255, adding a half, cutting toward zero and keeping the low
// eight bits. So 1.5 gives 383 and 383 - 256 = 127; -1.0 gives -254.5, cut to -254, whose low byte
// is 2; and -0.002 gives -0.01, cut to 0.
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
    // This step types and leaves the dialog open. The colour chooser then opens and closes over
    // it, so the test also shows that the typed values outlast another dialog.
    driver.Then(kControlCaption, [&](HWND dialog) {
        for (int i = 0; i < 5; ++i)
            SetItemText(dialog, kFirstLineBox + i, typed[i]);
        SetItemText(dialog, kSizeEdit, "17");
        SetItemText(dialog, kXEdit, "-5");
        SetItemText(dialog, kYEdit, "300");
    });
    ChooseColour(driver, RGB(10, 20, 30));
    driver.Then(kControlCaption, [](HWND dialog) { PostClick(dialog, IDOK); });
    EXPECT_EQ(1, ShowControl(driver));
    EXPECT_TRUE(driver.Completed()) << driver.Describe();

    OverlaySettings expected = s;
    // Only text and terminator are copied, so the pattern bytes of the old lines stay behind them
    // in the expected block. SettingsDifferences ignores those.
    for (int i = 0; i < 5; ++i)
        std::strcpy(expected.lines[i], typed[i]);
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
        // The same text goes into all three boxes, so each case checks the size and both
        // coordinates with one opening of the dialog.
        for (int id : {kSizeEdit, kXEdit, kYEdit})
            SetItemText(dialog, id, GetParam().text);
        PostClick(dialog, IDOK);
    });
    EXPECT_EQ(1, ShowControl(driver));
    EXPECT_TRUE(driver.Completed()) << driver.Describe();
    s.size = s.x = s.y = GetParam().value;
    EXPECT_EQ("", SettingsDifferences(s, AsSettings(Save(filter))));
}

// Blanks and one sign may lead, reading stops at the first character that is no digit, and a text
// without digits counts as 0. Numbers beyond 32 bits stop at the nearer end of the range. The size
// is not held to the spinner's limit when typed: 123456 is kept.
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

// The value is checked twice, in the box while the dialog is open and in the saved size after OK,
// so a step that changed only the display would fail.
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
        SetItemText(dialog, kSizeEdit, c.typed);
        const HWND box = GetDlgItem(dialog, kSizeEdit);
        const HWND spinner = GetDlgItem(dialog, kSizeSpinner);
        RECT r;
        GetClientRect(spinner, &r);
        // The height picks the arrow: one pixel below the top edge lies on the upper arrow, one
        // above the bottom edge on the lower. The key cases compute the point too but do not use
        // it.
        const LPARAM half = MAKELPARAM(r.right / 2, c.arrow == Arrow::ClickUp ? 1 : r.bottom - 1);
        switch (c.arrow) {
        case Arrow::ClickUp:
        case Arrow::ClickDown:
            PostMessageA(spinner, WM_LBUTTONDOWN, MK_LBUTTON, half);
            PostMessageA(spinner, WM_LBUTTONUP, 0, half);
            break;
        case Arrow::KeyUpInBox:
        case Arrow::KeyDownInBox:
            // The key is addressed to the box, which must pass it on to the spinner's number. The
            // last case posts to the spinner itself, without moving the focus.
            SetFocus(box);
            PostKey(box, c.arrow == Arrow::KeyUpInBox ? VK_UP : VK_DOWN);
            break;
        case Arrow::KeyUpOnSpinner:
            PostKey(spinner, VK_UP);
            break;
        }
    });
    // The result is read in a step of its own, because the posted clicks and keys are handled only
    // after the first step has returned to the modal loop.
    driver.Then(kControlCaption, [&](HWND dialog) {
        EXPECT_EQ(std::to_string(c.value), ItemText(dialog, kSizeEdit));
        PostClick(dialog, IDOK);
    });
    EXPECT_EQ(1, ShowControl(driver));
    EXPECT_TRUE(driver.Completed()) << driver.Describe();
    EXPECT_EQ(c.value, AsSettings(Save(filter)).size);
}

// The limits are 0 and 9999, and a number outside them is brought inside before the step is taken:
// 123456 becomes 9999 and one down gives 9998, while -40 becomes 0 and one up gives 1. At a limit
// the arrow that leads outward changes nothing.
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
    // Rendering stores the projected position of the node in the filter's x and y, replacing the
    // extreme values of RichSettings. The two assertions below make sure of that before the dialog
    // is opened on them.
    ASSERT_EQ(1, frame.Render(filter));
    ASSERT_EQ(120, AsSettings(Save(filter)).x);
    ASSERT_EQ(40, AsSettings(Save(filter)).y);

    DialogDriver driver;
    driver.Then(kControlCaption, [](HWND dialog) {
        EXPECT_EQ("Ball", ItemText(dialog, kObjectName));
        EXPECT_EQ("120", ItemText(dialog, kXEdit));
        EXPECT_EQ("40", ItemText(dialog, kYEdit));
        SetItemText(dialog, kXEdit, "7");
        PostClick(dialog, IDOK);
    });
    EXPECT_EQ(1, ShowControl(driver));
    EXPECT_TRUE(driver.Completed()) << driver.Describe();
    // With a node named, a typed position lasts only until the next frame: OK stores 7, and the
    // render that follows projects the ball again and puts 120 back.
    EXPECT_EQ(7, AsSettings(Save(filter)).x);
    ASSERT_EQ(1, frame.Render(filter));
    EXPECT_EQ(120, AsSettings(Save(filter)).x) << "the next render puts the anchor back";
}

// ---------------------------------------------------------------------------
// Control dialog: every way of closing after every kind of change.

struct ClosingCase {
    const char* label;
    Close how;
    INT_PTR result;
};

void PrintTo(const ClosingCase& c, std::ostream* os) { *os << c.label; }

class ControlDialogCloses : public DialogTest, public ::testing::WithParamInterface<ClosingCase> {};

TEST_P(ControlDialogCloses, AfterEveryControlChangedANodePickedAndAFontChosen)
{
    scene.AddNode("Ball");
    const OverlaySettings s = RichSettings();
    Load(filter, s);
    // Taken from the filter after loading, not from s, so that the check after a cancel compares
    // two blocks that SaveConfigure wrote.
    const Block opening = Save(filter);
    // The chooser fills in height, charset and other members that the test cannot foretell. The
    // recorder keeps the font it left, to serve as the expected value after OK.
    FontChooserRecorder fonts;
    ASSERT_TRUE(fonts.ok());
    const char* typed[] = {"", "two", "", "four", "five"};

    DialogDriver driver;
    driver.Then(kControlCaption, [&](HWND dialog) {
        for (int i = 0; i < 5; ++i)
            SetItemText(dialog, kFirstLineBox + i, typed[i]);
        SetItemText(dialog, kSizeEdit, "31");
        SetItemText(dialog, kXEdit, "12");
        SetItemText(dialog, kYEdit, "-40");
    });
    ChooseColour(driver, RGB(200, 100, 50));
    PickNode(driver, "Ball");
    ChooseFace(driver, "Courier New", "Bold");
    driver.Then(kControlCaption, [](HWND dialog) {
        EXPECT_EQ("Ball", ItemText(dialog, kObjectName));
        // The focus moves in one step and the key follows in the next, so the box has dealt with
        // receiving the focus before Enter or Esc arrives.
        SetFocus(GetDlgItem(dialog, kFirstLineBox + 2));
    });
    driver.Then(kControlCaption, [&](HWND dialog) {
        const Close how = GetParam().how;
        // The keys go straight to the third line box, to show that Enter and Esc are not swallowed
        // by an edit control. The other ways of closing need no focus and use the shared function.
        if (how == Close::Enter || how == Close::Escape)
            PostKey(GetDlgItem(dialog, kFirstLineBox + 2), how == Close::Enter ? VK_RETURN : VK_ESCAPE);
        else
            CloseDialog(dialog, how);
    });
    EXPECT_EQ(GetParam().result, ShowControl(driver));
    EXPECT_TRUE(driver.Completed()) << driver.Describe();
    EXPECT_EQ(nullptr, Fields(filter).pickCallback);
    // After a cancel the comparison is by bytes: even the pattern behind each terminator must be
    // back. Restoring the texts alone would not pass.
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
    // The whole structure is taken over from the recorder, so the filter has to keep each member
    // as the chooser left it, not only the face and the weight checked above.
    expected.font = fonts.chosen;
    EXPECT_EQ("", SettingsDifferences(expected, AsSettings(Save(filter))));
}

const ClosingCase kClosingCases[] = {
    {"OK button", Close::OkButton, 1},
    {"Enter in a line box", Close::Enter, 1},
    {"Cancel button", Close::CancelButton, 0},
    {"Esc in a line box", Close::Escape, 0},
    {"close box", Close::CloseBox, 0},
};

INSTANTIATE_TEST_SUITE_P(Ways, ControlDialogCloses, ::testing::ValuesIn(kClosingCases), LabelAsName());

TEST_F(ControlDialog, ShortcutsAreOffWhileALineBoxHasTheFocus)
{
    Load(filter, RichSettings());
    std::vector<BOOL> seen;
    // Setting the focus and looking are two steps, so messages that follow from the change are
    // handled in between. The list of answers is captured by reference and filled in the order of
    // the steps.
    auto focusThenLook = [&](DialogDriver& d, int id) {
        d.Then(kControlCaption, [id](HWND dialog) { SetFocus(GetDlgItem(dialog, id)); });
        d.Then(kControlCaption, [&seen](HWND) { seen.push_back(AcceleratorsEnabled()); });
    };
    DialogDriver driver;
    // The first look happens before anything is touched, when the focus is on Browse, so the
    // shortcuts are expected to be on.
    driver.Then(kControlCaption, [&](HWND) { seen.push_back(AcceleratorsEnabled()); });
    focusThenLook(driver, kFirstLineBox);
    focusThenLook(driver, kFirstLineBox + 4);
    focusThenLook(driver, kBrowse);
    focusThenLook(driver, kFirstLineBox + 2);
    focusThenLook(driver, IDOK);
    driver.Then(kControlCaption, [](HWND dialog) { PostClick(dialog, IDCANCEL); });
    EXPECT_EQ(0, ShowControl(driver));
    EXPECT_TRUE(driver.Completed()) << driver.Describe();
    // The extra parentheses keep the commas of the list from being taken as separators of macro
    // arguments.
    EXPECT_EQ((std::vector<BOOL>{TRUE, FALSE, FALSE, TRUE, FALSE, TRUE}), seen)
        << "at opening, in line 1, in line 5, on Browse, in line 3, on OK";
}

struct LongLineCase {
    const char* label;
    int line;    ///< 0 to 4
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
    // The letters repeat with a period of 26, so a text taken from a wrong starting point or with
    // a dropped character would nearly always differ from the expected one.
    for (size_t i = 0; i < GetParam().length; ++i)
        text += char('a' + i % 26);
    const int line = GetParam().line;
    DialogDriver driver;
    driver.Then(kControlCaption, [&](HWND dialog) { SetItemText(dialog, kFirstLineBox + line, text); });
    driver.Then(kControlCaption, [&](HWND dialog) {
        // Saved while the dialog is still open: the filter's settings follow the box on each
        // change and do not wait for OK. That is why Cancel needs a snapshot to return to.
        const Block now = Save(filter);
        // The first line starts at 284 and the last at 284 + 256 * 4 = 1308. The last one ends at
        // 1564, where the font begins, so text that ran over would damage the font.
        const size_t field = 284 + 256 * size_t(line);
        EXPECT_EQ(text.substr(0, 255), std::string(reinterpret_cast<const char*>(&now[field]),
                                                   strnlen(reinterpret_cast<const char*>(&now[field]), 256)))
            << "taken at the change of the box";
        // The line's own 256 bytes are replaced by those from the opening, which leaves only
        // changes outside the field to be found.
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

// Each field has 256 bytes, so 255 characters and a terminator are the most it can hold. The first
// and last lines are both tried because they have different neighbours: another line, or the font.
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

    // Builds a driver with a single step that types into the first line and presses the given
    // button. Each showing of a dialog gets its own driver, since the steps of one are used up by
    // its run.
    auto typeLineThen = [](const char* line, int button) {
        auto d = std::make_unique<DialogDriver>();
        d->Then(kControlCaption, [line, button](HWND dialog) {
            SetItemText(dialog, kFirstLineBox, line);
            PostClick(dialog, button);
        });
        return d;
    };
    auto okA = typeLineThen("kept by OK", IDOK);
    EXPECT_EQ(1, ShowControl(*okA, filter));
    std::strcpy(a.lines[0], "kept by OK");
    // The state after OK becomes the reference for the first filter. The later cancel must come
    // back to this state and not to the settings loaded at the beginning.
    const Block aAfterOk = Save(filter);

    auto cancelB = typeLineThen("dropped by Cancel", IDCANCEL);
    EXPECT_EQ(0, ShowControl(*cancelB, second));
    EXPECT_EQ("", ByteDifferences(AsBlock(b), Save(second))) << "the second filter is as it was";
    // A snapshot shared between filters would show here: cancelling the second dialog would then
    // write into the first filter or restore the wrong block.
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
        SetItemText(dialog, kFirstLineBox, "typed in the first");
        // Called from inside the modal loop of the first dialog, so a second opening would be
        // nested in it. Both calls must return at once with 0, whether they come from another
        // filter or from the one whose dialog is open.
        EXPECT_EQ(0, second->ShowControl(dialog)) << "another filter";
        EXPECT_EQ(0, filter->ShowControl(dialog)) << "the same filter";
        EXPECT_EQ(1u, driver.Seen().size()) << "no second dialog";
        EXPECT_EQ("", ByteDifferences(AsBlock(b), Save(second)));
        // The refused calls must not restore or reload anything: the text typed just before is
        // still in the settings of the first filter.
        EXPECT_EQ("typed in the first", LineText(AsSettings(Save(filter)), 0));
    });
    driver.Then(kControlCaption, [](HWND dialog) {
        EXPECT_EQ("typed in the first", ItemText(dialog, kFirstLineBox)) << "the open dialog goes on";
        PostClick(dialog, IDCANCEL);
    });
    EXPECT_EQ(0, ShowControl(driver));
    EXPECT_TRUE(driver.Completed()) << driver.Describe();
    EXPECT_EQ("", ByteDifferences(AsBlock(a), Save(filter)));
    EXPECT_EQ("", ByteDifferences(AsBlock(b), Save(second)));

    DialogDriver again;
    again.Then(kControlCaption, [](HWND dialog) {
        SetItemText(dialog, kFirstLineBox, "edited later");
        PostClick(dialog, IDOK);
    });
    // Whatever marks a dialog as open has to be cleared when it closes. If it stayed set, this
    // opening would be refused with 0 as well.
    EXPECT_EQ(1, ShowControl(again, second)) << "once closed, another filter's dialog opens";
    EXPECT_EQ("edited later", LineText(AsSettings(Save(second)), 0));
    delete second;
}

/// Takes a window class out of the platform's table for the life of the
/// object and puts it back as it was.
class ClassAbsence {
public:
    ClassAbsence(HINSTANCE owner, const char* name) : owner_(owner), name_(name)
    {
        wc_.cbSize = sizeof wc_;
        // The description is fetched before the class is removed, because it is needed to register
        // the class again. Removal fails while a window of the class exists, and saved_ then stays
        // false, so the destructor does not register anything.
        saved_ = GetClassInfoExA(owner, name, &wc_) && UnregisterClassA(name, owner);
    }
    ~ClassAbsence()
    {
        if (saved_) {
            // The name is taken from the string this object owns, so the registration does not
            // depend on the caller's pointer still being valid.
            wc_.lpszClassName = name_.c_str();
            RegisterClassExA(&wc_);
        }
    }
    bool ok() const { return saved_; }

private:
    HINSTANCE owner_;
    std::string name_;
    WNDCLASSEXA wc_{};
    bool saved_ = false;
};

TEST_F(ControlDialog, DialogThatCannotBeCreatedAnswersFailureAndChangesNothing)
{
    Load(filter, RichSettings());
    const Block before = Save(filter);
    {
        // With the class gone, the platform cannot create the "CustEdit" items and so gives up on
        // the whole dialog, which ShowControl reports as -1. The class belongs to the host library
        // and has to be removed under that module's handle.
        ClassAbsence absent(GetModuleHandleA("VMHOST.DLL"), "CustEdit");
        ASSERT_TRUE(absent.ok());
        DialogDriver driver(1000);
        EXPECT_EQ(-1, ShowControl(driver));
        EXPECT_TRUE(driver.Seen().empty());
        // A failed opening must leave no interface behind, so the count is checked here as well as
        // at the end of the test.
        EXPECT_EQ(heldBefore, CustomControlInterfacesHeld());
    }
    EXPECT_EQ("", ByteDifferences(before, Save(filter)));

    DialogDriver driver;
    driver.Then(kControlCaption, [&](HWND dialog) {
        EXPECT_EQ(heldBefore + 5, CustomControlInterfacesHeld()) << "the class is back as it was";
        SetItemText(dialog, kFirstLineBox, "opens again");
        PostClick(dialog, IDOK);
    });
    // Also shows that the failed attempt did not leave the module believing that a dialog is open.
    EXPECT_EQ(1, ShowControl(driver)) << "with the class back, the dialog opens";
    EXPECT_EQ("opens again", LineText(AsSettings(Save(filter)), 0));
}

// The host failing to give one item's interface: the item's field is left as
// it was, the others work.
int gRefusedItem = 0;

// Compares the control's id and passes the other windows on to the host's function. Only the
// module's import is redirected, so the call made here goes to the real function and not back into
// this one.
ICustEdit* RefusingGetICustEdit(HWND w) { return GetDlgCtrlID(w) == gRefusedItem ? nullptr : GetICustEdit(w); }
ISpinnerControl* RefusingGetISpinner(HWND w) { return GetDlgCtrlID(w) == gRefusedItem ? nullptr : GetISpinner(w); }
IColorSwatch* RefusingGetIColorSwatch(HWND w, COLORREF c, const char* title)
{
    return GetDlgCtrlID(w) == gRefusedItem ? nullptr : GetIColorSwatch(w, c, title);
}

struct RefusedCase {
    const char* label;
    // The import is found by its exact name, so a change of the function's parameters in the
    // host's header changes the text needed here.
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
    // These values are not whole 255ths, so keeping the colour and sending it through the swatch
    // give different results: 0.5 and 0.25 come back as 128 and 64 out of 255. The test can thus
    // tell whether the refused swatch left the field alone.
    s.color = Color(0.5f, 0.25f, 1.0f);
    Load(filter, s);
    gRefusedItem = c.item;
    ImportPatch patch(Plugin(), "VMHOST.DLL", c.function, c.replacement);
    ASSERT_TRUE(patch.ok()) << c.function;
    DialogDriver driver;
    driver.Then(kControlCaption, [&](HWND dialog) {
        // One of the five interfaces was refused. The others must still have been obtained, and
        // TearDown checks that they are given back without a release for the one that was not
        // there.
        EXPECT_EQ(heldBefore + 4, CustomControlInterfacesHeld());
        SetItemText(dialog, kFirstLineBox, "typed");
        SetItemText(dialog, kSizeEdit, "21");
        SetItemText(dialog, kXEdit, "22");
        SetItemText(dialog, kYEdit, "23");
        PostClick(dialog, IDOK);
    });
    EXPECT_EQ(1, ShowControl(driver));
    EXPECT_TRUE(driver.Completed()) << driver.Describe();

    OverlaySettings expected = s;
    std::strcpy(expected.lines[0], "typed");
    // Each field expects its old value only if its own item was refused. With the spinner refused
    // none of these conditions holds, and all typed values are taken, since the size is read from
    // its box.
    expected.size = c.item == kSizeEdit ? s.size : 21;
    expected.x = c.item == kXEdit ? s.x : 22;
    expected.y = c.item == kYEdit ? s.y : 23;
    expected.color = c.item == kSwatch ? s.color : Color(RGB(128, 64, 255));
    EXPECT_EQ("", SettingsDifferences(expected, AsSettings(Save(filter))));
}

// The three edit boxes come through the same import, so the function name alone cannot single one
// out; the item number does.
const RefusedCase kRefusedCases[] = {
    {"size box", "_Z12GetICustEditP6HWND__", reinterpret_cast<const void*>(&RefusingGetICustEdit), kSizeEdit},
    {"x box", "_Z12GetICustEditP6HWND__", reinterpret_cast<const void*>(&RefusingGetICustEdit), kXEdit},
    {"y box", "_Z12GetICustEditP6HWND__", reinterpret_cast<const void*>(&RefusingGetICustEdit), kYEdit},
    {"spinner", "_Z11GetISpinnerP6HWND__", reinterpret_cast<const void*>(&RefusingGetISpinner), kSizeSpinner},
    {"swatch", "_Z15GetIColorSwatchP6HWND__mPKc", reinterpret_cast<const void*>(&RefusingGetIColorSwatch),
     kSwatch},
};

INSTANTIATE_TEST_SUITE_P(Items, ControlDialogRefused, ::testing::ValuesIn(kRefusedCases), LabelAsName());

// ---------------------------------------------------------------------------
// Object picker.

/// The host interface over a scene that notes every select-by-name call: the
/// callback given, the one the filter held then, and how many blocks the
/// module had freed by then.
class RecordingScene : public Interface {
public:
    // What was true at the moment of one call. The number of freed blocks serves as a time stamp:
    // entries of the list from that index on were freed after the call began.
    struct Call {
        SelectByNameCallback* callback;
        ObjectPickCallback* held;
        size_t freedBefore;
    };

    RecordingScene(Scene& scene, ImageFilter* filter) : scene_(scene), filter_(filter) {}
    INode* FindNodeByName(const char* name) override { return scene_.FindNodeByName(name); }
    int SelectByNameDialog(SelectByNameCallback* callback) override
    {
        // Recorded before the dialog runs, because the callback may be replaced and released by
        // the time a later Browse is looked at.
        calls.push_back(Call{callback, Fields(filter_).pickCallback, freed.size()});
        return scene_.SelectByNameDialog(callback);
    }

    std::vector<Call> calls;
    // Static because RecordFree is a plain function without access to the object. The list
    // therefore outlives a test and is cleared at the start of each case.
    static std::vector<void*> freed;

private:
    Scene& scene_;
    ImageFilter* filter_;
};
std::vector<void*> RecordingScene::freed;

const ImportPatch* gFreePatch = nullptr;

void __cdecl RecordFree(void* p)
{
    // Null is skipped since freeing it releases nothing. The address is noted before the block is
    // freed, and the list's own memory does not pass through here, because only the module's
    // import is redirected.
    if (p)
        RecordingScene::freed.push_back(p);
    gFreePatch->original<void(__cdecl*)(void*)>()(p);
}

class ObjectPicker : public DialogTest {};

TEST_F(ObjectPicker, ListsOnlyVisibleNodesForOneChoiceAndAnchorsToThePickedOne)
{
    // The two visible nodes project to different places, so the final render tells them apart: at
    // 10 pixels per unit the ball would be at (70, 30) and the cube is at (120, 40).
    scene.AddNode("Ball")->AddKey(0, Point3{-3, 0, 2});
    scene.AddNode("Lamp")->hidden = true;
    scene.AddNode("Cube")->AddKey(0, Point3{2, 0, 1});
    scene.AddNode("Post")->frozen = true;
    OverlaySettings s = RichSettings();
    // Only the first byte is cleared, which is enough to make the name empty. The old text and
    // pattern stay behind it and must not reach the dialog.
    s.nodeName[0] = '\0';
    Load(filter, s);
    std::vector<std::string> listed;
    DWORD listStyle = 0;
    std::string button;

    DialogDriver driver;
    driver.Then(kControlCaption, [](HWND dialog) {
        EXPECT_EQ("Undefined", ItemText(dialog, kObjectName));
        PostClick(dialog, kBrowse);
    });
    driver.Then(kPickerCaption, [&](HWND picker) {
        const HWND list = GetDlgItem(picker, kSelectByNameList);
        listStyle = DWORD(GetWindowLongA(list, GWL_STYLE));
        // The names are gathered here and compared after the run. Hidden and frozen nodes are both
        // in the scene, so a list that left out only one kind would fail.
        for (int i = 0; i < int(SendMessageA(list, LB_GETCOUNT, 0, 0)); ++i) {
            char name[300] = {};
            SendMessageA(list, LB_GETTEXT, WPARAM(i), reinterpret_cast<LPARAM>(name));
            listed.push_back(name);
        }
        button = ItemText(picker, IDOK);
        EXPECT_TRUE(SelectListEntry(list, "Cube"));
        PostClick(picker, IDOK);
    });
    driver.Then(kControlCaption, [](HWND dialog) {
        EXPECT_EQ("Cube", ItemText(dialog, kObjectName));
        PostClick(dialog, IDOK);
    });
    EXPECT_EQ(1, ShowControl(driver));
    EXPECT_TRUE(driver.Completed()) << driver.Describe();
    EXPECT_EQ((std::vector<std::string>{"Ball", "Cube"}), listed) << "no hidden or frozen node";
    EXPECT_EQ(0u, listStyle & (LBS_MULTIPLESEL | LBS_EXTENDEDSEL)) << "one choice";
    EXPECT_EQ("Ok", button);
    ASSERT_EQ(2u, driver.Seen().size()) << driver.Describe();
    EXPECT_EQ(kPickerCaption, driver.Seen()[1].caption);
    // The picker belongs to the control dialog and not to the host's window, so the control dialog
    // cannot be used while the picker is up.
    EXPECT_EQ(driver.Seen()[0].window, driver.Seen()[1].owner) << "modal over the control dialog";
    EXPECT_STREQ("Cube", AsSettings(Save(filter)).nodeName);

    Frame frame;
    ASSERT_EQ(1, frame.Render(filter));
    const OverlaySettings after = AsSettings(Save(filter));
    EXPECT_EQ(120, after.x);
    EXPECT_EQ(40, after.y);
    // The expected picture is built from the untouched background and the settings as saved after
    // the render, so text drawn at a wrong place or in a wrong font gives differing pixels.
    EXPECT_EQ("", FirstDifferences(StampedLines(frame.before, after, after.x, after.y), frame.storage.Pixels()));
}

struct PickerEndCase {
    const char* label;
    const char* nodeName;
    int button;  ///< of the picker: IDOK with nothing chosen, or IDCANCEL
    Close how;   ///< for IDCANCEL: how the picker is left
};

void PrintTo(const PickerEndCase& c, std::ostream* os) { *os << c.label; }

class ObjectPickerEnds : public DialogTest, public ::testing::WithParamInterface<PickerEndCase> {};

TEST_P(ObjectPickerEnds, WithoutAChoiceAndNothingChanges)
{
    scene.AddNode("Ball");
    OverlaySettings s = RichSettings();
    PutText(s.nodeName, sizeof s.nodeName, GetParam().nodeName);
    Load(filter, s);
    // The test compares with the text on the screen, where an empty name has its substitute, while
    // the saved settings must still hold the empty name.
    const std::string shown = *GetParam().nodeName ? GetParam().nodeName : "Undefined";
    DialogDriver driver;
    driver.Then(kControlCaption, [](HWND dialog) { PostClick(dialog, kBrowse); });
    driver.Then(kPickerCaption, [](HWND picker) {
        // For IDOK the confirm button is pressed with nothing selected, and the member how is not
        // used. For IDCANCEL it selects the way out.
        if (GetParam().button == IDOK)
            PostClick(picker, IDOK);
        else
            CloseDialog(picker, GetParam().how);
    });
    driver.Then(kControlCaption, [&](HWND dialog) {
        EXPECT_EQ(shown, ItemText(dialog, kObjectName));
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

struct LongNameCase {
    const char* label;
    size_t length;
    bool taken;
};

void PrintTo(const LongNameCase& c, std::ostream* os) { *os << c.label; }

class ObjectPickerLongName : public DialogTest, public ::testing::WithParamInterface<LongNameCase> {};

TEST_P(ObjectPickerLongName, FitsOrIsRefused)
{
    // Lives in the test body until the end, as the steps queued by PickNode keep a pointer into
    // it.
    const std::string name(GetParam().length, 'q');
    scene.AddNode(name.c_str());
    const OverlaySettings s = RichSettings();
    Load(filter, s);
    const Block opening = Save(filter);
    DialogDriver driver;
    PickNode(driver, name.c_str());
    driver.Then(kControlCaption, [&](HWND dialog) {
        EXPECT_EQ(GetParam().taken ? name : "Lamp post", ItemText(dialog, kObjectName));
        const Block now = Save(filter);
        Block outside = now;
        // Bytes 4 to 263 are the nodeName field. Putting them back as at opening leaves only
        // changes outside it, such as the x that follows directly and would be hit first by a name
        // that is too long.
        std::copy(opening.begin() + 4, opening.begin() + 264, outside.begin() + 4);
        EXPECT_EQ("", ByteDifferences(opening, outside)) << "nothing beyond nodeName changes";
        PostClick(dialog, IDOK);
    });
    EXPECT_EQ(1, ShowControl(driver));
    EXPECT_TRUE(driver.Completed()) << driver.Describe();
    OverlaySettings expected = s;
    // A name that is too long is refused as a whole: the previous name stays, and no shortened one
    // is stored that might belong to a different node.
    if (GetParam().taken)
        std::strcpy(expected.nodeName, name.c_str());
    EXPECT_EQ("", SettingsDifferences(expected, AsSettings(Save(filter))));
}

// The field has 260 bytes with the terminator included, so 259 characters are the last length that
// fits.
const LongNameCase kLongNameCases[] = {
    {"259 characters fit", 259, true},
    {"260 characters are refused", 260, false},
    {"1000 characters are refused", 1000, false},
};

INSTANTIATE_TEST_SUITE_P(Names, ObjectPickerLongName, ::testing::ValuesIn(kLongNameCases), LabelAsName());

class ObjectPickerCallbacks : public DialogTest, public ::testing::WithParamInterface<ClosingCase> {};

TEST_P(ObjectPickerCallbacks, BrowsePressedThriceHoldsOneAndNoneAfterClosing)
{
    scene.AddNode("Ball");
    scene.AddNode("Cube");
    Load(filter, RichSettings());
    RecordingScene recording(scene, filter);
    // Takes the place of the plain scene for this test only. The filter was made earlier, so the
    // module has to ask for the host's interface at the time of Browse for the calls to arrive
    // here.
    SetHostInterface(&recording);
    RecordingScene::freed.clear();
    ImportPatch freePatch(Plugin(), "msvcrt.dll", "free", reinterpret_cast<const void*>(&RecordFree));
    ASSERT_TRUE(freePatch.ok());
    // Has to be set before the module next frees something, since the replacement goes through
    // this pointer to reach the real function.
    gFreePatch = &freePatch;

    // Three presses of Browse with different ends: one pick, one cancelled picker, one more pick.
    // The cancelled one matters because its callback is replaced without having been used.
    DialogDriver driver;
    PickNode(driver, "Ball");
    driver.Then(kControlCaption, [](HWND dialog) { PostClick(dialog, kBrowse); });
    driver.Then(kPickerCaption, [](HWND picker) { PostClick(picker, IDCANCEL); });
    PickNode(driver, "Cube");
    driver.Then(kControlCaption, [](HWND dialog) {
        SetFocus(GetDlgItem(dialog, kFirstLineBox));
        CloseDialog(dialog, GetParam().how);
    });
    EXPECT_EQ(GetParam().result, ShowControl(driver));
    EXPECT_TRUE(driver.Completed()) << driver.Describe();
    // The recording object ends with this test body, before TearDown deletes the filter, so the
    // host interface must point to something that lives longer.
    SetHostInterface(&scene);
    const std::vector<void*> freed = RecordingScene::freed;

    ASSERT_EQ(3u, recording.calls.size());
    // Counts how often an address was freed between two time stamps. The window is needed because
    // the heap may hand out the same address again later, and counting over the whole list would
    // mix different objects.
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
            // Between two calls the earlier callback must be freed exactly once: 0 would mean it
            // was leaked or kept, 2 that it was released twice.
            EXPECT_EQ(1, freedBetween(recording.calls[i - 1].callback, recording.calls[i - 1].freedBefore,
                                      call.freedBefore))
                << "the earlier callback is released once, before the next is given";
        }
    }
    // The upper end is the size of the list after ShowControl returned, so the release has to
    // happen during closing, whichever way the dialog was closed.
    EXPECT_EQ(1, freedBetween(recording.calls[2].callback, recording.calls[2].freedBefore, freed.size()))
        << "the last callback is released when the dialog closes";
    EXPECT_EQ(nullptr, Fields(filter).pickCallback);
    // OK keeps the last pick. After a cancel the name from before the first Browse is back,
    // although two picks were confirmed in between.
    EXPECT_STREQ(GetParam().result ? "Cube" : "Lamp post", AsSettings(Save(filter)).nodeName);
}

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
        // Kept so that the owner in the recorded parameters can be compared once the dialog is
        // gone. Only the handle's value is used then.
        controlDialog = dialog;
        PostClick(dialog, kChooseFont);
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
    // The size of the structure in a 32-bit build, written as a number so that a module built with
    // a different packing or a different version of the structure is noticed.
    EXPECT_EQ(60u, r.lStructSize);
    EXPECT_EQ(controlDialog, r.hwndOwner);
    EXPECT_EQ(nullptr, r.hDC);
    // The chooser gets the address of the live settings and not of a copy. Whatever it writes is
    // in the settings at once, which is why the module has to undo it when the answer is not OK.
    EXPECT_EQ(&Fields(filter).settings.font, r.lpLogFont) << "the settings' own font";
    EXPECT_EQ(0, r.iPointSize);
    // CF_INITTOLOGFONTSTRUCT makes the chooser open on the font it is given, and CF_EFFECTS offers
    // underline and strikeout. Exact equality also rules out flags for a hook or a template,
    // matching the null members checked below.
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
    // Bytes 1564 to 1623 are the font, 28 bytes of numbers and 32 of face name. They are compared
    // exactly, so the pattern after the terminator of the face must be intact even though another
    // face was selected before the cancel.
    EXPECT_EQ("", ByteDifferences(Block(opening.begin() + 1564, opening.begin() + 1624),
                                  Block(after.begin() + 1564, after.begin() + 1624)))
        << "the font's 60 bytes";
    EXPECT_EQ("", SettingsDifferences(s, AsSettings(after)));
}

TEST_F(FontChooser, FailingChooserGivesTheFontBackByteForByte)
{
    const OverlaySettings s = RichSettings();
    Load(filter, s);
    const Block opening = Save(filter);
    FontChooserRecorder fonts;
    ASSERT_TRUE(fonts.ok());
    // From here on no chooser window appears. That is why the next step of the driver is for the
    // control dialog again, not for the font caption.
    fonts.scribble = true;
    DialogDriver driver;
    driver.Then(kControlCaption, [](HWND dialog) { PostClick(dialog, kChooseFont); });
    driver.Then(kControlCaption, [&](HWND dialog) {
        EXPECT_EQ(1, fonts.calls);
        const Block now = Save(filter);
        // Looked at while the dialog is still open, so a repair made only when the dialog closes
        // would not pass.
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

TEST_P(FontChooserEnds, WithoutAChoiceAndTheFontStays)
{
    const OverlaySettings s = RichSettings();
    Load(filter, s);
    const Block opening = Save(filter);
    DialogDriver driver;
    driver.Then(kControlCaption, [](HWND dialog) { PostClick(dialog, kChooseFont); });
    driver.Then(kFontCaption, [](HWND chooser) {
        SelectInCombo(chooser, kFontFace, "Courier New");
        SelectInCombo(chooser, kFontStyle, "Bold Italic");
        // Esc goes to the focused control, so the focus is placed inside the chooser first. The
        // face and style have been changed by then, so there is something to be undone.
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

TEST_F(FontChooser, ChosenFaceAndStyleAreDrawnAtTheSettingsSize)
{
    OverlaySettings s = RichSettings();
    s.x = 3;
    s.y = 2;
    // The size differs from the height in the font, and from what the chooser will put there, so
    // the test can tell which of the two the drawing uses.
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
    // The whole structure is compared, padding of the face included, so the module may not tidy or
    // adjust the chosen font when it takes it over.
    EXPECT_EQ(0, std::memcmp(&fonts.chosen, &chosen.font, sizeof chosen.font)) << "the chooser's font, as it left it";
    EXPECT_NE(19, chosen.font.lfHeight) << "the chooser's own height is kept until the next frame";
    // The font has been checked, so it is carried over into the expected settings; the comparison
    // then shows that choosing a font changed nothing else, the size above all.
    s.font = chosen.font;
    EXPECT_EQ("", SettingsDifferences(s, chosen));

    Frame frame;
    ASSERT_EQ(1, frame.Render(filter));
    const OverlaySettings drawn = AsSettings(Save(filter));
    // The render writes the settings' size into the font's height before drawing. The chooser's
    // point size thus has no effect on the picture, while its face, weight and slant do.
    EXPECT_EQ(19, drawn.font.lfHeight);
    EXPECT_EQ("", FirstDifferences(StampedLines(frame.before, drawn, drawn.x, drawn.y), frame.storage.Pixels()));
}

}  // namespace
