// The plug-in's dialogs as the host runs them: VELMARK.FLT loaded with
// LoadLibrary, filters made through its class descriptor, the control dialog,
// its choosers and the About box run modally over a real parent window and
// driven from inside their modal loops. Templates and the logo are read back
// from the built module's resources.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "filter/maker_texts.h"
#include "filter/overlay_settings.h"
#include "filter/text_overlay_filter.h"
#include "host/classdesc.h"
#include "host/custctrl.h"
#include "host/imagefilter.h"
#include "module/plugin_exports.h"
#include "standin/host/standin.h"
#include "tests/support/dialog_driver.h"
#include "tests/support/glyph_oracle.h"
#include "tests/support/import_patch.h"
#include "tests/support/param_names.h"

namespace {

// ---------------------------------------------------------------------------
// The module, loaded once for the whole program.

std::string ModulePath()
{
    // A null module handle asks for the path of the running program. The cut keeps the last
    // separator, so `C:\t\a.exe` gives `C:\t\` plus the module's name. A path without a separator
    // makes `find_last_of` return npos, npos + 1 wraps to 0, and the bare file name remains.
    char exe[MAX_PATH];
    GetModuleFileNameA(nullptr, exe, MAX_PATH);
    std::string dir(exe);
    return dir.substr(0, dir.find_last_of("\\/") + 1) + "VELMARK.FLT";
}

// The static keeps the first result, a failed load included, so later calls do not try again.
// Tests assert that it is not null before they read resources through it.
HMODULE Plugin()
{
    static const HMODULE module = LoadLibraryA(ModulePath().c_str());
    return module;
}

// The caller owns the filter and deletes it. A missing export or a null descriptor for class 0
// gives null, which callers have to check.
ImageFilter* NewFilter()
{
    auto classDesc = reinterpret_cast<LibClassDescFn>(
        reinterpret_cast<void*>(GetProcAddress(Plugin(), "LibClassDesc")));
    if (!classDesc || !classDesc(0))
        return nullptr;
    return static_cast<ImageFilter*>(classDesc(0)->Create(FALSE));
}

/// The public fields of a filter the module made: its class is the one
/// declared in filter/text_overlay_filter.h.
[[maybe_unused]] TextOverlayFilter& Fields(ImageFilter* f) { return *static_cast<TextOverlayFilter*>(f); }

// Dialog items, as the templates number them.
constexpr int kFirstLineBox = 901;
// These ids have to agree with the control template: ControlDialogTemplateItemByItem spells the
// same numbers out in its table.
constexpr int kObjectName = 1001;
constexpr int kBrowse = 1002;
constexpr int kSizeEdit = 1005;
constexpr int kSizeSpinner = 1010;
constexpr int kXEdit = 1011;
constexpr int kYEdit = 1012;
constexpr int kSwatch = 1013;
constexpr int kChooseFont = 1016;

// The platform's choosers.
constexpr int kColorRed = 706;  // green and blue follow
constexpr int kFontFace = 1136;
constexpr int kFontStyle = 1137;

// The control and About captions are also what the template tests expect, so a changed title shows
// up there as well as in the driver's steps.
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
    // The 16 extra bytes catch a write just past the block: one byte too many changes index
    // kSettingsBlockSize from 0xAB. An overrun that happens to write 0xAB goes unnoticed.
    Block b(kSettingsBlockSize + 16, 0xAB);
    EXPECT_EQ(1, f->SaveConfigure(b.data()));
    for (size_t i = kSettingsBlockSize; i < b.size(); ++i)
        EXPECT_EQ(0xAB, b[i]) << "SaveConfigure wrote past the block at " << i;
    // The guard bytes are cut off so that the result has the length of a bare block and
    // ByteDifferences does not report a size difference.
    b.resize(kSettingsBlockSize);
    return b;
}

// The structure's bytes are taken as they lie in memory, any padding included, so OverlaySettings
// has to stay trivially copyable and laid out like the saved block.
Block AsBlock(const OverlaySettings& s)
{
    Block b(sizeof s);
    std::memcpy(b.data(), &s, sizeof s);
    return b;
}

// Precondition: the block holds at least `sizeof(OverlaySettings)` bytes, since the copy reads
// that many without looking at the block's size.
[[maybe_unused]] OverlaySettings AsSettings(const Block& b)
{
    OverlaySettings s;
    std::memcpy(&s, b.data(), sizeof s);
    return s;
}

// The block is a local, gone on return, so the filter has to take what it needs during the call. A
// failed ASSERT leaves only this function; the calling test runs on.
void Load(ImageFilter* f, const OverlaySettings& s)
{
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
    // The ranges join without gaps, each start being the previous start plus its size, and end at
    // 1624 + 4 = 1628. The numbers are written out, so a change of layout in OverlaySettings has
    // to be repeated here or failures will name the wrong field.
    static const Field fields[] = {
        {0, 4, "magic"},          {4, 260, "nodeName"},       {264, 4, "x"},
        {268, 4, "y"},            {272, 4, "color.r"},        {276, 4, "color.g"},
        {280, 4, "color.b"},      {284, 1280, "lines"},       {1564, 28, "font (before the face)"},
        {1592, 32, "lfFaceName"}, {1624, 4, "size"},
    };
    for (const Field& f : fields)
        if (offset >= f.start && offset < f.start + f.size) {
            std::string name = f.name;
            // The five lines share one entry, 256 bytes each. Offset 800 gives (800 - 284) / 256 =
            // 2, so the name is `lines[2]`; the number after the plus sign still counts from 284
            // and reads 516.
            if (f.start == 284)
                name += "[" + std::to_string((offset - 284) / 256) + "]";
            return name + " +" + std::to_string(offset - f.start);
        }
    return "past the block";
}

/// The first bytes that differ, named by field; empty when the blocks are equal.
std::string ByteDifferences(const Block& expected, const Block& actual)
{
    std::string s;
    int shown = 0;
    // Only the length both blocks share is compared, and the report stops after six bytes so that
    // a shifted block does not flood the output. A size of 25 where 24 was expected reads `size
    // +0: 24 expected, 25 seen; `.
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
[[maybe_unused]] std::string SettingsDifferences(const OverlaySettings& expected, const OverlaySettings& actual)
{
    // Work is done on copies because `clean` overwrites bytes. The text comparison comes first,
    // while the fields are as given; the byte comparison follows once the tails are zeroed, so a
    // differing text is reported both as text and byte by byte.
    OverlaySettings a = expected, b = actual;
    std::string s;
    auto clean = [](OverlaySettings& settings) {
        ForEachTextField(settings, [](char* field, size_t width) {
            // `strnlen` stops at the field's width, so a field without a terminator gives n equal
            // to width and the memset clears nothing.
            const size_t n = strnlen(field, width);
            std::memset(field + n, 0, width - n);
        });
    };
    ForEachTextField(a, [&](char* field, size_t width) {
        // The matching field of `b` is found by its byte offset within `a`, which holds because
        // both are the same type. strcmp runs only when both fields are terminated within their
        // width; otherwise the byte comparison has to show the difference.
        const char* other = reinterpret_cast<char*>(&b) + (field - reinterpret_cast<char*>(&a));
        if (strnlen(field, width) < width && strnlen(other, width) < width && std::strcmp(field, other) != 0)
            s += FieldAt(size_t(field - reinterpret_cast<char*>(&a))) + ": \"" + field + "\" expected, \"" +
                 other + "\" seen; ";
    });
    clean(a);
    clean(b);
    return s + ByteDifferences(AsBlock(a), AsBlock(b));
}

/// Fills a text field: the text, its terminator, then a pattern that a copy
/// of the whole field keeps and a copy of the text does not reach.
void PutText(char* field, size_t width, const char* text)
{
    // The text and its terminator must fit in the field, as nothing here checks the width. For "4"
    // in a 256-byte line the result is the digit, a zero and 254 bytes of 0x5A.
    std::memset(field, 0x5A, width);
    std::memcpy(field, text, std::strlen(text) + 1);
}

/// A block in which every field differs from the defaults, with patterned
/// bytes after every terminator; its colour is exact in packed RGB.
OverlaySettings RichSettings()
{
    OverlaySettings s = DefaultOverlaySettings();
    PutText(s.nodeName, sizeof s.nodeName, "Lamp post");
    // The two ends of the int range show up any narrowing, clamping or arithmetic on the way
    // through load and save.
    s.x = INT_MIN;
    s.y = INT_MAX;
    s.color = Color(RGB(64, 128, 255));
    // The lines cover an empty one, one with trailing spaces that trimming would lose, and one of
    // a single character.
    const char* lines[] = {"First line", "", "third, with spaces  ", "4", "the fifth line of five"};
    for (int i = 0; i < 5; ++i)
        PutText(s.lines[i], sizeof s.lines[i], lines[i]);
    s.font = TestFont("Times New Roman", 10, FW_BOLD, 1);
    s.font.lfUnderline = 1;
    // The face is written a second time to put the pattern behind its terminator: 15 letters and a
    // zero leave 16 patterned bytes in the 32-byte field.
    PutText(s.font.lfFaceName, sizeof s.font.lfFaceName, "Times New Roman");
    s.size = 24;
    return s;
}

// ---------------------------------------------------------------------------
// Dialog template resources.

/// A name or a resource ordinal, as dialog templates store them.
struct NameOrOrdinal {
    // With `ordinal` false and an empty name the template stored nothing at all; ExpectTemplate
    // relies on that to check for no menu and no class.
    bool ordinal = false;
    WORD number = 0;
    std::string name;  ///< narrow copy; only 7-bit text is expected
};

// Positions and sizes are in dialog units, which the platform scales by the dialog's font, not in
// pixels.
struct TemplateItem {
    DWORD style, exStyle;
    short x, y, cx, cy;
    WORD id;
    NameOrOrdinal windowClass;
    NameOrOrdinal text;
    WORD extraBytes;
};

// ReadTemplate returns one of these even when it fails: a resource that is not found leaves all
// the defaults, and an extended template stops after the style. `complete` stays false in both
// cases.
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

// A cursor over bytes it does not own. The first read that would pass the end clears `ok_` for
// good, returns zero and leaves the position alone, so a caller can run through a series of reads
// and ask Ok() once afterwards.
class TemplateReader {
public:
    TemplateReader(const BYTE* data, size_t size) : data_(data), size_(size) {}

    bool Ok() const { return ok_; }
    // Rounds the offset from the start of the resource up to a multiple of four: 29 becomes 32,
    // and 32 stays. The position may land past the end; the next Read then fails.
    void Align() { pos_ = (pos_ + 3) & ~size_t(3); }
    template <class T>
    T Read()
    {
        T v{};
        if (pos_ + sizeof v > size_) {
            ok_ = false;
            return v;
        }
        std::memcpy(&v, data_ + pos_, sizeof v);
        pos_ += sizeof v;
        return v;
    }
    std::string ReadString()
    {
        std::string s;
        // Testing `ok_` ends the loop on a string that is cut off as well as on its terminator.
        // Characters from 128 up become a question mark, so they cannot pass for the expected
        // text.
        for (WORD c = Read<WORD>(); ok_ && c != 0; c = Read<WORD>())
            s += c < 128 ? char(c) : '?';
        return s;
    }
    NameOrOrdinal ReadNameOrOrdinal()
    {
        NameOrOrdinal n;
        // The first word decides the form: 0xFFFF means that an ordinal follows, 0 means nothing
        // is stored, and any other value is already the first character. That character has been
        // consumed, so it is put in front of the rest: for "OK", `first` is O and ReadString
        // supplies K.
        const WORD first = Read<WORD>();
        if (first == 0xFFFF) {
            n.ordinal = true;
            n.number = Read<WORD>();
        } else if (first != 0) {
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
    // An extended template starts with version 1 and signature 0xFFFF where a plain one has its
    // style. Its later fields are laid out differently, so reading on as a plain one would yield
    // nonsense.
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
    // The point size and face are stored only when this style is set. Reading them without it
    // would consume the start of the items.
    if (t.style & DS_SETFONT) {
        t.pointSize = r.Read<WORD>();
        t.face = r.ReadString();
    }
    for (WORD i = 0; i < count && r.Ok(); ++i) {
        // Each item starts on a four-byte boundary, while the strings before it may end on any
        // even offset. Without this step the fields after the first odd-length text would be read
        // shifted.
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
        // An item cut off by the end of the resource is dropped, so the item count falls short and
        // `complete` is false.
        if (r.Ok())
            t.items.push_back(item);
    }
    t.complete = r.Ok() && t.items.size() == count;
    return t;
}

/// The class an item's window gets: the predefined atoms by their names.
std::string ClassName(const NameOrOrdinal& c)
{
    if (!c.ordinal)
        return c.name;
    // Dialog templates store the six predefined window classes as these atoms in place of a name;
    // other classes, such as CustEdit, come with their name.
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

// The pointers are borrowed, so a string whose `c_str()` goes in here must outlive the table.
// `label` serves only to name the item in failure messages.
struct ExpectedItem {
    const char* label;
    WORD id;
    const char* windowClass;  ///< compared without case, as the platform does
    const char* text;         ///< null: the text is the resource number `picture`
    WORD picture;
    short x, y, cx, cy;
    DWORD style;              ///< besides WS_CHILD | WS_VISIBLE
};

// `style` leaves out DS_SETFONT, which ExpectTemplate adds for both dialogs.
struct ExpectedDialog {
    const char* caption;
    short x, y, cx, cy;
    DWORD style;
};

// Items are compared by position, so their order in the template is part of what is checked; it
// also sets the order in which Tab moves. The ASSERTs leave only this helper.
void ExpectTemplate(const DialogTemplate& t, const ExpectedDialog& d, const std::vector<ExpectedItem>& items)
{
    ASSERT_FALSE(t.extended) << "a plain DLGTEMPLATE";
    EXPECT_TRUE(t.complete) << "every item lies inside the resource";
    EXPECT_EQ(d.caption, t.caption);
    // The exclusive or prints just the style bits in which the two sides differ.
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
    // This has to be an ASSERT: the loop indexes `t.items` by the expected count and would run
    // past the end of a shorter list.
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
        EXPECT_EQ(WS_CHILD | WS_VISIBLE | e.style, a.style)
            << std::hex << "styles differ by 0x" << ((WS_CHILD | WS_VISIBLE | e.style) ^ a.style);
        EXPECT_EQ(0u, a.exStyle);
        EXPECT_EQ(0, a.extraBytes);
    }
}

// The id -1 that static items usually get, as it is stored in a 16-bit field.
constexpr WORD kNoId = 0xFFFF;
constexpr DWORD kLabel = WS_GROUP;
constexpr DWORD kButton = BS_PUSHBUTTON | WS_TABSTOP;
constexpr DWORD kLineBox = ES_LEFT | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP;

/// The maker's copyright notice as the filter answers it.
std::string CopyrightNotice()
{
    // The text is copied into a string before the filter that answered it is deleted. Without a
    // filter the placeholder text makes the template comparison fail, rather than a null call
    // crash the program.
    ImageFilter* f = NewFilter();
    const std::string notice = f ? f->CopyrightText() : "no filter";
    delete f;
    return notice;
}

TEST(Resources, ControlDialogTemplateItemByItem)
{
    ASSERT_NE(nullptr, Plugin()) << ModulePath();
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
    ExpectTemplate(ReadTemplate(Plugin(), 102),
                   {kControlCaption, 0, 0, 189, 205, WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME},
                   items);
}

TEST(Resources, AboutTemplateItemByItemWithTheMakersTexts)
{
    ImageFilter* f = NewFilter();
    ASSERT_NE(nullptr, f);
    const std::string author = f->AuthorText();
    const std::string copyright = f->CopyrightText();
    delete f;
    const auto description = reinterpret_cast<LibDescriptionFn>(
        reinterpret_cast<void*>(GetProcAddress(Plugin(), "LibDescription")));
    ASSERT_NE(nullptr, description);
    // The exported description must consist of the product name, a comma and the very notice that
    // the filter returns.
    EXPECT_EQ("Vellumark, " + copyright, description()) << "one copyright notice everywhere";

    // The logo is the one item with a null text: its entry names bitmap 201, which the logo test
    // below examines.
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
    ASSERT_NE(nullptr, found);
    const DWORD size = SizeofResource(Plugin(), found);
    const auto* data = static_cast<const BYTE*>(LockResource(LoadResource(Plugin(), found)));
    ASSERT_NE(nullptr, data);
    // The header is copied out only after this check, so a truncated resource ends the test
    // instead of being read past its end.
    ASSERT_GE(size, sizeof(BITMAPINFOHEADER));
    BITMAPINFOHEADER h;
    std::memcpy(&h, data, sizeof h);
    EXPECT_EQ(sizeof h, h.biSize) << "a plain BITMAPINFOHEADER";
    EXPECT_EQ(130, h.biWidth);
    EXPECT_EQ(32, h.biHeight) << "bottom-up, 32 rows";
    EXPECT_EQ(1, h.biPlanes);
    EXPECT_EQ(8, h.biBitCount);
    EXPECT_EQ(DWORD(BI_RGB), h.biCompression);
    // In an 8-bit bitmap a colour count of 0 stands for the full 256, so both spellings are
    // accepted.
    EXPECT_TRUE(h.biClrUsed == 0 || h.biClrUsed == 256) << h.biClrUsed;
    // Rows are padded to four bytes: 133 with the low two bits cleared is 132. The whole is then
    // 40 + 256 * 4 + 132 * 32 = 5288 bytes, with no file header, since bitmap resources are stored
    // without one.
    const DWORD stride = (130 + 3) & ~3u;
    EXPECT_EQ(sizeof h + 256 * sizeof(RGBQUAD) + stride * 32, size) << "header, 256 colours, pixels";

    // The platform reads it as such.
    auto bitmap = static_cast<HBITMAP>(
        LoadImageA(Plugin(), MAKEINTRESOURCEA(201), IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
    ASSERT_NE(nullptr, bitmap);
    DIBSECTION dib{};
    // GetObject fills a whole DIBSECTION only for a bitmap that is one, which is why the image is
    // loaded with LR_CREATEDIBSECTION.
    ASSERT_EQ(int(sizeof dib), GetObjectA(bitmap, sizeof dib, &dib));
    EXPECT_EQ(130, dib.dsBm.bmWidth);
    EXPECT_EQ(32, dib.dsBm.bmHeight);
    EXPECT_EQ(8, dib.dsBmih.biBitCount);
    DeleteObject(bitmap);
}

// ---------------------------------------------------------------------------
// Fixtures for the dialogs.

/// A visible host window to own the dialogs, and a scene as the host's
/// interface, for one test.
class DialogTest : public ::testing::Test {
protected:
    // The host interface is set before the filter is made, so the filter finds the scene from its
    // construction on.
    void SetUp() override
    {
        ASSERT_NE(nullptr, Plugin()) << ModulePath();
        WNDCLASSA wc{};
        wc.lpfnWndProc = DefWindowProcA;
        wc.hInstance = GetModuleHandleA(nullptr);
        wc.lpszClassName = "VmTestHostWindow";
        // The result is not checked because the class stays registered after the first test and
        // later attempts fail harmlessly; the window assertion below covers a real failure.
        RegisterClassA(&wc);
        parent = CreateWindowExA(0, wc.lpszClassName, "host", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 150, 100, 700,
                                 500, nullptr, nullptr, wc.hInstance, nullptr);
        ASSERT_NE(nullptr, parent);
        SetHostInterface(&scene);
        filter = NewFilter();
        ASSERT_NE(nullptr, filter);
    }
    // Runs even when SetUp stopped early, so `filter` and `parent` may be null here. The filter
    // goes first, while the scene is still installed, and the interface is cleared before the
    // `scene` member is destroyed.
    void TearDown() override
    {
        delete filter;
        SetHostInterface(nullptr);
        if (parent)
            DestroyWindow(parent);
    }

    // Blocks until the dialog has closed and returns the filter's answer. Without `f` the
    // fixture's own filter is shown.
    INT_PTR ShowControl(DialogDriver& driver, ImageFilter* f = nullptr)
    {
        ImageFilter* target = f ? f : filter;
        return driver.Run([&] { return INT_PTR(target->ShowControl(parent)); });
    }

    HWND parent = nullptr;
    Scene scene;
    ImageFilter* filter = nullptr;
};

// ---------------------------------------------------------------------------
// About box.

enum class Close { OkButton, CancelButton, Enter, Escape, CloseBox };

/// Ends `dialog` the way the user would: Enter and Esc go to the focused control.
void CloseDialog(HWND dialog, Close how)
{
    // GetFocus sees only the calling thread's focus, so this has to run on the dialog's thread,
    // from inside a driver step. CancelButton needs a dialog that has such a button; the About box
    // has none, and its cases leave it out.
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

// Lets the test library print a case by its label in place of its raw bytes.
void PrintTo(const AboutCase& c, std::ostream* os) { *os << c.label; }

class AboutBoxCloses : public DialogTest, public ::testing::WithParamInterface<AboutCase> {};

TEST_P(AboutBoxCloses, WithItsAnswerAndTheSettingsUntouched)
{
    Load(filter, RichSettings());
    const Block before = Save(filter);
    DialogDriver driver;
    // The focus is checked in a step of its own, before the step that closes the box can change
    // it.
    driver.Then(kAboutCaption, [](HWND dialog) {
        EXPECT_EQ(GetDlgItem(dialog, IDOK), GetFocus()) << "the focus starts on OK";
    });
    driver.Then(kAboutCaption, [&](HWND dialog) { CloseDialog(dialog, GetParam().how); });
    const INT_PTR result = driver.Run([&] { return INT_PTR(filter->ShowAboutBox(parent)); });
    EXPECT_TRUE(driver.Completed()) << driver.Describe();
    EXPECT_EQ(GetParam().result, result);
    // One dialog for two steps shows that both ran in the same box; the assertion also guards the
    // index below.
    ASSERT_EQ(1u, driver.Seen().size()) << driver.Describe();
    EXPECT_EQ(parent, driver.Seen()[0].owner);
    EXPECT_EQ("", ByteDifferences(before, Save(filter)));
}

// Enter presses the default button, so it answers like OK. Esc and the close box reach a standard
// dialog as IDCANCEL even though this template has no Cancel button.
const AboutCase kAboutCases[] = {
    {"OK button", Close::OkButton, 1},
    {"Enter", Close::Enter, 1},
    {"Esc", Close::Escape, 0},
    {"close box", Close::CloseBox, 0},
};

INSTANTIATE_TEST_SUITE_P(Ways, AboutBoxCloses, ::testing::ValuesIn(kAboutCases), LabelAsName());

TEST_F(DialogTest, AboutBoxOpensCentredOverItsParentWithTheArrowAndTheLogo)
{
    // A different cursor is set beforehand, so an arrow seen later must come from opening the box
    // and not from what was there already.
    SetCursor(LoadCursorA(nullptr, IDC_CROSS));
    SIZE logo{};
    DialogDriver driver;
    driver.Then(kAboutCaption, [&](HWND dialog) {
        // Only the style is looked at, not the class. The same low bits are 7 in the group box and
        // 1 in the OK button, so neither passes for SS_BITMAP. If no item matches, `logo` stays
        // zero and the size checks fail.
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
    // The centres are compared with a tolerance of one pixel because an odd size cannot be centred
    // exactly: the host spans 150 to 850 with its centre at 500, and a box 301 wide lies half a
    // pixel off.
    EXPECT_NEAR((host.left + host.right) / 2.0, (seen.rect.left + seen.rect.right) / 2.0, 1.0);
    EXPECT_NEAR((host.top + host.bottom) / 2.0, (seen.rect.top + seen.rect.bottom) / 2.0, 1.0);
    // The size is that of the bitmap in pixels, not the template's 90 by 15 units, because a
    // bitmap static resizes itself to its picture.
    EXPECT_EQ(130, logo.cx);
    EXPECT_EQ(32, logo.cy);
}

}  // namespace
