// The text canvas against glyphs fetched from the platform itself.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "canvas/text_canvas.h"
#include "hostlib/hostlib.h"
#include "platform/gdi_holders.h"
#include "tests/support/call_failer.h"
#include "tests/support/glyph_oracle.h"
#include "tests/support/import_patch.h"
#include "tests/support/param_names.h"
#include "tests/support/platform_ledger.h"

namespace {

const BMM_Color_64 kWhite{65535, 65535, 65535, 65535};

/// A frame in a MemoryStorage, filled with a pattern, and the bitmap on it.
struct TestFrame {
    explicit TestFrame(int w, int h) : storage(w, h), bitmap(&storage), before(PatternFrame(w, h))
    {
        std::copy(before.pixels.begin(), before.pixels.end(), storage.Pixels());
    }
    MemoryStorage storage;
    Bitmap bitmap;
    FramePixels before;
};

/// Storage that reports a size but holds no pixels, and counts row traffic.
class CountingStorage : public BitmapStorage {
public:
    CountingStorage(WORD w, WORD h) : w_(w), h_(h) {}
    WORD Width() override { return w_; }
    WORD Height() override { return h_; }
    int ReadPixelRow(int, int, int, BMM_Color_64*) override { return ++reads, 1; }
    int WritePixelRow(int, int, int, const BMM_Color_64*) override { return ++writes, 1; }
    int reads = 0;
    int writes = 0;

private:
    WORD w_, h_;
};

struct DrawCase {
    const char* label;
    const char* face;
    LONG height;
    LONG weight;
    BYTE italic;
    LONG escapement;  ///< tenths of a degree, counter-clockwise; also the orientation
    const char* text;
    int x;
    int y;
};

// Faces, sizes and styles that change the black boxes, origins, strides and
// baselines; positions that put glyphs across each edge of a 64 x 40 frame;
// rotated fonts, whose pen moves up, down, back or aslant.
const DrawCase kDrawCases[] = {
    {"default font", "Arial", 10, FW_NORMAL, 0, 0, "Orvantic", 3, 4},
    {"serif with descenders", "Times New Roman", 23, FW_NORMAL, 0, 0, "Wq@gj", 1, 2},
    {"mono with a space", "Courier New", 17, FW_NORMAL, 0, 0, "A B", 0, 5},
    {"wide glyph over 32 bits", "Arial", 38, FW_BOLD, 0, 0, "W%", 0, 0},
    {"italic overhang", "Times New Roman", 20, FW_NORMAL, 1, 0, "fff", 5, 5},
    {"across the left edge", "Arial", 16, FW_NORMAL, 0, 0, "MW", -7, 10},
    {"across the top edge", "Arial", 16, FW_NORMAL, 0, 0, "Hg", 10, -9},
    {"across the right edge", "Arial", 16, FW_NORMAL, 0, 0, "WWW", 50, 10},
    {"across the bottom edge", "Arial", 16, FW_NORMAL, 0, 0, "Hg", 10, 30},
    {"wholly outside", "Arial", 16, FW_NORMAL, 0, 0, "Hello", -500, -500},
    {"bytes above 127", "Arial", 18, FW_NORMAL, 0, 0, "\xC5\xE9\xFF", 2, 2},
    {"rotated a quarter turn up", "Arial", 16, FW_NORMAL, 0, 900, "Hg4", 20, 14},
    {"rotated a quarter turn down", "Arial", 16, FW_NORMAL, 0, 2700, "Hg4", 40, -4},
    {"rotated upside down", "Arial", 16, FW_NORMAL, 0, 1800, "Hg4", 50, 8},
    {"rotated an eighth turn", "Arial", 16, FW_NORMAL, 0, 450, "Hg4", 10, 20},
    {"rotated serif up across the top edge", "Times New Roman", 18, FW_NORMAL, 0, 900, "Wq", 30, 0},
};

/// The pen's step after character `c` of `font`, as the platform gives it.
POINT CellIncrement(const LOGFONTA& font, unsigned char c)
{
    ScopedWindowDC screen;
    const ScopedFont f(font);
    const ScopedSelection selection(screen.Take(nullptr), f.get());
    MAT2 identity{};
    identity.eM11.value = 1;
    identity.eM22.value = 1;
    GLYPHMETRICS gm{};
    GetGlyphOutlineA(screen.get(), c, GGO_METRICS, &gm, 0, nullptr, &identity);
    return POINT{gm.gmCellIncX, gm.gmCellIncY};
}

void PrintTo(const DrawCase& c, std::ostream* os) { *os << c.label; }

class CanvasDraw : public ::testing::TestWithParam<DrawCase> {};

TEST_P(CanvasDraw, MatchesPlatformGlyphsPixelForPixel)
{
    const DrawCase& c = GetParam();
    LOGFONTA font = TestFont(c.face, c.height, c.weight, c.italic);
    font.lfEscapement = font.lfOrientation = c.escapement;
    if (c.escapement % 1800 != 0) {
        ASSERT_NE(0, CellIncrement(font, c.text[0]).y) << c.label << ": the platform did not rotate";
    }
    TestFrame frame(64, 40);
    const FramePixels expected = Stamp(frame.before, GlyphCoverage(font, c.x, c.y, c.text), kWhite);

    TextCanvas canvas(nullptr, &frame.bitmap);
    canvas.SetFont(font);
    canvas.DrawString(c.x, c.y, CStr(c.text));
    EXPECT_EQ("", FirstDifferences(expected, canvas.Pixels())) << c.label;
    // Nothing reaches the bitmap before Commit.
    EXPECT_EQ("", FirstDifferences(frame.before, frame.storage.Pixels())) << c.label;
    canvas.Commit();
    EXPECT_EQ("", FirstDifferences(expected, frame.storage.Pixels())) << c.label;
}

INSTANTIATE_TEST_SUITE_P(Glyphs, CanvasDraw, ::testing::ValuesIn(kDrawCases), LabelAsName());

// A block of five full lines that starts outside the frame and runs into it:
// the glyphs passed over on the way must move the pen exactly as drawn glyphs
// do, at every size. On this platform a glyph's metrics answer other boxes and
// other increments than its bitmap does.
struct PlacementCase {
    const char* label;
    LONG size;
    LONG escapement;  ///< tenths of a degree; 900 runs up the frame, 1800 leftwards, 2700 down
    PixelCoord x;
    PixelCoord y;
};

const PlacementCase kPlacementCases[] = {
    {"label entering from the left", 11, 0, -20, 0},
    {"small from far left", 8, 0, -600, 12},
    {"from the left and above", 13, 0, -900, -40},
    {"above", 24, 0, 3, -70},
    {"large from the left", 60, 0, -1500, -20},
    {"larger from the left and above", 150, 0, -2500, -200},
    {"a few hundred from the left and above", 300, 0, -3000, -300},
    {"leftwards from the right", 11, 1800, 700, 20},
    {"leftwards from the right large", 72, 1800, 2500, -100},
    {"upwards from below", 11, 900, 5, 400},
    {"upwards from below large", 40, 900, 100, 1800},
    {"downwards from above", 16, 2700, 150, -600},
};

void PrintTo(const PlacementCase& c, std::ostream* os) { *os << c.label; }

/// 255 characters, every byte from 33 to 255 in turn, line i starting at its own.
std::string FullLine(int i)
{
    std::string line;
    for (int j = 0; j < 255; ++j)
        line += char(33 + (j * 7 + i * 41) % 223);
    return line;
}

class CanvasPlacement : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(CanvasPlacement, TextEnteringTheFrameLandsWhereTheGlyphByGlyphDrawPutsIt)
{
    const PlacementCase& c = GetParam();
    LOGFONTA font = TestFont("Arial", c.size);
    font.lfEscapement = font.lfOrientation = c.escapement;
    TestFrame frame(400, 60);
    FramePixels expected = frame.before;
    TextCanvas canvas(nullptr, &frame.bitmap);
    canvas.SetFont(font);
    for (int i = 0; i < 5; ++i) {
        const std::string line = FullLine(i);
        const PixelCoord top = c.y + PixelCoord(i) * c.size;
        expected = Stamp(expected, GlyphCoverage(font, c.x, top, line), kWhite);
        canvas.DrawString(c.x, top, CStr(line.c_str()));
    }
    ASSERT_NE("", FirstDifferences(frame.before, expected.pixels.data())) << c.label << " shows no text";
    EXPECT_EQ("", FirstDifferences(expected, canvas.Pixels())) << c.label;
}

INSTANTIATE_TEST_SUITE_P(Glyphs, CanvasPlacement, ::testing::ValuesIn(kPlacementCases), LabelAsName());

TEST(Canvas, LaterGlyphsOverwriteButClearBitsNeverErase)
{
    const LOGFONTA font = TestFont("Arial", 20);
    TestFrame frame(48, 30);
    const BMM_Color_64 red{65535, 0, 0, 65535};
    const BMM_Color_64 blue{0, 0, 65535, 65535};
    FramePixels expected = Stamp(frame.before, GlyphCoverage(font, 2, 2, "O"), red);
    expected = Stamp(expected, GlyphCoverage(font, 6, 4, "X"), blue);

    TextCanvas canvas(nullptr, &frame.bitmap);
    canvas.SetFont(font);
    canvas.SetColor(Color(1.0f, 0.0f, 0.0f));
    canvas.DrawString(2, 2, CStr("O"));
    canvas.SetColor(Color(0.0f, 0.0f, 1.0f));
    canvas.DrawString(6, 4, CStr("X"));
    EXPECT_EQ("", FirstDifferences(expected, canvas.Pixels()));
}

TEST(Canvas, ColourChannelsKeepLowSixteenBitsOfTheTruncatedProduct)
{
    struct {
        const char* label;
        float in;
        WORD out;
    } const cases[] = {
        {"full", 1.0f, 65535},
        {"half truncates down", 0.5f, 32767},
        {"none", 0.0f, 0},
        {"above one wraps", 1.5f, 32766},
        {"negative wraps", -0.5f, 32769},
        {"minus one", -1.0f, 1},
        {"two", 2.0f, 65534},
        {"far beyond 16 bits", 1e20f, WORD(std::fmod(std::trunc(1e20 * 65535.0), 65536.0))},
        {"infinity", std::numeric_limits<float>::infinity(), 0},
        {"not a number", std::numeric_limits<float>::quiet_NaN(), 0},
    };
    for (const auto& c : cases) {
        TestFrame frame(16, 16);
        TextCanvas canvas(nullptr, &frame.bitmap);
        canvas.SetColor(Color(c.in, c.in, c.in));
        canvas.SetFont(TestFont("Arial", 16));
        canvas.DrawString(0, 0, CStr("\x7f"));  // a filled box in Liberation Sans
        const auto covered = GlyphCoverage(TestFont("Arial", 16), 0, 0, "\x7f");
        ASSERT_FALSE(covered.empty());
        const BMM_Color_64& p = canvas.Pixels()[covered[0].y * 16 + covered[0].x];
        EXPECT_EQ(c.out, p.r) << c.label;
        EXPECT_EQ(c.out, p.g) << c.label;
        EXPECT_EQ(c.out, p.b) << c.label;
        EXPECT_EQ(65535, p.a) << "text alpha is full whatever the frame had, for " << c.label;
    }
}

TEST(Canvas, BitmapWithoutStorageIsQueriedButNeverTouched)
{
    Bitmap bitmap(nullptr);
    PlatformLedger ledger(GetModuleHandleA(nullptr));
    ASSERT_TRUE(ledger.Installed());
    {
        TextCanvas canvas(nullptr, &bitmap);
        EXPECT_EQ(0, canvas.Width());
        EXPECT_EQ(0, canvas.Height());
        EXPECT_TRUE(canvas.HasPixels());
        canvas.SetFont(TestFont("Arial", 12));
        canvas.DrawString(0, 0, CStr("Ab"));
        canvas.Commit();
    }
    EXPECT_EQ(4u, ledger.glyphQueries.size())
        << "the metrics and the bitmap size of each character; no glyph lies in a 0 x 0 frame, so no "
           "bitmap is fetched";
    EXPECT_TRUE(ledger.AllReleased()) << ledger.Describe();
    EXPECT_TRUE(ledger.messageBoxes.empty());
}

TEST(Canvas, FrameTooLargeForItsWorkingCopyIsNeitherReadNorWritten)
{
    CountingStorage storage(65535, 65535);  // 32 GiB of pixels
    Bitmap bitmap(&storage);
    TextCanvas canvas(nullptr, &bitmap);
    EXPECT_FALSE(canvas.HasPixels());
    canvas.SetFont(TestFont("Arial", 12));
    canvas.DrawString(0, 0, CStr("A"));
    canvas.Commit();
    EXPECT_EQ(0, storage.reads);
    EXPECT_EQ(0, storage.writes);
}

TEST(Canvas, ReadsEveryRowOnceAndCommitWritesEveryRowOnce)
{
    CountingStorage storage(7, 5);
    Bitmap bitmap(&storage);
    TextCanvas canvas(nullptr, &bitmap);
    EXPECT_EQ(5, storage.reads);
    canvas.SetFont(TestFont("Arial", 12));
    canvas.DrawString(0, 0, CStr(""));
    EXPECT_EQ(0, storage.writes);
    canvas.Commit();
    EXPECT_EQ(5, storage.writes);
}

TEST(Canvas, EmptyTextTakesAndReleasesItsResourcesAndDrawsNothing)
{
    TestFrame frame(16, 16);
    PlatformLedger ledger(GetModuleHandleA(nullptr));
    ASSERT_TRUE(ledger.Installed());
    TextCanvas canvas(nullptr, &frame.bitmap);
    canvas.SetFont(TestFont("Arial", 12));
    canvas.DrawString(0, 0, CStr(""));
    EXPECT_EQ(1, ledger.fontsCreated);
    EXPECT_EQ(1, ledger.dcsTaken);
    EXPECT_EQ(1, ledger.textMetricsReads);
    EXPECT_TRUE(ledger.glyphQueries.empty());
    EXPECT_TRUE(ledger.AllReleased()) << ledger.Describe();
    EXPECT_EQ("", FirstDifferences(frame.before, canvas.Pixels()));
}

TEST(Canvas, PositionsNearTheLimitsOfThirtyTwoBitsDrawNothingAndDoNotWrap)
{
    const PixelCoord big = std::numeric_limits<int32_t>::max();
    const PixelCoord small = std::numeric_limits<int32_t>::min();
    const struct {
        const char* label;
        PixelCoord x, y;
    } positions[] = {
        {"largest x and y", big, big},
        {"smallest x and y", small, small},
        {"x just below the largest", big - 3, 0},
        {"y just below the largest", 0, big - 3},
        {"smallest x", small, 0},
        {"beyond 32 bits", 4 * big, 5 * small},
    };
    for (const auto& p : positions) {
        TestFrame frame(32, 32);
        TextCanvas canvas(nullptr, &frame.bitmap);
        canvas.SetFont(TestFont("Arial", 30));
        canvas.DrawString(p.x, p.y, CStr("WWWWWWWW"));
        EXPECT_EQ("", FirstDifferences(frame.before, canvas.Pixels())) << p.label;
    }
}

// Failure paths: a glyph block that cannot be had or locked, a glyph the
// platform cannot produce or deliver (wherever it lies), or a font object or
// device context that cannot be had, ends the text with the memory-error box
// and releases all.
struct FailureCase {
    const char* label;
    int failGlobalAllocCall;  // two blocks per character: 2k is block A of character k
    int failBitmapSizeQuery;  // the size query of character k
    int charactersDrawn;
    int x;  // where the text starts in the 80 x 24 frame
    FailingCall call = FailingCall::Allocation;
    int failCall = -1;  // of `call`, counted from the start of the text
};

const FailureCase kFailureCases[] = {
    {"block A of the third character", 4, -1, 2, 1},
    {"block B of the third character", 5, -1, 2, 1},
    {"block A of the first character", 0, -1, 0, 1},
    {"size query of the third character", -1, 2, 2, 1},
    {"size query of the last character", -1, 3, 3, 1},
    {"size query of a character left of the frame", -1, 1, 1, -500},
    // Three glyph queries a character: metrics, bitmap size, bitmap fetch.
    {"bitmap fetch of the third character", -1, -1, 2, 1, FailingCall::GetGlyphOutlineA, 3 * 2 + 2},
    {"lock of block A of the second character", -1, -1, 1, 1, FailingCall::GlobalLock, 2},
    {"lock of block B of the first character", -1, -1, 0, 1, FailingCall::GlobalLock, 1},
    {"font object", -1, -1, 0, 1, FailingCall::CreateFontIndirectA, 0},
    {"device context", -1, -1, 0, 1, FailingCall::GetDC, 0},
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.label; }

class CanvasFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(CanvasFailure, ShowsTheMemoryErrorKeepsEarlierGlyphsAndReleasesEverything)
{
    const FailureCase& c = GetParam();
    const LOGFONTA font = TestFont("Arial", 14);
    const std::string text = "ABCD";
    HWND owner = CreateWindowA("STATIC", "owner", WS_OVERLAPPED, 0, 0, 50, 50, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, owner);
    TestFrame frame(80, 24);
    const FramePixels partial =
        Stamp(frame.before, GlyphCoverage(font, c.x, 1, text.substr(0, c.charactersDrawn)), kWhite);

    TextCanvas canvas(owner, &frame.bitmap);
    canvas.SetFont(font);
    {
        PlatformLedger ledger(GetModuleHandleA(nullptr));
        ASSERT_TRUE(ledger.Installed());
        ledger.failGlobalAllocCall = c.failGlobalAllocCall;
        ledger.failBitmapSizeQuery = c.failBitmapSizeQuery;
        // Laid over the ledger, so that the failed call reaches no recorder.
        std::unique_ptr<CallFailer> failer;
        if (c.failCall >= 0) {
            failer = std::make_unique<CallFailer>(GetModuleHandleA(nullptr), c.call, c.failCall);
            ASSERT_TRUE(failer->ok());
        }
        canvas.DrawString(c.x, 1, CStr(text.c_str()));
        if (failer) {
            EXPECT_TRUE(failer->Failed()) << c.label;
        }
        failer.reset();

        ASSERT_EQ(1u, ledger.messageBoxes.size()) << c.label;
        EXPECT_EQ(owner, ledger.messageBoxes[0].owner);
        EXPECT_EQ("Unable to allocate memory.", ledger.messageBoxes[0].text);
        EXPECT_EQ("Memory Error", ledger.messageBoxes[0].caption);
        EXPECT_EQ(UINT(MB_ICONHAND), ledger.messageBoxes[0].type);
        EXPECT_TRUE(ledger.AllReleased()) << c.label << ": " << ledger.Describe();
        for (HWND w : ledger.releaseWindows)
            EXPECT_EQ(owner, w) << c.label;
        EXPECT_EQ("", FirstDifferences(partial, canvas.Pixels())) << c.label;

        // The canvas stays usable: the next text draws in full.
        ledger.failGlobalAllocCall = -1;
        ledger.failBitmapSizeQuery = -1;
        canvas.DrawString(1, 10, CStr(text.c_str()));
        EXPECT_EQ(1u, ledger.messageBoxes.size());
        EXPECT_TRUE(ledger.AllReleased()) << ledger.Describe();
    }
    FramePixels both = Stamp(partial, GlyphCoverage(font, 1, 10, text), kWhite);
    EXPECT_EQ("", FirstDifferences(both, canvas.Pixels()));
    DestroyWindow(owner);
}

INSTANTIATE_TEST_SUITE_P(Glyphs, CanvasFailure, ::testing::ValuesIn(kFailureCases), LabelAsName());

// The platform's size query reporting every glyph 32768 pixels wide, as this
// platform does for some extreme font widths (its fetch of such a glyph has
// been seen never to return); the fetches are counted.
decltype(&GetGlyphOutlineA) gRealGlyphOutline = nullptr;
int gBitmapFetches = 0;

DWORD WINAPI OverWideGlyph(HDC dc, UINT code, UINT format, GLYPHMETRICS* gm, DWORD size, void* buffer, const MAT2* mat)
{
    const DWORD answer = gRealGlyphOutline(dc, code, format, gm, size, buffer, mat);
    if (format != GGO_BITMAP || answer == GDI_ERROR)
        return answer;
    if (buffer) {
        ++gBitmapFetches;
        return answer;
    }
    gm->gmBlackBoxX = 32768;
    return ((32768 / 8 + 3) & ~3u) * gm->gmBlackBoxY;
}

TEST(Canvas, GlyphLongerThan32767PixelsIsNotFetchedAndEndsTheText)
{
    TestFrame frame(40, 20);
    PlatformLedger ledger(GetModuleHandleA(nullptr));
    ASSERT_TRUE(ledger.Installed());
    {
        ImportPatch wide(GetModuleHandleA(nullptr), "gdi32.dll", "GetGlyphOutlineA",
                         reinterpret_cast<const void*>(&OverWideGlyph));
        ASSERT_TRUE(wide.ok());
        gRealGlyphOutline = wide.original<decltype(&GetGlyphOutlineA)>();
        gBitmapFetches = 0;
        TextCanvas canvas(nullptr, &frame.bitmap);
        canvas.SetFont(TestFont("Arial", 12));
        canvas.DrawString(1, 1, CStr("AB"));
        EXPECT_EQ(0, gBitmapFetches);
        EXPECT_EQ("", FirstDifferences(frame.before, canvas.Pixels()));
    }
    ASSERT_EQ(1u, ledger.messageBoxes.size());
    EXPECT_EQ("Unable to allocate memory.", ledger.messageBoxes[0].text);
    EXPECT_TRUE(ledger.AllReleased()) << ledger.Describe();
}

TEST(Canvas, NormalDrawingReleasesEveryResourceItTook)
{
    TestFrame frame(64, 20);
    PlatformLedger ledger(GetModuleHandleA(nullptr));
    ASSERT_TRUE(ledger.Installed());
    {
        TextCanvas canvas(nullptr, &frame.bitmap);
        canvas.SetFont(TestFont("Arial", 12));
        canvas.DrawString(0, 0, CStr("A b."));
        canvas.DrawString(0, 8, CStr("Second"));
    }
    EXPECT_EQ(2, ledger.fontsCreated);
    EXPECT_EQ(2 * 10, ledger.globalAllocs) << "two blocks per character";
    EXPECT_TRUE(ledger.AllReleased()) << ledger.Describe();
    EXPECT_TRUE(ledger.messageBoxes.empty());
}

// The order in which one character's resources are taken and given back:
// block A is unlocked and freed before block B; the kept font is selected back,
// then the font deleted, then the device context released. On a failure the
// box comes first, then block A if it was had, then the font and the context.
struct ReleaseOrderCase {
    const char* label;
    int failGlobalAllocCall;
    int failBitmapSizeQuery;
    std::vector<std::string> calls;
    FailingCall call = FailingCall::Allocation;
    int failCall = -1;  ///< of `call`; the failed call is not recorded
};

const std::vector<std::string> kTakeFontAndDc = {"CreateFontIndirectA -> font 1", "GetDC -> dc 1",
                                                 "SelectObject(dc 1, font 1) -> kept 1"};
const std::vector<std::string> kGiveBackFontAndDc = {"SelectObject(dc 1, kept 1) -> font 1", "DeleteObject(font 1)",
                                                     "ReleaseDC(dc 1)"};

std::vector<std::string> Between(std::vector<std::string> middle)
{
    std::vector<std::string> all = kTakeFontAndDc;
    all.insert(all.end(), middle.begin(), middle.end());
    all.insert(all.end(), kGiveBackFontAndDc.begin(), kGiveBackFontAndDc.end());
    return all;
}

const ReleaseOrderCase kReleaseOrderCases[] = {
    {"glyph drawn", -1, -1,
     Between({"GlobalAlloc -> block 1", "GlobalLock(block 1)", "GlobalAlloc -> block 2", "GlobalLock(block 2)",
              "GlobalUnlock(block 1)", "GlobalFree(block 1)", "GlobalUnlock(block 2)", "GlobalFree(block 2)"})},
    {"block A cannot be had", 0, -1, Between({"GlobalAlloc -> null", "MessageBoxA"})},
    {"block B cannot be had", 1, -1,
     Between({"GlobalAlloc -> block 1", "GlobalLock(block 1)", "GlobalAlloc -> null", "MessageBoxA",
              "GlobalUnlock(block 1)", "GlobalFree(block 1)"})},
    {"glyph cannot be produced", -1, 0, Between({"MessageBoxA"})},
    {"glyph bitmap cannot be fetched", -1, -1,
     Between({"GlobalAlloc -> block 1", "GlobalLock(block 1)", "MessageBoxA", "GlobalUnlock(block 1)",
              "GlobalFree(block 1)"}),
     FailingCall::GetGlyphOutlineA, 2},
    {"block A cannot be locked", -1, -1, Between({"GlobalAlloc -> block 1", "GlobalFree(block 1)", "MessageBoxA"}),
     FailingCall::GlobalLock, 0},
    {"block B cannot be locked", -1, -1,
     Between({"GlobalAlloc -> block 1", "GlobalLock(block 1)", "GlobalAlloc -> block 2", "GlobalFree(block 2)",
              "MessageBoxA", "GlobalUnlock(block 1)", "GlobalFree(block 1)"}),
     FailingCall::GlobalLock, 1},
    {"font object cannot be made", -1, -1, {"MessageBoxA"}, FailingCall::CreateFontIndirectA, 0},
    {"device context cannot be had",
     -1,
     -1,
     {"CreateFontIndirectA -> font 1", "MessageBoxA", "DeleteObject(font 1)"},
     FailingCall::GetDC,
     0},
};

void PrintTo(const ReleaseOrderCase& c, std::ostream* os) { *os << c.label; }

class CanvasReleaseOrder : public ::testing::TestWithParam<ReleaseOrderCase> {};

TEST_P(CanvasReleaseOrder, GivesBackEachResourceInItsTurn)
{
    const ReleaseOrderCase& c = GetParam();
    TestFrame frame(16, 16);
    TextCanvas canvas(nullptr, &frame.bitmap);
    canvas.SetFont(TestFont("Arial", 12));
    PlatformLedger ledger(GetModuleHandleA(nullptr));
    ASSERT_TRUE(ledger.Installed());
    ledger.failGlobalAllocCall = c.failGlobalAllocCall;
    ledger.failBitmapSizeQuery = c.failBitmapSizeQuery;
    std::unique_ptr<CallFailer> failer;
    if (c.failCall >= 0) {
        failer = std::make_unique<CallFailer>(GetModuleHandleA(nullptr), c.call, c.failCall);
        ASSERT_TRUE(failer->ok());
    }
    canvas.DrawString(0, 0, CStr("A"));
    const auto calls = ledger.CallsTo({"CreateFontIndirectA", "GetDC", "SelectObject", "GlobalAlloc", "GlobalLock",
                                       "GlobalUnlock", "GlobalFree", "MessageBoxA", "DeleteObject", "ReleaseDC"});
    EXPECT_EQ(c.calls, calls) << c.label;
}

INSTANTIATE_TEST_SUITE_P(Glyphs, CanvasReleaseOrder, ::testing::ValuesIn(kReleaseOrderCases), LabelAsName());

// Character codes handed to the platform, under the runtime's code page.
TEST(Canvas, SingleByteCodePageMakesEveryByteOneCharacter)
{
    TestFrame frame(8, 8);
    PlatformLedger ledger(GetModuleHandleA(nullptr));
    TextCanvas canvas(nullptr, &frame.bitmap);
    canvas.SetFont(TestFont("Arial", 8));
    canvas.DrawString(0, 0, CStr("\x81\x82\xE0"));
    std::vector<UINT> codes;
    for (const GlyphQuery& q : ledger.glyphQueries)
        if (q.format == GGO_METRICS)
            codes.push_back(q.code);
    EXPECT_EQ((std::vector<UINT>{0x81, 0x82, 0xE0}), codes);
}

TEST(Canvas, DoubleByteCodePagePairsLeadAndTrailBytes)
{
    if (!std::setlocale(LC_ALL, ".932"))
        GTEST_SKIP() << "the runtime has no Japanese code page";
    struct {
        const char* label;
        const char* text;
        std::vector<UINT> codes;
    } const cases[] = {
        {"a pair, then a single byte",
         "\x82\xA0"
         "A",
         {0x82A0, 'A'}},
        {"a final lead byte takes the terminator", "A\x88\x9F\x82", {'A', 0x889F, 0x8200}},
    };
    for (const auto& c : cases) {
        TestFrame frame(8, 8);
        PlatformLedger ledger(GetModuleHandleA(nullptr));
        TextCanvas canvas(nullptr, &frame.bitmap);
        canvas.SetFont(TestFont("Arial", 8));
        canvas.DrawString(0, 0, CStr(c.text));
        std::vector<UINT> codes;
        for (const GlyphQuery& q : ledger.glyphQueries)
            if (q.format == GGO_METRICS)
                codes.push_back(q.code);
        EXPECT_EQ(c.codes, codes) << c.label;
    }
    std::setlocale(LC_ALL, "C");
}

}  // namespace
