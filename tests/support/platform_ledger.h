// Records, and on request fails, the platform calls a module makes for text:
// font objects, device contexts, selections, glyph queries, global blocks and
// message boxes. It works through ImportPatch on the module's import table, so
// the code under test runs unchanged.
#pragma once

#include <windows.h>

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

    /// True when every import the ledger needs was found in the module.
    bool Installed() const;
    /// True when every font, device context, selection and global block the
    /// module took has been given back, and locks match unlocks.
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
    std::vector<HWND> dcWindows;        ///< windows passed to GetDC
    std::vector<HWND> releaseWindows;   ///< windows passed to ReleaseDC
    std::vector<GlyphQuery> glyphQueries;
    std::vector<CapturedMessageBox> messageBoxes;

    // Book-keeping for AllReleased.
    std::set<HGDIOBJ> liveFonts;
    std::set<HDC> liveDcs;
    std::set<HGLOBAL> liveBlocks;
    int liveLocks = 0;
    int liveSelections = 0;  ///< our fonts selected and not yet replaced

    static PlatformLedger* current;

private:
    std::vector<std::unique_ptr<ImportPatch>> patches_;
};
