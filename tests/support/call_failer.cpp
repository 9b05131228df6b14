#include "tests/support/call_failer.h"

#include <cstdlib>

#include "tests/support/platform_ledger.h"

CallFailer* CallFailer::current = nullptr;

namespace {

CallFailer& F() { return *CallFailer::current; }

template <class Fn>
Fn Original(size_t i)
{
    return F().Patch(i).original<Fn>();
}

HFONT WINAPI FailCreateFontIndirectA(const LOGFONTA* lf)
{
    return F().Next() ? nullptr : Original<decltype(&CreateFontIndirectA)>(0)(lf);
}

HDC WINAPI FailGetDC(HWND window) { return F().Next() ? nullptr : Original<decltype(&GetDC)>(0)(window); }

HGLOBAL WINAPI FailGlobalAlloc(UINT flags, SIZE_T bytes)
{
    return F().Next() ? nullptr : Original<decltype(&GlobalAlloc)>(0)(flags, bytes);
}

LPVOID WINAPI FailGlobalLock(HGLOBAL block) { return F().Next() ? nullptr : Original<decltype(&GlobalLock)>(0)(block); }

DWORD WINAPI FailGetGlyphOutlineA(HDC dc, UINT code, UINT format, GLYPHMETRICS* gm, DWORD size, void* buffer,
                                  const MAT2* mat)
{
    if (F().Next()) {
        F().NoteFailedGlyphCall(format, buffer != nullptr);
        return GDI_ERROR;
    }
    return Original<decltype(&GetGlyphOutlineA)>(0)(dc, code, format, gm, size, buffer, mat);
}

// The allocation functions, in the order of kAllocationImports.
void* __cdecl FailMalloc(size_t bytes)
{
    if (F().Next())
        return nullptr;
    void* p = Original<void*(__cdecl*)(size_t)>(0)(bytes);
    F().NoteAllocated(p);
    return p;
}

void* __cdecl FailCalloc(size_t count, size_t bytes)
{
    if (F().Next())
        return nullptr;
    void* p = Original<void*(__cdecl*)(size_t, size_t)>(1)(count, bytes);
    F().NoteAllocated(p);
    return p;
}

void* __cdecl FailRealloc(void* block, size_t bytes)
{
    if (F().Next())
        return nullptr;  // the block stays as it was
    void* p = Original<void*(__cdecl*)(void*, size_t)>(2)(block, bytes);
    if (p || bytes == 0)
        F().NoteFreed(block);
    F().NoteAllocated(p);
    return p;
}

char* __cdecl FailStrdup(const char* text)
{
    if (F().Next())
        return nullptr;
    char* p = Original<char*(__cdecl*)(const char*)>(3)(text);
    F().NoteAllocated(p);
    return p;
}

void __cdecl TrackFree(void* block)
{
    F().NoteFreed(block);
    Original<void(__cdecl*)(void*)>(4)(block);
}

struct Import {
    const char* dll;
    const char* function;
    const void* replacement;
};

const Import kAllocationImports[] = {
    {"msvcrt.dll", "malloc", reinterpret_cast<const void*>(&FailMalloc)},
    {"msvcrt.dll", "calloc", reinterpret_cast<const void*>(&FailCalloc)},
    {"msvcrt.dll", "realloc", reinterpret_cast<const void*>(&FailRealloc)},
    {"msvcrt.dll", "_strdup", reinterpret_cast<const void*>(&FailStrdup)},
    {"msvcrt.dll", "free", reinterpret_cast<const void*>(&TrackFree)},
};

std::vector<Import> ImportsOf(FailingCall call)
{
    switch (call) {
    case FailingCall::CreateFontIndirectA:
        return {{"gdi32.dll", "CreateFontIndirectA", reinterpret_cast<const void*>(&FailCreateFontIndirectA)}};
    case FailingCall::GetDC: return {{"user32.dll", "GetDC", reinterpret_cast<const void*>(&FailGetDC)}};
    case FailingCall::GlobalAlloc:
        return {{"kernel32.dll", "GlobalAlloc", reinterpret_cast<const void*>(&FailGlobalAlloc)}};
    case FailingCall::GlobalLock:
        return {{"kernel32.dll", "GlobalLock", reinterpret_cast<const void*>(&FailGlobalLock)}};
    case FailingCall::GetGlyphOutlineA:
        return {{"gdi32.dll", "GetGlyphOutlineA", reinterpret_cast<const void*>(&FailGetGlyphOutlineA)}};
    case FailingCall::Allocation:
        return std::vector<Import>(std::begin(kAllocationImports), std::end(kAllocationImports));
    }
    return {};
}

}  // namespace

const char* FailingCallName(FailingCall call)
{
    switch (call) {
    case FailingCall::CreateFontIndirectA: return "CreateFontIndirectA";
    case FailingCall::GetDC: return "GetDC";
    case FailingCall::GlobalAlloc: return "GlobalAlloc";
    case FailingCall::GlobalLock: return "GlobalLock";
    case FailingCall::GetGlyphOutlineA: return "GetGlyphOutlineA";
    case FailingCall::Allocation: return "allocation";
    }
    return "?";
}

std::vector<FailingCall> AllFailingCalls()
{
    return {FailingCall::CreateFontIndirectA, FailingCall::GetDC,     FailingCall::GlobalAlloc, FailingCall::GlobalLock,
            FailingCall::GetGlyphOutlineA,    FailingCall::Allocation};
}

CallFailer::CallFailer(HMODULE module, FailingCall call, int failAt) : failAt_(failAt)
{
    current = this;
    for (const Import& i : ImportsOf(call))
        patches_.push_back(std::make_unique<ImportPatch>(module, i.dll, i.function, i.replacement));
}

CallFailer::~CallFailer()
{
    // Put back in the reverse order, so that a patch laid over another one
    // (the ledger's) is undone first.
    while (!patches_.empty())
        patches_.pop_back();
    current = nullptr;
}

bool CallFailer::ok() const
{
    for (const auto& p : patches_)
        if (!p->ok())
            return false;
    return !patches_.empty();
}

bool CallFailer::Next()
{
    if (PlatformLedger::current)
        ledgerPositions_.push_back(PlatformLedger::current->calls.size());
    const bool fail = calls_++ == failAt_;
    if (fail)
        failed_ = true;
    return fail;
}
