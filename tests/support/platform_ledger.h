// Records, and on request fails, the platform calls a module makes for text:
// font objects, device contexts, selections, glyph queries, global blocks and
// message boxes; and, when the module makes them, brushes and paints. It works through ImportPatch on the module's import table, so
// the code under test runs unchanged.
#pragma once

#include <windows.h>

#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/support/import_patch.h"

struct CapturedMessageBox {
    HWND owner;
    std::string text;
    std::string caption;
    UINT type;
};

struct GlyphQuery {
    UINT code;
    UINT format;
    DWORD bufferSize;
};

class PlatformLedger {
public:
    /// Installs the recorders on `module`; one ledger at a time.
    explicit PlatformLedger(HMODULE module);
    ~PlatformLedger();

    /// True when every text import the ledger needs was found in the module
    /// (brushes and paints are recorded only when the module imports them).
    bool Installed() const;
    /// True when every font, brush, device context, paint, selection and global
    /// block the module took has been given back, and locks match unlocks.
    bool AllReleased() const;
    std::string Describe() const;

    // Failure injection, by 0-based call index counted from installation;
    // -1 for none.
    int failGlobalAllocCall = -1;
    int failBitmapSizeQuery = -1;  ///< GGO_BITMAP without a buffer answers GDI_ERROR

    // What was seen.
    int fontsCreated = 0;
    int fontsDeleted = 0;
    int dcsTaken = 0;
    int dcsReleased = 0;
    int globalAllocs = 0;
    int globalFrees = 0;
    int textMetricsReads = 0;
    int brushesCreated = 0;
    int paintsBegun = 0;
    std::vector<HWND> dcWindows;       ///< windows passed to GetDC
    std::vector<HWND> releaseWindows;  ///< windows passed to ReleaseDC
    std::vector<GlyphQuery> glyphQueries;
    std::vector<CapturedMessageBox> messageBoxes;
    /// Every recorded call in the order made, with handles named in the order
    /// they appeared: "CreateFontIndirectA -> font 1", "GetDC -> dc 1",
    /// "SelectObject(dc 1, font 1) -> kept 1" (kept: an object the module did
    /// not make, such as the font a selection replaced), "GetTextMetricsA(dc 1)",
    /// "GetGlyphOutlineA(dc 1, 0x41, metrics | bitmap size | bitmap fetch)",
    /// "GlobalAlloc -> block 1" (or "-> null"), "GlobalLock(block 1)",
    /// "GlobalUnlock(block 1)", "GlobalFree(block 1)", "DeleteObject(font 1)",
    /// "ReleaseDC(dc 1)", "MessageBoxA", "CreateSolidBrush -> brush 1",
    /// "BeginPaint -> paint 1", "EndPaint(paint 1)". Windows are in dcWindows,
    /// releaseWindows and messageBoxes.
    std::vector<std::string> calls;
    /// The entries of `calls` made to any of `functions`, in order.
    std::vector<std::string> CallsTo(std::initializer_list<const char*> functions) const;

    // Book-keeping for AllReleased.
    std::set<HGDIOBJ> liveFonts;
    std::set<HGDIOBJ> liveBrushes;
    std::set<HDC> liveDcs;
    std::set<HGLOBAL> liveBlocks;
    int liveLocks = 0;
    int liveSelections = 0;  ///< our fonts selected and not yet replaced

    // Names of handles in `calls`.
    std::string ObjectName(HGDIOBJ object) const;
    std::string DcName(HDC dc) const;
    std::string BlockName(HGLOBAL block) const;
    std::map<HGDIOBJ, std::string> objectNames;
    std::map<HDC, std::string> dcNames;
    std::map<HGLOBAL, std::string> blockNames;
    int keptObjects = 0;

    static PlatformLedger* current;

private:
    std::vector<std::unique_ptr<ImportPatch>> patches_;
};
