// Fails one chosen call that a module makes to the platform, by its number,
// through the module's import table. It patches over whatever the table holds
// (the ledger's recorders included), so the failed call reaches nobody and
// every other call goes on as before; the code under test runs unchanged.
#pragma once

#include <windows.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/support/import_patch.h"

/// The calls that can be made to fail, each as the platform fails it.
enum class FailingCall {
    CreateFontIndirectA,  ///< answers null
    GetDC,                ///< answers null
    GlobalAlloc,          ///< answers null
    GlobalLock,           ///< answers null
    GetGlyphOutlineA,     ///< answers GDI_ERROR and writes nothing, whatever the format
    Allocation,           ///< malloc, calloc, realloc or _strdup of msvcrt, counted together: null
};

/// "CreateFontIndirectA", ..., "allocation".
const char* FailingCallName(FailingCall call);
/// Every kind, in the order above.
std::vector<FailingCall> AllFailingCalls();

class CallFailer {
public:
    /// Counts `module`'s calls of `call` from 0 for the life of the object; the
    /// call numbered `failAt` fails (-1: none does). One failer at a time.
    CallFailer(HMODULE module, FailingCall call, int failAt);
    /// Puts back the entries it replaced.
    ~CallFailer();

    /// True when the module imports every function of the kind.
    bool ok() const;
    /// Calls made so far, the failed one included.
    int Calls() const { return calls_; }
    /// True once the call numbered failAt has been made (and failed).
    bool Failed() const { return failed_; }
    /// For GetGlyphOutlineA: the format of the failed call, and whether it
    /// passed a buffer.
    UINT FailedFormat() const { return failedFormat_; }
    bool FailedWithBuffer() const { return failedWithBuffer_; }
    /// For Allocation: blocks the module allocated through the patched functions
    /// during the failer's life and has not yet freed with free or realloc.
    size_t LiveAllocations() const { return live_.size(); }
    /// When a PlatformLedger is installed, where each call fell in its record:
    /// the number of calls it had recorded when the call was made.
    const std::vector<size_t>& LedgerPositions() const { return ledgerPositions_; }

    CallFailer(const CallFailer&) = delete;
    CallFailer& operator=(const CallFailer&) = delete;

    // Used by the replacements.
    static CallFailer* current;
    /// Counts one call; true when it is the one to fail.
    bool Next();
    void NoteFailedGlyphCall(UINT format, bool withBuffer)
    {
        failedFormat_ = format;
        failedWithBuffer_ = withBuffer;
    }
    void NoteAllocated(void* p)
    {
        if (p)
            live_.insert(p);
    }
    void NoteFreed(void* p) { live_.erase(p); }
    const ImportPatch& Patch(size_t i) const { return *patches_[i]; }

private:
    int failAt_;
    int calls_ = 0;
    bool failed_ = false;
    UINT failedFormat_ = 0;
    bool failedWithBuffer_ = false;
    std::set<void*> live_;
    std::vector<size_t> ledgerPositions_;
    std::vector<std::unique_ptr<ImportPatch>> patches_;
};
