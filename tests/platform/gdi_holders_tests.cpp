// The scoped owners of platform resources that the canvas, the stand-in host's
// controls and the tests share: each gives back what it took, once, in its
// documented order, and nothing when it holds nothing.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/gdi_holders.h"
#include "tests/support/call_failer.h"
#include "tests/support/glyph_oracle.h"
#include "tests/support/param_names.h"
#include "tests/support/platform_ledger.h"

namespace {

template <class Holder>
constexpr bool kCannotBeCopied = !std::is_copy_constructible<Holder>::value && !std::is_copy_assignable<Holder>::value;

static_assert(kCannotBeCopied<ScopedGdiObject<HFONT>>);
static_assert(kCannotBeCopied<ScopedFont>);
static_assert(kCannotBeCopied<ScopedBrush>);
static_assert(kCannotBeCopied<ScopedWindowDC>);
static_assert(kCannotBeCopied<ScopedSelection>);
static_assert(kCannotBeCopied<ScopedGlobalBlock>);
static_assert(kCannotBeCopied<ScopedPaint>);

/// A window with an update region, for painting; destroyed at the end.
struct PaintableWindow {
    PaintableWindow()
        : window(CreateWindowA("STATIC", "paint", WS_OVERLAPPED, 0, 0, 40, 30, nullptr, nullptr, nullptr, nullptr))
    {
        InvalidateRect(window, nullptr, FALSE);
    }
    ~PaintableWindow() { DestroyWindow(window); }
    HWND window;
};

struct ReleaseCase {
    const char* label;
    /// Makes the holder and lets it go out of scope, with the ledger recording.
    std::function<void(PlatformLedger&)> holderLife;
    std::vector<std::string> calls;
};

void PrintTo(const ReleaseCase& c, std::ostream* os) { *os << c.label; }

const ReleaseCase kReleaseCases[] = {
    {"font",
     [](PlatformLedger&) { ScopedFont font(TestFont("Arial", 12)); },
     {"CreateFontIndirectA -> font 1", "DeleteObject(font 1)"}},
    {"brush",
     [](PlatformLedger&) { ScopedBrush brush(RGB(10, 20, 30)); },
     {"CreateSolidBrush -> brush 1", "DeleteObject(brush 1)"}},
    {"object that was never made", [](PlatformLedger&) { ScopedGdiObject<HFONT> none(nullptr); }, {}},
    {"window device context",
     [](PlatformLedger&) {
         ScopedWindowDC dc;
         EXPECT_NE(nullptr, dc.Take(nullptr));
     },
     {"GetDC -> dc 1", "ReleaseDC(dc 1)"}},
    {"device context never taken", [](PlatformLedger&) { ScopedWindowDC dc; }, {}},
    {"selection",
     [](PlatformLedger&) {
         ScopedWindowDC dc;
         ScopedFont font(TestFont("Arial", 12));
         dc.Take(nullptr);
         ScopedSelection selection(dc.get(), font.get());
     },
     {"CreateFontIndirectA -> font 1", "GetDC -> dc 1", "SelectObject(dc 1, font 1) -> kept 1",
      "SelectObject(dc 1, kept 1) -> font 1", "DeleteObject(font 1)", "ReleaseDC(dc 1)"}},
    {"selection that failed",
     [](PlatformLedger&) { ScopedSelection selection(nullptr, nullptr); },
     {"SelectObject(null, null) -> null"}},
    {"global block",
     [](PlatformLedger&) {
         ScopedGlobalBlock block(16);
         ASSERT_TRUE(block.ok());
         for (int i = 0; i < 16; ++i)
             EXPECT_EQ(0, block.data()[i]) << "byte " << i;
     },
     {"GlobalAlloc -> block 1", "GlobalLock(block 1)", "GlobalUnlock(block 1)", "GlobalFree(block 1)"}},
    {"empty global block",
     [](PlatformLedger&) {
         ScopedGlobalBlock block(0);
         EXPECT_TRUE(block.ok());
     },
     {"GlobalAlloc -> block 1", "GlobalLock(block 1)", "GlobalUnlock(block 1)", "GlobalFree(block 1)"}},
    {"global block that cannot be had",
     [](PlatformLedger& ledger) {
         ledger.failGlobalAllocCall = 0;
         ScopedGlobalBlock block(16);
         EXPECT_FALSE(block.ok());
         EXPECT_EQ(nullptr, block.data());
     },
     {"GlobalAlloc -> null"}},
    {"global block that cannot be locked",
     [](PlatformLedger&) {
         CallFailer failer(GetModuleHandleA(nullptr), FailingCall::GlobalLock, 0);
         ASSERT_TRUE(failer.ok());
         ScopedGlobalBlock block(16);
         EXPECT_TRUE(failer.Failed());
         EXPECT_FALSE(block.ok()) << "a block without its address is of no use";
         EXPECT_EQ(nullptr, block.data());
     },
     {"GlobalAlloc -> block 1", "GlobalFree(block 1)"}},
    {"global block never allocated", [](PlatformLedger&) { ScopedGlobalBlock block; }, {}},
    {"paint",
     [](PlatformLedger&) {
         PaintableWindow w;
         {
             ScopedPaint paint(w.window);
             EXPECT_NE(nullptr, paint.dc());
         }
         EXPECT_FALSE(GetUpdateRect(w.window, nullptr, FALSE)) << "the painting validated the window";
     },
     {"BeginPaint -> paint 1", "EndPaint(paint 1)"}},
    {"paint that could not begin", [](PlatformLedger&) { ScopedPaint paint(nullptr); }, {"BeginPaint -> null"}},
};

class GdiHolderRelease : public ::testing::TestWithParam<ReleaseCase> {};

TEST_P(GdiHolderRelease, GivesBackWhatItTookOnceInItsOrder)
{
    const ReleaseCase& c = GetParam();
    PlatformLedger ledger(GetModuleHandleA(nullptr));
    ASSERT_TRUE(ledger.Installed());
    c.holderLife(ledger);
    const auto calls =
        ledger.CallsTo({"CreateFontIndirectA", "CreateSolidBrush", "DeleteObject", "GetDC", "ReleaseDC", "SelectObject",
                        "GlobalAlloc", "GlobalLock", "GlobalUnlock", "GlobalFree", "BeginPaint", "EndPaint"});
    EXPECT_EQ(c.calls, calls) << c.label;
    EXPECT_TRUE(ledger.AllReleased()) << ledger.Describe();
}

INSTANTIATE_TEST_SUITE_P(Holders, GdiHolderRelease, ::testing::ValuesIn(kReleaseCases), LabelAsName());

// The platform's own answer, not the holder's record: after each selection
// ends, the device context holds again the font it held before.
TEST(GdiHolders, SelectionSelectsBackTheObjectItReplaced)
{
    const ScopedFont first(TestFont("Arial", 12));
    const ScopedFont second(TestFont("Times New Roman", 20));
    ScopedWindowDC screen;
    const HDC dc = screen.Take(nullptr);
    ASSERT_NE(nullptr, dc);
    const HGDIOBJ original = GetCurrentObject(dc, OBJ_FONT);
    {
        const ScopedSelection outer(dc, first.get());
        EXPECT_EQ(first.get(), GetCurrentObject(dc, OBJ_FONT));
        {
            const ScopedSelection inner(dc, second.get());
            EXPECT_EQ(second.get(), GetCurrentObject(dc, OBJ_FONT));
        }
        EXPECT_EQ(first.get(), GetCurrentObject(dc, OBJ_FONT));
    }
    EXPECT_EQ(original, GetCurrentObject(dc, OBJ_FONT));
}

}  // namespace
