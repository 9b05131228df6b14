// Memory between inaccessible pages, so that a read or write past a block's
// end faults at the first byte; the test counts the fault and lets the program
// go on. A host frame whose pixels live there, and the module's working memory
// (its C runtime blocks and its global blocks) placed there through its import
// table.
#pragma once

#include <windows.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/bitmap.h"
#include "tests/support/import_patch.h"

/// Blocks laid out as [no access][slack | block][no access]: the block ends
/// where the last inaccessible page begins, and the slack before its start (up
/// to a page) holds a known pattern that Free checks. For its life a first
/// vectored exception handler of the process takes every access to one of its
/// inaccessible pages: it counts the access, opens that page so that the
/// faulting instruction completes, and lets the program go on. One at a time.
class GuardedMemory {
public:
    GuardedMemory();
    /// Removes the handler and gives back every region, live or kept.
    ~GuardedMemory();

    /// A block of `bytes` (0 allowed: its address is the inaccessible page),
    /// zero-filled when `zero`, else filled with 0xA5. Null when `bytes` is
    /// beyond kLargestBlock or the address space has no room.
    BYTE* Allocate(size_t bytes, bool zero);
    /// Gives back a block from Allocate. A block whose slack was written to is
    /// counted in DamagedSlack().
    void Free(void* block);
    bool Owns(const void* block) const { return live_.count(static_cast<const BYTE*>(block)) != 0; }
    /// Usable bytes of a live block; 0 for others.
    size_t SizeOf(const void* block) const;
    size_t Live() const { return live_.size(); }

    /// Accesses to inaccessible pages since the counts were last reset.
    int Writes() const { return writes_; }
    int Reads() const { return reads_; }
    /// Blocks given back with their slack changed: a write just before their start.
    int DamagedSlack() const { return damagedSlack_; }
    /// The address and kind of the first access counted, for reports.
    const std::string& FirstHit() const { return firstHit_; }
    void ResetCounts();

    bool ok() const { return handler_ != nullptr; }

    static constexpr size_t kLargestBlock = size_t(384) << 20;

    GuardedMemory(const GuardedMemory&) = delete;
    GuardedMemory& operator=(const GuardedMemory&) = delete;

private:
    struct Region {
        BYTE* base;        ///< the leading inaccessible page
        size_t dataPages;  ///< pages between the two inaccessible ones
        size_t bytes;      ///< usable bytes, ending at the trailing page
        bool opened;       ///< an inaccessible page was opened by the handler
        BYTE* data() const;
        BYTE* trailing() const;
    };

    static LONG CALLBACK OnFault(EXCEPTION_POINTERS* e);
    bool TakeFault(const BYTE* address, ULONG_PTR kind);
    void Release(Region& r);

    PVOID handler_;
    std::map<const BYTE*, Region> live_;  ///< by block address
    std::multimap<size_t, Region> kept_;  ///< free regions by dataPages, for reuse
    size_t keptBytes_ = 0;
    int writes_ = 0;
    int reads_ = 0;
    int damagedSlack_ = 0;
    std::string firstHit_;
    static GuardedMemory* current_;
};

/// A frame of W x H 64-bit pixels whose rows lie back to back between
/// inaccessible pages. Row requests outside the frame are refused, counted
/// and not carried out.
class GuardedStorage : public BitmapStorage {
public:
    /// `memory` outlives the storage; `info` (may be null) is not owned. When
    /// the pixels cannot be had the storage reports its size and refuses every
    /// row (HasPixels() is false).
    GuardedStorage(GuardedMemory& memory, int width, int height, RenderInfo* info);
    ~GuardedStorage() override;

    WORD Width() override { return WORD(width_); }
    WORD Height() override { return WORD(height_); }
    int ReadPixelRow(int x, int y, int count, BMM_Color_64* pixels) override;
    int WritePixelRow(int x, int y, int count, const BMM_Color_64* pixels) override;
    RenderInfo* GetRenderInfo() override { return info_; }

    bool HasPixels() const { return pixels_ != nullptr || width_ == 0 || height_ == 0; }
    BMM_Color_64* Pixels() { return pixels_; }
    /// Requests of rows or columns outside the frame, and rows read and written.
    int refusedRequests = 0;
    int rowsRead = 0;
    int rowsWritten = 0;

private:
    bool InFrame(int x, int y, int count) const;

    GuardedMemory& memory_;
    int width_;
    int height_;
    BMM_Color_64* pixels_;
    RenderInfo* info_;
};

/// Serves a module's C runtime blocks (malloc, calloc, realloc, free) and its
/// fixed global blocks (GlobalAlloc, GlobalLock, GlobalUnlock, GlobalFree)
/// from guarded memory, through its import table; blocks it did not serve,
/// and movable global blocks, go to the platform. Keeps the lock count of each
/// global block. One at a time.
class GuardedHeap {
public:
    GuardedHeap(HMODULE module, GuardedMemory& memory);
    ~GuardedHeap();

    /// True when every import was found.
    bool ok() const;
    /// Runtime and global blocks served and not yet given back.
    size_t LiveBlocks() const { return runtimeBlocks_.size() + locks_.size(); }
    /// Locks not matched by an unlock, over the live global blocks.
    int LiveLocks() const;
    /// Unlocks of a block that was not locked, and global blocks freed while locked.
    int unmatchedUnlocks = 0;
    int freedWhileLocked = 0;
    /// Blocks served, for sizing campaigns.
    int globalAllocs = 0;
    int runtimeAllocs = 0;

    GuardedHeap(const GuardedHeap&) = delete;
    GuardedHeap& operator=(const GuardedHeap&) = delete;

    // Used by the replacements.
    static GuardedHeap* current;
    GuardedMemory& memory;
    std::set<void*> runtimeBlocks_;
    std::map<HGLOBAL, int> locks_;  ///< live global blocks and their lock counts
    const ImportPatch& Patch(size_t i) const { return *patches_[i]; }

private:
    std::vector<std::unique_ptr<ImportPatch>> patches_;
};
