// The plug-in under failing platform calls: for each kind of call and every
// k, a five-line render of the built module in which the k-th call of that
// kind fails through the module's import table. Each render must end without
// a fault, give back every font, device context, selection, global block,
// lock and runtime block it took, and leave the frame as the canvas's
// contract says for the call that failed:
//   - the working copy of the frame cannot be had: answer 0, frame untouched;
//   - a line's font or device context cannot be had: that line is not drawn,
//     its memory-error box is shown, the other lines are drawn;
//   - a glyph's block, its lock, its size query or its fetch fails: the line
//     is drawn up to that character, and its box is shown;
//   - a glyph's metrics query fails: nothing changes (the bitmap call's
//     metrics place the glyph).
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "host/imagefilter.h"
#include "hostlib/hostlib.h"
#include "tests/reliability/campaign.h"
#include "tests/support/call_failer.h"
#include "tests/support/fault_watch.h"
#include "tests/support/glyph_oracle.h"
#include "tests/support/platform_ledger.h"

namespace campaign {
namespace {

constexpr int kFrameWidth = 200;
constexpr int kFrameHeight = 80;

/// Where one call fell in a clean render.
struct CallSite {
    int line = -1;       ///< index of the line being drawn; -1 before the first
    int character = -1;  ///< index of the character in it; -1 before the first
    std::string call;    ///< the ledger's record of the call, when it keeps one
};

/// What the canvas's contract asks of a render in which the call at `site` failed.
struct Expected {
    int answer = 1;
    int boxes = 0;
    int line = -1;  ///< the line drawn only in part; -1: every line in full
    int keep = 0;   ///< characters of that line drawn
    bool known = true;
    std::string what;
};

std::string Function(const std::string& call) { return call.substr(0, call.find_first_of("( ")); }

bool Has(const std::string& call, const char* text) { return call.find(text) != std::string::npos; }

/// The non-empty lines of the block, in drawing order.
std::vector<int> DrawnLines(const OverlaySettings& s)
{
    std::vector<int> lines;
    for (int i = 0; i < kLineCount; ++i)
        if (s.lines[i][0] != '\0')
            lines.push_back(i);
    return lines;
}

CallSite SiteAt(const std::vector<std::string>& calls, size_t position, const std::vector<int>& drawn)
{
    CallSite site;
    int fonts = 0;
    for (size_t i = 0; i < position && i < calls.size(); ++i) {
        const std::string f = Function(calls[i]);
        if (f == "CreateFontIndirectA") {
            ++fonts;
            site.character = -1;
        } else if (f == "GetGlyphOutlineA" && Has(calls[i], "metrics")) {
            ++site.character;
        }
    }
    if (position < calls.size()) {
        site.call = calls[position];
        const std::string f = Function(site.call);
        if (f == "CreateFontIndirectA") {
            ++fonts;
            site.character = -1;
        } else if (f == "GetGlyphOutlineA" && Has(site.call, "metrics")) {
            ++site.character;
        }
    }
    if (fonts > 0 && size_t(fonts) <= drawn.size())
        site.line = drawn[size_t(fonts) - 1];
    return site;
}

Expected ExpectedFor(FailingCall call, const CallSite& site, const OverlaySettings& s)
{
    Expected e;
    char text[160];
    const std::string line = site.line >= 0 ? "line " + std::to_string(site.line) + " \"" + s.lines[site.line] + "\""
                                            : std::string("before the first line");
    switch (call) {
    case FailingCall::CreateFontIndirectA:
    case FailingCall::GetDC:
        e.boxes = 1;
        e.line = site.line;
        e.keep = 0;
        e.what = line + "'s " + (call == FailingCall::GetDC ? "device context" : "font");
        break;
    case FailingCall::GlobalAlloc:
    case FailingCall::GlobalLock:
    case FailingCall::GetGlyphOutlineA: {
        const bool metrics = call == FailingCall::GetGlyphOutlineA && Has(site.call, "metrics");
        e.boxes = metrics ? 0 : 1;
        e.line = metrics ? -1 : site.line;
        e.keep = site.character;
        const char ch = site.line >= 0 && site.character >= 0 ? s.lines[site.line][site.character] : '?';
        std::snprintf(text, sizeof text, ", character %d '%c', ", site.character, ch);
        e.what = line + text + site.call;
        break;
    }
    case FailingCall::Allocation:
        if (site.line < 0) {
            e.answer = 0;
            e.what = "the working copy of the frame";
        } else {
            e.known = false;
            e.what = line + ", an allocation the canvas does not make";
        }
        break;
    }
    return e;
}

FramePixels ExpectedFrame(const FramePixels& before, const OverlaySettings& s, const Expected& e)
{
    if (e.answer == 0)
        return before;
    OverlaySettings drawn = s;
    if (e.line >= 0)
        drawn.lines[e.line][e.keep < 0 ? 0 : e.keep] = '\0';
    return StampedLines(before, drawn, s.x, s.y);
}

struct Case {
    FailingCall call;
    int k;  ///< the failing call; the count of calls for the clean render at the end
    bool clean;
    Expected expected;
};

}  // namespace

int RunFailingCalls(const WorkOrder& order)
{
    HMODULE module = LoadPlugin();
    if (!module) {
        ReportFinding("failing calls: VELMARK.FLT cannot be loaded");
        return 1;
    }
    Scene scene;
    SetHostInterface(&scene);
    OwnerWindow owner;
    const OverlaySettings block = FiveLineBlock();
    const std::vector<int> drawn = DrawnLines(block);
    const FramePixels before = PatternFrame(kFrameWidth, kFrameHeight);
    std::unique_ptr<ImageFilter> filter(NewFilter(module));
    if (!filter) {
        ReportFinding("failing calls: the module made no filter");
        return 1;
    }

    // One render of each kind with nothing failing, to count the calls and
    // learn where each falls.
    std::vector<Case> cases;
    for (FailingCall call : AllFailingCalls()) {
        MemoryStorage storage(kFrameWidth, kFrameHeight);
        std::copy(before.pixels.begin(), before.pixels.end(), storage.Pixels());
        Bitmap bitmap(&storage);
        Load(filter.get(), block);
        filter->SetSource(&bitmap);
        PlatformLedger ledger(module);
        CallFailer failer(module, call, -1);
        if (!ledger.Installed() || !failer.ok()) {
            ReportFinding(std::string("failing calls: the module does not import ") + FailingCallName(call));
            return 1;
        }
        filter->RenderFrame(owner.window);
        for (int k = 0; k < failer.Calls(); ++k) {
            const CallSite site = SiteAt(ledger.calls, failer.LedgerPositions()[size_t(k)], drawn);
            cases.push_back(Case{call, k, false, ExpectedFor(call, site, block)});
        }
        Case clean{call, failer.Calls(), true, Expected{}};
        clean.expected.what = "no call failing";
        cases.push_back(clean);
        filter->SetSource(nullptr);
    }

    const int64_t last = order.to < 0 ? int64_t(cases.size()) : std::min<int64_t>(order.to, cases.size());
    for (int64_t i = order.from; i < last; ++i) {
        const Case& c = cases[size_t(i)];
        char label[96];
        std::snprintf(label, sizeof label, "%s call %d of %s", c.clean ? "none of" : "failing", c.k,
                      FailingCallName(c.call));
        const std::string description = std::string(label) + " (" + c.expected.what + ")";
        ReportCase(i, description);
        int64_t unbalanced = 0, wrongFrames = 0, faults = 0, boxes = 0;

        MemoryStorage storage(kFrameWidth, kFrameHeight);
        std::copy(before.pixels.begin(), before.pixels.end(), storage.Pixels());
        Bitmap bitmap(&storage);
        Load(filter.get(), block);
        filter->SetSource(&bitmap);
        int answer;
        std::string problems;
        {
            FaultWatch watch;
            PlatformLedger ledger(module);
            CallFailer failer(module, c.call, c.clean ? -1 : c.k);
            answer = filter->RenderFrame(owner.window);
            if (watch.Faults() > 0) {
                ++faults;
                problems += "; " + std::to_string(watch.Faults()) + " faults raised";
            }
            if (!c.clean && !failer.Failed())
                problems += "; the call never came";
            if (!ledger.AllReleased() || failer.LiveAllocations() != 0) {
                ++unbalanced;
                problems += "; not all given back: " + ledger.Describe() + ", runtime blocks live " +
                            std::to_string(failer.LiveAllocations());
            }
            boxes += int64_t(ledger.messageBoxes.size());
            if (c.expected.known) {
                bool boxesRight = int(ledger.messageBoxes.size()) == c.expected.boxes;
                for (const CapturedMessageBox& box : ledger.messageBoxes)
                    boxesRight = boxesRight && box.owner == owner.window && box.text == "Unable to allocate memory." &&
                                 box.caption == "Memory Error" && box.type == MB_ICONHAND;
                if (!boxesRight)
                    problems += "; " + std::to_string(ledger.messageBoxes.size()) + " message boxes, " +
                                std::to_string(c.expected.boxes) + " expected";
            }
        }
        filter->SetSource(nullptr);

        FramePixels after = before;
        std::copy(storage.Pixels(), storage.Pixels() + after.pixels.size(), after.pixels.begin());
        if (c.expected.known) {
            const FramePixels expected = ExpectedFrame(before, block, c.expected);
            const std::string diff = FirstDifferences(expected, after.pixels.data(), 3);
            if (answer != c.expected.answer || !diff.empty()) {
                ++wrongFrames;
                problems += "; answered " + std::to_string(answer) + " (" + std::to_string(c.expected.answer) +
                            " expected)" + (diff.empty() ? "" : ", frame differs: " + diff);
            }
        } else {
            const FramePixels full = StampedLines(before, block, block.x, block.y);
            const bool untouched = FirstDifferences(before, after.pixels.data(), 0).empty();
            const bool stamped = FirstDifferences(full, after.pixels.data(), 0).empty();
            if (!(answer == 0 && untouched) && !(answer == 1 && stamped)) {
                ++wrongFrames;
                problems += "; the frame is neither untouched nor stamped";
            }
        }
        if (!problems.empty())
            ReportFinding("failing calls: " + description + ":" + problems.substr(1));
        const std::string failed = std::string("failed.") + FailingCallName(c.call);
        ReportTally({{"renders", 1},
                     {failed.c_str(), c.clean ? 0 : 1},
                     {"unbalanced", unbalanced},
                     {"wrong", wrongFrames},
                     {"faults", faults},
                     {"boxes", boxes}});
    }
    filter.reset();
    SetHostInterface(nullptr);
    FreeLibrary(module);
    return 0;
}

}  // namespace campaign
