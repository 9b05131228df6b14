#include "tests/support/guarded_memory.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr BYTE kSlackPattern = 0x5A;
constexpr BYTE kFreshPattern = 0xA5;
/// Free regions kept for reuse, at most; the rest go back to the platform.
constexpr size_t kKeptBytesLimit = size_t(192) << 20;

size_t PageSize()
{
    static const size_t page = [] {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        return size_t(info.dwPageSize);
    }();
    return page;
}

void Protect(void* address, size_t bytes, DWORD protection)
{
    DWORD old;
    if (bytes)
        VirtualProtect(address, bytes, protection, &old);
}

}  // namespace

GuardedMemory* GuardedMemory::current_ = nullptr;

BYTE* GuardedMemory::Region::data() const { return trailing() - bytes; }
BYTE* GuardedMemory::Region::trailing() const { return base + (dataPages + 1) * PageSize(); }

GuardedMemory::GuardedMemory() : handler_(nullptr)
{
    current_ = this;
    handler_ = AddVectoredExceptionHandler(1, OnFault);
}

GuardedMemory::~GuardedMemory()
{
    if (handler_)
        RemoveVectoredExceptionHandler(handler_);
    for (auto& entry : live_)
        VirtualFree(entry.second.base, 0, MEM_RELEASE);
    for (auto& entry : kept_)
        VirtualFree(entry.second.base, 0, MEM_RELEASE);
    current_ = nullptr;
}

BYTE* GuardedMemory::Allocate(size_t bytes, bool zero)
{
    if (bytes > kLargestBlock)
        return nullptr;
    const size_t page = PageSize();
    const size_t dataPages = (bytes + page - 1) / page;
    Region r{};
    bool fresh = true;
    for (auto it = kept_.lower_bound(dataPages); it != kept_.end() && it->first == dataPages; ++it) {
        if (it->second.opened)
            continue;
        r = it->second;
        keptBytes_ -= dataPages * page;
        kept_.erase(it);
        Protect(r.base + page, dataPages * page, PAGE_READWRITE);
        fresh = false;
        break;
    }
    if (fresh) {
        BYTE* base =
            static_cast<BYTE*>(VirtualAlloc(nullptr, (dataPages + 2) * page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        if (!base)
            return nullptr;
        r = Region{base, dataPages, 0, false};
        Protect(base, page, PAGE_NOACCESS);
        Protect(r.trailing(), page, PAGE_NOACCESS);
    }
    r.bytes = bytes;
    BYTE* start = r.base + page;
    const size_t slack = dataPages * page - bytes;
    std::memset(start, kSlackPattern, slack);
    if (!zero)
        std::memset(r.data(), kFreshPattern, bytes);
    else if (!fresh)
        std::memset(r.data(), 0, bytes);  // fresh pages are zero already
    live_[r.data()] = r;
    return r.data();
}

void GuardedMemory::Free(void* block)
{
    const auto it = live_.find(static_cast<BYTE*>(block));
    if (it == live_.end())
        return;
    Region r = it->second;
    live_.erase(it);
    const BYTE* start = r.base + PageSize();
    for (const BYTE* p = start; p < r.data(); ++p)
        if (*p != kSlackPattern) {
            if (damagedSlack_++ == 0 && firstHit_.empty()) {
                char text[96];
                std::snprintf(text, sizeof text, "a write %u bytes before a block of %lu bytes", unsigned(r.data() - p),
                              static_cast<unsigned long>(r.bytes));
                firstHit_ = text;
            }
            break;
        }
    Release(r);
}

size_t GuardedMemory::SizeOf(const void* block) const
{
    const auto it = live_.find(static_cast<const BYTE*>(block));
    return it == live_.end() ? 0 : it->second.bytes;
}

void GuardedMemory::Release(Region& r)
{
    const size_t page = PageSize();
    if (r.opened || keptBytes_ + r.dataPages * page > kKeptBytesLimit) {
        VirtualFree(r.base, 0, MEM_RELEASE);
        return;
    }
    // Kept regions are wholly inaccessible: a use after free faults too.
    Protect(r.base + page, r.dataPages * page, PAGE_NOACCESS);
    keptBytes_ += r.dataPages * page;
    kept_.emplace(r.dataPages, r);
}

void GuardedMemory::ResetCounts()
{
    writes_ = 0;
    reads_ = 0;
    damagedSlack_ = 0;
    firstHit_.clear();
}

LONG CALLBACK GuardedMemory::OnFault(EXCEPTION_POINTERS* e)
{
    const EXCEPTION_RECORD* record = e->ExceptionRecord;
    if (!current_ || record->ExceptionCode != EXCEPTION_ACCESS_VIOLATION || record->NumberParameters < 2)
        return EXCEPTION_CONTINUE_SEARCH;
    const auto* address = reinterpret_cast<const BYTE*>(record->ExceptionInformation[1]);
    return current_->TakeFault(address, record->ExceptionInformation[0]) ? EXCEPTION_CONTINUE_EXECUTION
                                                                         : EXCEPTION_CONTINUE_SEARCH;
}

// Runs inside the exception handler: it only looks up and counts; it allocates
// nothing unless the report text is still empty.
bool GuardedMemory::TakeFault(const BYTE* address, ULONG_PTR kind)
{
    const size_t page = PageSize();
    auto take = [&](Region& r, bool freed) {
        const BYTE* end = r.base + (r.dataPages + 2) * page;
        if (address < r.base || address >= end)
            return false;
        const BYTE* opened = r.base + size_t(address - r.base) / page * page;
        Protect(const_cast<BYTE*>(opened), page, PAGE_READWRITE);
        r.opened = true;
        if (kind == 1)
            ++writes_;
        else
            ++reads_;
        if (firstHit_.empty()) {
            char text[128];
            const long offset = freed ? long(address - (r.base + page)) : long(address - r.data());
            std::snprintf(text, sizeof text, "a %s at offset %ld of a %s block of %lu bytes",
                          kind == 1 ? "write" : "read", offset, freed ? "freed" : "live",
                          static_cast<unsigned long>(r.bytes));
            firstHit_ = text;
        }
        return true;
    };
    for (auto& entry : live_)
        if (take(entry.second, false))
            return true;
    for (auto& entry : kept_)
        if (take(entry.second, true))
            return true;
    return false;
}

// ---------------------------------------------------------------------------

GuardedStorage::GuardedStorage(GuardedMemory& memory, int width, int height, RenderInfo* info)
    : memory_(memory), width_(width), height_(height), pixels_(nullptr), info_(info)
{
    const size_t bytes = size_t(width) * size_t(height) * sizeof(BMM_Color_64);
    if (width > 0 && height > 0 && bytes / sizeof(BMM_Color_64) / size_t(height) == size_t(width))
        pixels_ = reinterpret_cast<BMM_Color_64*>(memory_.Allocate(bytes, true));
}

GuardedStorage::~GuardedStorage()
{
    if (pixels_)
        memory_.Free(pixels_);
}

bool GuardedStorage::InFrame(int x, int y, int count) const
{
    return pixels_ && y >= 0 && y < height_ && x >= 0 && count >= 0 && count <= width_ - x;
}

int GuardedStorage::ReadPixelRow(int x, int y, int count, BMM_Color_64* pixels)
{
    if (!InFrame(x, y, count)) {
        ++refusedRequests;
        return 0;
    }
    ++rowsRead;
    std::memcpy(pixels, pixels_ + size_t(y) * width_ + x, size_t(count) * sizeof *pixels);
    return 1;
}

int GuardedStorage::WritePixelRow(int x, int y, int count, const BMM_Color_64* pixels)
{
    if (!InFrame(x, y, count)) {
        ++refusedRequests;
        return 0;
    }
    ++rowsWritten;
    std::memcpy(pixels_ + size_t(y) * width_ + x, pixels, size_t(count) * sizeof *pixels);
    return 1;
}

// ---------------------------------------------------------------------------

GuardedHeap* GuardedHeap::current = nullptr;

namespace {

GuardedHeap& H() { return *GuardedHeap::current; }

template <class Fn>
Fn Original(size_t i)
{
    return H().Patch(i).original<Fn>();
}

// In the order of kHeapImports.
using MallocFn = void*(__cdecl*)(size_t);
using CallocFn = void*(__cdecl*)(size_t, size_t);
using ReallocFn = void*(__cdecl*)(void*, size_t);
using FreeFn = void(__cdecl*)(void*);

/// Runtime blocks keep the runtime's 8-byte alignment.
size_t Rounded(size_t bytes) { return (bytes + 7) & ~size_t(7); }

void* ServeRuntime(size_t bytes, bool zero)
{
    if (bytes > GuardedMemory::kLargestBlock)
        return nullptr;
    void* p = H().memory.Allocate(Rounded(bytes ? bytes : 1), zero);
    if (p) {
        H().runtimeBlocks_.insert(p);
        ++H().runtimeAllocs;
    }
    return p;
}

void* __cdecl GuardedMalloc(size_t bytes) { return ServeRuntime(bytes, false); }

void* __cdecl GuardedCalloc(size_t count, size_t bytes)
{
    if (bytes && count > size_t(-1) / bytes)
        return nullptr;
    return ServeRuntime(count * bytes, true);
}

void __cdecl GuardedFree(void* block)
{
    if (H().runtimeBlocks_.erase(block))
        H().memory.Free(block);
    else
        Original<FreeFn>(3)(block);
}

void* __cdecl GuardedRealloc(void* block, size_t bytes)
{
    if (block && !H().runtimeBlocks_.count(block))
        return Original<ReallocFn>(2)(block, bytes);
    if (!block)
        return ServeRuntime(bytes, false);
    if (bytes == 0) {
        GuardedFree(block);
        return nullptr;
    }
    void* p = ServeRuntime(bytes, false);
    if (!p)
        return nullptr;  // the block stays as it was
    const size_t old = H().memory.SizeOf(block);
    std::memcpy(p, block, old < bytes ? old : bytes);
    GuardedFree(block);
    return p;
}

HGLOBAL WINAPI GuardedGlobalAlloc(UINT flags, SIZE_T bytes)
{
    if (flags & GMEM_MOVEABLE)
        return Original<decltype(&GlobalAlloc)>(4)(flags, bytes);
    void* p = H().memory.Allocate(bytes, (flags & GMEM_ZEROINIT) != 0);
    if (!p)
        return nullptr;
    ++H().globalAllocs;
    H().locks_[p] = 0;
    return p;
}

LPVOID WINAPI GuardedGlobalLock(HGLOBAL block)
{
    const auto it = H().locks_.find(block);
    if (it == H().locks_.end())
        return Original<decltype(&GlobalLock)>(5)(block);
    ++it->second;
    return block;
}

BOOL WINAPI GuardedGlobalUnlock(HGLOBAL block)
{
    const auto it = H().locks_.find(block);
    if (it == H().locks_.end())
        return Original<decltype(&GlobalUnlock)>(6)(block);
    if (it->second == 0) {
        ++H().unmatchedUnlocks;
        SetLastError(ERROR_NOT_LOCKED);
        return FALSE;
    }
    --it->second;
    SetLastError(NO_ERROR);
    return it->second > 0;
}

HGLOBAL WINAPI GuardedGlobalFree(HGLOBAL block)
{
    const auto it = H().locks_.find(block);
    if (it == H().locks_.end())
        return Original<decltype(&GlobalFree)>(7)(block);
    if (it->second > 0)
        ++H().freedWhileLocked;
    H().locks_.erase(it);
    H().memory.Free(block);
    return nullptr;
}

struct Import {
    const char* dll;
    const char* function;
    const void* replacement;
};

const Import kHeapImports[] = {
    {"msvcrt.dll", "malloc", reinterpret_cast<const void*>(&GuardedMalloc)},
    {"msvcrt.dll", "calloc", reinterpret_cast<const void*>(&GuardedCalloc)},
    {"msvcrt.dll", "realloc", reinterpret_cast<const void*>(&GuardedRealloc)},
    {"msvcrt.dll", "free", reinterpret_cast<const void*>(&GuardedFree)},
    {"kernel32.dll", "GlobalAlloc", reinterpret_cast<const void*>(&GuardedGlobalAlloc)},
    {"kernel32.dll", "GlobalLock", reinterpret_cast<const void*>(&GuardedGlobalLock)},
    {"kernel32.dll", "GlobalUnlock", reinterpret_cast<const void*>(&GuardedGlobalUnlock)},
    {"kernel32.dll", "GlobalFree", reinterpret_cast<const void*>(&GuardedGlobalFree)},
};

}  // namespace

GuardedHeap::GuardedHeap(HMODULE module, GuardedMemory& memory_) : memory(memory_)
{
    current = this;
    for (const Import& i : kHeapImports)
        patches_.push_back(std::make_unique<ImportPatch>(module, i.dll, i.function, i.replacement));
}

GuardedHeap::~GuardedHeap()
{
    while (!patches_.empty())
        patches_.pop_back();
    // Blocks still live stay in the memory until it goes; the counts showed them.
    current = nullptr;
}

bool GuardedHeap::ok() const
{
    for (const auto& p : patches_)
        if (!p->ok())
            return false;
    return true;
}

int GuardedHeap::LiveLocks() const
{
    int n = 0;
    for (const auto& entry : locks_)
        n += entry.second;
    return n;
}
