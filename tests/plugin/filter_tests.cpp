// The filter object: its settings block, its identity and the frame render.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "filter/text_overlay_filter.h"
#include "hostlib/hostlib.h"
#include "tests/support/glyph_oracle.h"
#include "tests/support/param_names.h"
#include "tests/support/platform_ledger.h"

namespace {

using Block = std::vector<unsigned char>;

Block Save(TextOverlayFilter& f)
{
    Block b(f.EvaluateConfigure(), 0xAB);
    EXPECT_EQ(1, f.SaveConfigure(b.data()));
    return b;
}

template <class T>
T At(const Block& b, size_t offset)
{
    T v;
    std::memcpy(&v, b.data() + offset, sizeof v);
    return v;
}

template <class T>
void Put(Block& b, size_t offset, T v)
{
    std::memcpy(b.data() + offset, &v, sizeof v);
}

void PutText(Block& b, size_t offset, const char* text) { std::memcpy(b.data() + offset, text, std::strlen(text) + 1); }

// Offsets as the stored block has them; the test does not take them from the
// layout definition it checks.
TEST(SettingsBlock, NewFilterWritesTheDefaultBlock)
{
    TextOverlayFilter f;
    EXPECT_EQ(1628u, f.EvaluateConfigure());
    const Block b = Save(f);
    ASSERT_EQ(1628u, b.size());
    EXPECT_EQ((Block{0x10, 0x0E, 0xE9, 0x6F}), Block(b.begin(), b.begin() + 4));

    Block expected(1628, 0);
    Put<uint32_t>(expected, 0, 0x6FE90E10);
    Put<int32_t>(expected, 264, 0);
    Put<int32_t>(expected, 268, 0);
    Put<float>(expected, 272, 1.0f);
    Put<float>(expected, 276, 1.0f);
    Put<float>(expected, 280, 1.0f);
    PutText(expected, 284, "Orvantic");
    Put<int32_t>(expected, 1564, 10);   // lfHeight
    Put<int32_t>(expected, 1580, 400);  // lfWeight
    expected[1588] = 8;                 // lfOutPrecision
    expected[1590] = 2;                 // lfQuality
    PutText(expected, 1592, "Arial");
    Put<int32_t>(expected, 1624, 10);  // size
    for (size_t i = 0; i < b.size(); ++i)
        ASSERT_EQ(expected[i], b[i]) << "offset " << i;
}

TEST(SettingsBlock, SaveToNullWritesNothingAndAnswersZero)
{
    TextOverlayFilter f;
    EXPECT_EQ(0, f.SaveConfigure(nullptr));
}

Block EditedBlock()
{
    TextOverlayFilter f;
    Block b = Save(f);
    PutText(b, 4, "Ball");
    Put<int32_t>(b, 264, -12);
    Put<int32_t>(b, 268, 345);
    Put<float>(b, 272, 0.25f);
    PutText(b, 284 + 256 * 2, "third line");
    PutText(b, 284 + 256 * 4, "fifth");
    Put<int32_t>(b, 1580, 700);
    PutText(b, 1592, "Courier New");
    Put<int32_t>(b, 1624, 22);
    return b;
}

TEST(SettingsBlock, RefusedMagicLeavesEveryByteAsItWas)
{
    const struct {
        const char* label;
        uint32_t word;
    } cases[] = {
        {"zero", 0},
        {"magic rotated by a byte", 0x106FE90E},
        {"magic byte-swapped", 0x100EE96F},
        {"magic plus one", 0x6FE90E11},
        {"all bits set", 0xFFFFFFFF},
    };
    for (const auto& c : cases) {
        TextOverlayFilter f;
        Block edited = EditedBlock();
        ASSERT_EQ(1, f.LoadConfigure(edited.data()));
        const Block before = Save(f);
        Block foreign = EditedBlock();
        PutText(foreign, 284, "must not arrive");
        Put<uint32_t>(foreign, 0, c.word);
        EXPECT_EQ(0, f.LoadConfigure(foreign.data())) << c.label;
        EXPECT_EQ(before, Save(f)) << c.label;
    }
    TextOverlayFilter fresh;
    const Block defaults = Save(fresh);
    Block zero(1628, 0);
    EXPECT_EQ(0, fresh.LoadConfigure(zero.data()));
    EXPECT_EQ(defaults, Save(fresh)) << "a new filter keeps its defaults";
    EXPECT_EQ(0, fresh.LoadConfigure(nullptr));
}

TEST(SettingsBlock, BlockCarriesFromOneFilterToAnother)
{
    TextOverlayFilter first;
    Block edited = EditedBlock();
    // Bytes after a terminator carry no meaning, but a stored block keeps them.
    edited[4 + 10] = 'x';
    edited[284 + 100] = 'y';
    ASSERT_EQ(1, first.LoadConfigure(edited.data()));
    const Block saved = Save(first);
    EXPECT_EQ(edited, saved);
    TextOverlayFilter second;
    ASSERT_EQ(1, second.LoadConfigure(const_cast<unsigned char*>(saved.data())));
    EXPECT_EQ(saved, Save(second));
    EXPECT_STREQ("Ball", second.settings.nodeName);
}

TEST(SettingsBlock, TextFieldsWithoutTerminatorAreCutAtTheirWidth)
{
    TextOverlayFilter f;
    Block b = Save(f);
    std::memset(b.data() + 4, 'N', 260);
    for (int i = 0; i < 5; ++i)
        std::memset(b.data() + 284 + 256 * i, 'A' + i, 256);
    std::memset(b.data() + 1592, 'F', 32);
    ASSERT_EQ(1, f.LoadConfigure(b.data()));
    EXPECT_EQ(259u, strnlen(f.settings.nodeName, 260));
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(255u, strnlen(f.settings.lines[i], 256));
    EXPECT_EQ(31u, strnlen(f.settings.font.lfFaceName, 32));
    // The fields right after each text are untouched.
    EXPECT_EQ(At<int32_t>(b, 264), f.settings.x);
    EXPECT_EQ(At<int32_t>(b, 1624), f.settings.size);

    MemoryStorage storage(8, 8);
    Bitmap bitmap(&storage);
    f.SetSource(&bitmap);
    EXPECT_EQ(1, f.RenderFrame(nullptr));
}

TEST(Identity, EveryFilterAnswersTheSameIdentity)
{
    TextOverlayFilter a, b;
    for (TextOverlayFilter* f : {&a, &b}) {
        EXPECT_STREQ("Vellumark", f->DescriptionText());
        EXPECT_EQ(1877544464u, f->VersionNumber());
        EXPECT_EQ(6u, f->CapabilityFlags());
        EXPECT_NE(nullptr, f->AuthorText());
        EXPECT_NE(nullptr, f->CopyrightText());
    }
    EXPECT_EQ(a.DescriptionText(), b.DescriptionText());
    EXPECT_EQ(a.AuthorText(), b.AuthorText());
    EXPECT_EQ(a.CopyrightText(), b.CopyrightText());
}

// ---- The frame render ------------------------------------------------------

/// A frame with a patterned storage, render information from a camera at the
/// origin looking down -z with a 90 degree field of view, and a scene.
struct RenderBed {
    explicit RenderBed(int w = 96, int h = 64) : storage(w, h), bitmap(&storage), before(PatternFrame(w, h))
    {
        std::copy(before.pixels.begin(), before.pixels.end(), storage.Pixels());
        info.renderTime = 0;
        info.worldToCam = Matrix3::Identity();
        info.devWidth = w;
        info.devHeight = h;
        info.fieldOfView = float(3.14159265358979323846 / 2);
        storage.SetRenderInfo(&info);
        SetHostInterface(&scene);
        filter.SetSource(&bitmap);
    }
    ~RenderBed() { SetHostInterface(nullptr); }

    void SetLines(std::vector<const char*> lines)
    {
        for (int i = 0; i < 5; ++i)
            std::strcpy(filter.settings.lines[i], i < int(lines.size()) ? lines[i] : "");
    }

    /// The frame as the lines of the current settings should leave it, from the
    /// platform's own glyphs.
    FramePixels Expected(const FramePixels& from, int32_t x, int32_t y) const
    {
        return StampedLines(from, filter.settings, x, y);
    }

    MemoryStorage storage;
    Bitmap bitmap;
    FramePixels before;
    RenderInfo info;
    Scene scene;
    TextOverlayFilter filter;
};

TEST(FrameRender, WithoutSourceAnswersZeroAndChangesNothing)
{
    RenderBed bed;
    std::strcpy(bed.filter.settings.nodeName, "Ball");
    bed.scene.AddNode("Ball")->AddKey(0, Point3{0.1f, 0.1f, -1.0f});
    bed.filter.settings.font.lfHeight = 77;
    bed.filter.SetSource(nullptr);
    const Block before = Save(bed.filter);
    EXPECT_EQ(0, bed.filter.RenderFrame(nullptr));
    EXPECT_EQ(before, Save(bed.filter));
}

struct LinesCase {
    const char* label;
    std::vector<const char*> lines;
    int32_t x, y, size, lfHeight;
    float r, g, b;
};

void PrintTo(const LinesCase& c, std::ostream* os) { *os << c.label; }

const LinesCase kLinesCases[] = {
    {"default line", {"Orvantic"}, 0, 0, 10, 10, 1, 1, 1},
    {"empty first line keeps its place", {"", "A"}, 5, 3, 14, 14, 1, 1, 1},
    {"five lines in colour", {"one", "Two", "3", "four", "Five!"}, 2, 1, 12, 12, 0.25f, 0.5f, 1},
    {"stored font height is overridden", {"Hg", "Hg"}, 4, 4, 16, 33, 1, 1, 1},
    {"size zero puts every line on one top", {"ab", "", "  cd"}, 3, 20, 0, 10, 1, 0, 0},
    {"negative size goes up the frame", {"Up", "Up", "Up"}, 10, 40, -14, 10, 0, 1, 0},
    {"text across the frame's edges", {"WWWWWWWWWWWWW", "", "", "", "gjpqy"}, -5, -4, 15, 15, 1, 1, 1},
};

class FrameRenderLines : public ::testing::TestWithParam<LinesCase> {};

TEST_P(FrameRenderLines, StampsEachNonEmptyLineAtItsPlace)
{
    const LinesCase& c = GetParam();
    RenderBed bed;
    bed.SetLines(c.lines);
    bed.filter.settings.x = c.x;
    bed.filter.settings.y = c.y;
    bed.filter.settings.size = c.size;
    bed.filter.settings.font.lfHeight = c.lfHeight;
    bed.filter.settings.color = Color(c.r, c.g, c.b);
    const FramePixels expected = bed.Expected(bed.before, c.x, c.y);

    EXPECT_EQ(1, bed.filter.RenderFrame(nullptr));
    EXPECT_EQ("", FirstDifferences(expected, bed.storage.Pixels()));
    EXPECT_EQ(c.size, bed.filter.settings.font.lfHeight);
    EXPECT_EQ(c.size, At<int32_t>(Save(bed.filter), 1564)) << "the rewritten height is saved";
}

INSTANTIATE_TEST_SUITE_P(Render, FrameRenderLines, ::testing::ValuesIn(kLinesCases), LabelAsName());

TEST(FrameRender, AllLinesEmptyLeavesThePixelsButStillAnchorsAndSetsTheHeight)
{
    RenderBed bed;
    bed.SetLines({});
    std::strcpy(bed.filter.settings.nodeName, "Ball");
    bed.scene.AddNode("Ball")->AddKey(0, Point3{0.0f, 0.0f, -1.0f});
    bed.filter.settings.size = 25;
    EXPECT_EQ(1, bed.filter.RenderFrame(nullptr));
    EXPECT_EQ("", FirstDifferences(bed.before, bed.storage.Pixels()));
    EXPECT_EQ(25, bed.filter.settings.font.lfHeight);
    EXPECT_EQ(48, bed.filter.settings.x);
    EXPECT_EQ(32, bed.filter.settings.y);
}

TEST(FrameRender, SameSettingsOnFramesOfTwoSizesUsePixelsOfEach)
{
    for (int w : {40, 200}) {
        RenderBed bed(w, w / 2);
        bed.SetLines({"Same", "place"});
        bed.filter.settings.x = 6;
        bed.filter.settings.y = 2;
        const FramePixels expected = bed.Expected(bed.before, 6, 2);
        EXPECT_EQ(1, bed.filter.RenderFrame(nullptr));
        EXPECT_EQ("", FirstDifferences(expected, bed.storage.Pixels())) << w << " pixels wide";
    }
}

TEST(FrameRender, PositionsAtTheLimitsOfThirtyTwoBitsDoNotWrapIntoTheFrame)
{
    const int32_t big = std::numeric_limits<int32_t>::max();
    const int32_t small = std::numeric_limits<int32_t>::min();
    const struct {
        const char* label;
        int32_t x, y, size;
    } cases[] = {
        {"largest y and size", 0, big, big},
        {"smallest y and size", 0, small, small},
        {"largest x", big, 0, 10},
        {"lines below the largest y", 0, big - 20, 10},
        {"smallest size goes up past the smallest y", 0, 10, small},
        {"smallest x and y, largest size", small, small, big},
    };
    for (const auto& c : cases) {
        RenderBed bed(32, 32);
        bed.SetLines({"W", "W", "W", "W", "W"});
        bed.filter.settings.x = c.x;
        bed.filter.settings.y = c.y;
        bed.filter.settings.size = c.size;
        EXPECT_EQ(1, bed.filter.RenderFrame(nullptr)) << c.label;
        const FramePixels expected = bed.Expected(bed.before, c.x, c.y);
        EXPECT_EQ("", FirstDifferences(expected, bed.storage.Pixels())) << c.label;
    }
}

TEST(FrameRender, FrameTooLargeForItsWorkingCopyAnswersZeroAndKeepsTheSettings)
{
    class HugeStorage : public BitmapStorage {
    public:
        WORD Width() override { return 65535; }
        WORD Height() override { return 65535; }
        int ReadPixelRow(int, int, int, BMM_Color_64*) override { return ++traffic, 1; }
        int WritePixelRow(int, int, int, const BMM_Color_64*) override { return ++traffic, 1; }
        RenderInfo* GetRenderInfo() override { return &info; }
        RenderInfo info{};
        int traffic = 0;
    } storage;
    storage.info.worldToCam = Matrix3::Identity();
    storage.info.devWidth = storage.info.devHeight = 65535;
    storage.info.fieldOfView = 1.0f;
    Scene scene;
    scene.AddNode("Ball")->AddKey(0, Point3{0.0f, 0.0f, -1.0f});
    SetHostInterface(&scene);
    Bitmap bitmap(&storage);
    TextOverlayFilter f;
    std::strcpy(f.settings.nodeName, "Ball");
    f.settings.font.lfHeight = 3;
    const Block before = Save(f);
    f.SetSource(&bitmap);
    EXPECT_EQ(0, f.RenderFrame(nullptr));
    EXPECT_EQ(0, storage.traffic);
    EXPECT_EQ(before, Save(f));
    SetHostInterface(nullptr);
}

TEST(FrameRender, MemoryErrorEndsOneLineAndTheFrameIsStillCommitted)
{
    RenderBed bed;
    bed.SetLines({"AB", "CD"});
    LOGFONTA font = bed.filter.settings.font;
    const BMM_Color_64 white{65535, 65535, 65535, 65535};
    FramePixels expected = Stamp(bed.before, GlyphCoverage(font, 0, 0, "A"), white);
    expected = Stamp(expected, GlyphCoverage(font, 0, 10, "CD"), white);
    PlatformLedger ledger(GetModuleHandleA(nullptr));
    ASSERT_TRUE(ledger.Installed());
    ledger.failGlobalAllocCall = 2;  // block A of "B"
    EXPECT_EQ(1, bed.filter.RenderFrame(nullptr));
    EXPECT_EQ(1u, ledger.messageBoxes.size());
    EXPECT_TRUE(ledger.AllReleased()) << ledger.Describe();
    EXPECT_EQ("", FirstDifferences(expected, bed.storage.Pixels()));
}

/// A frame in memory whose storage refuses one row read or one row write, and
/// records the rows asked for. A refused read leaves the row half filled with
/// white.
class RefusingStorage : public MemoryStorage {
public:
    RefusingStorage(int w, int h, int refuseRead, int refuseWrite)
        : MemoryStorage(w, h), refuseRead_(refuseRead), refuseWrite_(refuseWrite)
    {
    }
    int ReadPixelRow(int x, int y, int count, BMM_Color_64* pixels) override
    {
        readRows.push_back(y);
        if (y != refuseRead_)
            return MemoryStorage::ReadPixelRow(x, y, count, pixels);
        std::fill(pixels, pixels + count / 2, BMM_Color_64{65535, 65535, 65535, 65535});
        return 0;
    }
    int WritePixelRow(int x, int y, int count, const BMM_Color_64* pixels) override
    {
        writtenRows.push_back(y);
        return y == refuseWrite_ ? 0 : MemoryStorage::WritePixelRow(x, y, count, pixels);
    }
    std::vector<int> readRows;
    std::vector<int> writtenRows;

private:
    int refuseRead_;
    int refuseWrite_;
};

struct RefusedRowCase {
    const char* label;
    int refuseRead;   ///< the row whose read is refused, -1 for none
    int refuseWrite;  ///< the row whose write is refused, -1 for none
};

void PrintTo(const RefusedRowCase& c, std::ostream* os) { *os << c.label; }

const RefusedRowCase kRefusedRowCases[] = {
    {"first row read", 0, -1},    {"row read under the text", 9, -1},    {"last row read", 47, -1},
    {"first row written", -1, 0}, {"row written under the text", -1, 9}, {"last row written", -1, 47},
};

std::vector<int> RowsUpTo(int last)
{
    std::vector<int> rows;
    for (int y = 0; y <= last; ++y)
        rows.push_back(y);
    return rows;
}

class FrameRenderRefusedRow : public ::testing::TestWithParam<RefusedRowCase> {};

// The frame keeps its pixels where the bitmap did not take the text; the box
// is the canvas's memory-error box, naming the row; the frame is not counted
// as processed.
TEST_P(FrameRenderRefusedRow, StopsAtTheRowWithTheErrorBoxAndAnswersZero)
{
    const RefusedRowCase& c = GetParam();
    const int w = 80, h = 48;
    HWND owner = CreateWindowA("STATIC", "render", WS_OVERLAPPED, 0, 0, 50, 50, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, owner);
    RefusingStorage storage(w, h, c.refuseRead, c.refuseWrite);
    const FramePixels before = PatternFrame(w, h);
    std::copy(before.pixels.begin(), before.pixels.end(), storage.Pixels());
    Bitmap bitmap(&storage);
    TextOverlayFilter filter;
    for (int i = 0; i < 5; ++i)
        std::strcpy(filter.settings.lines[i], "WgWgWgWg");
    filter.settings.size = 11;
    filter.settings.font.lfHeight = 30;
    filter.SetSource(&bitmap);
    const Block settingsBefore = Save(filter);
    const FramePixels stamped = StampedLines(before, filter.settings, 0, 0);
    ASSERT_NE("", FirstDifferences(before, stamped.pixels.data()));

    PlatformLedger ledger(GetModuleHandleA(nullptr));
    ASSERT_TRUE(ledger.Installed());
    EXPECT_EQ(0, filter.RenderFrame(owner)) << c.label;

    ASSERT_EQ(1u, ledger.messageBoxes.size()) << c.label;
    const CapturedMessageBox& box = ledger.messageBoxes[0];
    EXPECT_EQ(owner, box.owner);
    EXPECT_EQ("Memory Error", box.caption);
    EXPECT_EQ(UINT(MB_ICONHAND), box.type);
    EXPECT_TRUE(ledger.AllReleased()) << ledger.Describe();
    FramePixels expected = before;
    if (c.refuseRead >= 0) {
        EXPECT_EQ("Unable to read row " + std::to_string(c.refuseRead) + " of the frame.", box.text);
        EXPECT_EQ(RowsUpTo(c.refuseRead), storage.readRows) << "no row is read after the refused one";
        EXPECT_TRUE(storage.writtenRows.empty()) << c.label;
        EXPECT_EQ(settingsBefore, Save(filter)) << "an unread frame leaves the settings as they were";
    } else {
        EXPECT_EQ("Unable to write row " + std::to_string(c.refuseWrite) + " of the frame.", box.text);
        EXPECT_EQ(RowsUpTo(h - 1), storage.readRows);
        EXPECT_EQ(RowsUpTo(c.refuseWrite), storage.writtenRows) << "no row is written after the refused one";
        std::copy(stamped.pixels.begin(), stamped.pixels.begin() + size_t(c.refuseWrite) * w, expected.pixels.begin());
    }
    EXPECT_EQ("", FirstDifferences(expected, storage.Pixels())) << c.label;
    DestroyWindow(owner);
}

INSTANTIATE_TEST_SUITE_P(Render, FrameRenderRefusedRow, ::testing::ValuesIn(kRefusedRowCases), LabelAsName());

TEST(FrameRender, WindowGivenToTheRenderIsTheCanvasWindow)
{
    HWND window = CreateWindowA("STATIC", "render", WS_OVERLAPPED, 0, 0, 50, 50, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, window);
    RenderBed bed;
    bed.SetLines({"AB", "", "CD"});
    {
        PlatformLedger ledger(GetModuleHandleA(nullptr));
        ASSERT_TRUE(ledger.Installed());
        ledger.failGlobalAllocCall = 2;  // block A of "B"
        EXPECT_EQ(1, bed.filter.RenderFrame(window));
        EXPECT_EQ((std::vector<HWND>{window, window}), ledger.dcWindows);
        EXPECT_EQ(ledger.dcWindows, ledger.releaseWindows);
        ASSERT_EQ(1u, ledger.messageBoxes.size());
        EXPECT_EQ(window, ledger.messageBoxes[0].owner);
        EXPECT_TRUE(ledger.AllReleased()) << ledger.Describe();
    }
    DestroyWindow(window);
}

// ---- Anchoring ---------------------------------------------------------------

/// A camera-space point at depth 1 that the frame's projection maps exactly to
/// the float screen position (sx, sy).
Point3 PointProjectingTo(const RenderInfo& ri, float sx, float sy)
{
    Point3 p{0.0f, 0.0f, -1.0f};
    const double f = (ri.devWidth / 2.0) / std::tan(ri.fieldOfView / 2.0);
    p.x = float((sx - ri.devWidth / 2.0) / f);
    p.y = float((ri.devHeight / 2.0 - sy) / f);
    for (int i = 0; i < 100000; ++i) {
        const Point2 s = ri.MapCamToScreen(p);
        if (s.x == sx && s.y == sy)
            break;
        if (s.x != sx)
            p.x = std::nextafter(p.x, s.x < sx ? 1e9f : -1e9f);
        if (s.y != sy)
            p.y = std::nextafter(p.y, s.y < sy ? -1e9f : 1e9f);
    }
    return p;
}

TEST(Anchor, ProjectionRoundsHalfUpAndTruncatesTowardZero)
{
    // Where the answer hangs on the last bit the screen position is reached
    // exactly; near zero a float camera point cannot reach every float, and a
    // few millionths do not matter there. A projection one pixel wide has its
    // centre at 0.5, next to which the floats just below a half can be reached.
    const struct {
        const char* label;
        float screen;
        int32_t pixel;
        int projectionSize;  // the render information's width and height
        bool exact;
    } cases[] = {
        {"a half rounds up", 99.5f, 100, 200, true},
        {"below a half rounds down", 99.49f, 99, 200, true},
        {"the float below a half rounds down", 0.49999997f, 0, 1, true},
        {"an odd whole number past float's halves", 8388609.0f, 8388609, 200, true},
        {"small negative goes to zero", -0.4f, 0, 200, false},
        {"negative beyond a half goes to zero", -0.7f, 0, 200, false},
        {"negative truncates toward zero", -1.6f, -1, 200, false},
    };
    for (const auto& c : cases) {
        RenderBed bed(200, 200);
        bed.info.devWidth = bed.info.devHeight = c.projectionSize;
        const Point3 p = PointProjectingTo(bed.info, c.screen, c.screen);
        const Point2 s = bed.info.MapCamToScreen(p);
        if (c.exact) {
            ASSERT_EQ(c.screen, s.x) << c.label;
            ASSERT_EQ(c.screen, s.y) << c.label;
        }
        ASSERT_NEAR(c.screen, s.x, 1e-4) << c.label;
        ASSERT_NEAR(c.screen, s.y, 1e-4) << c.label;
        bed.scene.AddNode("Ball")->AddKey(0, p);
        std::strcpy(bed.filter.settings.nodeName, "Ball");
        EXPECT_EQ(1, bed.filter.RenderFrame(nullptr)) << c.label;
        EXPECT_EQ(c.pixel, bed.filter.settings.x) << c.label;
        EXPECT_EQ(c.pixel, bed.filter.settings.y) << c.label;
    }
}

TEST(Anchor, FoundNodeMovesTheTextAndTheSavedPositionThenStaysWhenLost)
{
    RenderBed bed;
    bed.SetLines({"Ball", "label"});
    bed.filter.settings.x = 7;
    bed.filter.settings.y = 9;
    std::strcpy(bed.filter.settings.nodeName, "Ball");
    // World-to-camera moves the world by (-1, 0, 0) and the node moves in time.
    bed.info.worldToCam.SetTrans(Point3{-1.0f, 0.0f, 0.0f});
    SceneNode* node = bed.scene.AddNode("Ball");
    node->AddKey(0, Point3{1.25f, 0.25f, -2.0f});    // camera (0.25, 0.25, -2)
    node->AddKey(4800, Point3{1.5f, -0.5f, -2.0f});  // camera (0.5, -0.5, -2)
    bed.info.renderTime = 4800;
    // f = 48: screen (48 + 48 * 0.5 / 2, 32 + 48 * 0.5 / 2) = (60, 44).
    const FramePixels expected = bed.Expected(bed.before, 60, 44);
    EXPECT_EQ(1, bed.filter.RenderFrame(nullptr));
    EXPECT_EQ(60, bed.filter.settings.x);
    EXPECT_EQ(44, bed.filter.settings.y);
    EXPECT_EQ("", FirstDifferences(expected, bed.storage.Pixels()));
    const Block saved = Save(bed.filter);
    EXPECT_EQ(60, At<int32_t>(saved, 264));
    EXPECT_EQ(44, At<int32_t>(saved, 268));

    // A frame without render information cannot anchor: the last position holds.
    RenderBed next;
    next.storage.SetRenderInfo(nullptr);
    ASSERT_EQ(1, next.filter.LoadConfigure(const_cast<unsigned char*>(saved.data())));
    next.scene.AddNode("Ball")->AddKey(0, Point3{0.0f, 0.0f, -1.0f});
    const FramePixels held = next.Expected(next.before, 60, 44);
    EXPECT_EQ(1, next.filter.RenderFrame(nullptr));
    EXPECT_EQ(60, next.filter.settings.x);
    EXPECT_EQ(44, next.filter.settings.y);
    EXPECT_EQ("", FirstDifferences(held, next.storage.Pixels()));
}

TEST(Anchor, UnresolvedAnchorDrawsAtTheStoredPositionWithoutMessage)
{
    const struct {
        const char* label;
        const char* sceneNode;
        bool renderInfo;
        Point3 position;
    } cases[] = {
        {"no node of that name", "Other", true, {0.1f, 0.1f, -1.0f}},
        {"names are compared exactly", "ball", true, {0.1f, 0.1f, -1.0f}},
        {"no render information", "Ball", false, {0.1f, 0.1f, -1.0f}},
        {"node on the camera plane", "Ball", true, {0.5f, 0.5f, 0.0f}},
        {"node at the camera", "Ball", true, {0.0f, 0.0f, 0.0f}},
        {"projection beyond 32 bits", "Ball", true, {1.0f, -1.0f, -1e-30f}},
    };
    for (const auto& c : cases) {
        RenderBed bed;
        bed.SetLines({"Held"});
        bed.filter.settings.x = 11;
        bed.filter.settings.y = 13;
        std::strcpy(bed.filter.settings.nodeName, "Ball");
        bed.scene.AddNode(c.sceneNode)->AddKey(0, c.position);
        if (!c.renderInfo)
            bed.storage.SetRenderInfo(nullptr);
        const FramePixels expected = bed.Expected(bed.before, 11, 13);
        PlatformLedger ledger(GetModuleHandleA(nullptr));
        EXPECT_EQ(1, bed.filter.RenderFrame(nullptr)) << c.label;
        EXPECT_EQ(11, bed.filter.settings.x) << c.label;
        EXPECT_EQ(13, bed.filter.settings.y) << c.label;
        EXPECT_EQ("", FirstDifferences(expected, bed.storage.Pixels())) << c.label;
        EXPECT_TRUE(ledger.messageBoxes.empty()) << c.label;
    }
}

TEST(Anchor, BitmapWithoutStorageCannotAnchorAndDrawsNothing)
{
    Scene scene;
    scene.AddNode("Ball")->AddKey(0, Point3{0.0f, 0.0f, -1.0f});
    SetHostInterface(&scene);
    Bitmap bitmap(nullptr);
    TextOverlayFilter f;
    std::strcpy(f.settings.nodeName, "Ball");
    f.settings.x = 3;
    f.settings.y = 4;
    f.SetSource(&bitmap);
    EXPECT_EQ(1, f.RenderFrame(nullptr));
    EXPECT_EQ(3, f.settings.x);
    EXPECT_EQ(4, f.settings.y);
    SetHostInterface(nullptr);
}

}  // namespace
