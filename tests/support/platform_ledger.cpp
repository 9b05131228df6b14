#include "tests/support/platform_ledger.h"

#include <cstdio>
#include <sstream>

#include "tests/support/plugin_module.h"

PlatformLedger* PlatformLedger::current = nullptr;

namespace {

PlatformLedger& L() { return *PlatformLedger::current; }

// The real functions, taken from the system DLLs rather than through an import
// table, which may be the one under patch.
template <class F>
F Real(const char* dll, const char* name)
{
    return Export<F>(GetModuleHandleA(dll), name);
}

struct RealFunctions {
    decltype(&CreateFontIndirectA) CreateFontIndirectA =
        Real<decltype(CreateFontIndirectA)>("gdi32.dll", "CreateFontIndirectA");
    decltype(&DeleteObject) DeleteObject = Real<decltype(DeleteObject)>("gdi32.dll", "DeleteObject");
    decltype(&SelectObject) SelectObject = Real<decltype(SelectObject)>("gdi32.dll", "SelectObject");
    decltype(&GetTextMetricsA) GetTextMetricsA = Real<decltype(GetTextMetricsA)>("gdi32.dll", "GetTextMetricsA");
    decltype(&GetGlyphOutlineA) GetGlyphOutlineA = Real<decltype(GetGlyphOutlineA)>("gdi32.dll", "GetGlyphOutlineA");
    decltype(&GetDC) GetDC = Real<decltype(GetDC)>("user32.dll", "GetDC");
    decltype(&ReleaseDC) ReleaseDC = Real<decltype(ReleaseDC)>("user32.dll", "ReleaseDC");
    decltype(&GlobalAlloc) GlobalAlloc = Real<decltype(GlobalAlloc)>("kernel32.dll", "GlobalAlloc");
    decltype(&GlobalFree) GlobalFree = Real<decltype(GlobalFree)>("kernel32.dll", "GlobalFree");
    decltype(&GlobalLock) GlobalLock = Real<decltype(GlobalLock)>("kernel32.dll", "GlobalLock");
    decltype(&GlobalUnlock) GlobalUnlock = Real<decltype(GlobalUnlock)>("kernel32.dll", "GlobalUnlock");
    decltype(&CreateSolidBrush) CreateSolidBrush = Real<decltype(CreateSolidBrush)>("gdi32.dll", "CreateSolidBrush");
    decltype(&BeginPaint) BeginPaint = Real<decltype(BeginPaint)>("user32.dll", "BeginPaint");
    decltype(&EndPaint) EndPaint = Real<decltype(EndPaint)>("user32.dll", "EndPaint");
};

const RealFunctions& R()
{
    static const RealFunctions real;
    return real;
}

HFONT WINAPI RecCreateFontIndirectA(const LOGFONTA* lf)
{
    HFONT f = R().CreateFontIndirectA(lf);
    ++L().fontsCreated;
    if (f) {
        L().liveFonts.insert(f);
        L().objectNames[f] = "font " + std::to_string(L().fontsCreated);
    }
    L().calls.push_back("CreateFontIndirectA -> " + L().ObjectName(f));
    return f;
}

HBRUSH WINAPI RecCreateSolidBrush(COLORREF color)
{
    HBRUSH b = R().CreateSolidBrush(color);
    ++L().brushesCreated;
    if (b) {
        L().liveBrushes.insert(b);
        L().objectNames[b] = "brush " + std::to_string(L().brushesCreated);
    }
    L().calls.push_back("CreateSolidBrush -> " + L().ObjectName(b));
    return b;
}

BOOL WINAPI RecDeleteObject(HGDIOBJ o)
{
    L().calls.push_back("DeleteObject(" + L().ObjectName(o) + ")");
    if (L().liveFonts.erase(o))
        ++L().fontsDeleted;
    L().liveBrushes.erase(o);
    return R().DeleteObject(o);
}

HGDIOBJ WINAPI RecSelectObject(HDC dc, HGDIOBJ o)
{
    HGDIOBJ previous = R().SelectObject(dc, o);
    if (L().liveFonts.count(o))
        ++L().liveSelections;
    if (L().liveFonts.count(previous))
        --L().liveSelections;
    if (previous && previous != HGDI_ERROR && !L().objectNames.count(previous))
        L().objectNames[previous] = "kept " + std::to_string(++L().keptObjects);
    L().calls.push_back("SelectObject(" + L().DcName(dc) + ", " + L().ObjectName(o) + ") -> " +
                        L().ObjectName(previous));
    return previous;
}

HDC WINAPI RecGetDC(HWND w)
{
    HDC dc = R().GetDC(w);
    ++L().dcsTaken;
    L().dcWindows.push_back(w);
    if (dc) {
        L().liveDcs.insert(dc);
        L().dcNames[dc] = "dc " + std::to_string(L().dcsTaken);
    }
    L().calls.push_back("GetDC -> " + L().DcName(dc));
    return dc;
}

int WINAPI RecReleaseDC(HWND w, HDC dc)
{
    ++L().dcsReleased;
    L().calls.push_back("ReleaseDC(" + L().DcName(dc) + ")");
    L().releaseWindows.push_back(w);
    L().liveDcs.erase(dc);
    return R().ReleaseDC(w, dc);
}

HDC WINAPI RecBeginPaint(HWND w, PAINTSTRUCT* paint)
{
    HDC dc = R().BeginPaint(w, paint);
    ++L().paintsBegun;
    if (dc) {
        L().liveDcs.insert(dc);
        L().dcNames[dc] = "paint " + std::to_string(L().paintsBegun);
    }
    L().calls.push_back("BeginPaint -> " + L().DcName(dc));
    return dc;
}

BOOL WINAPI RecEndPaint(HWND w, const PAINTSTRUCT* paint)
{
    L().calls.push_back("EndPaint(" + L().DcName(paint ? paint->hdc : nullptr) + ")");
    if (paint)
        L().liveDcs.erase(paint->hdc);
    return R().EndPaint(w, paint);
}

BOOL WINAPI RecGetTextMetricsA(HDC dc, TEXTMETRICA* tm)
{
    ++L().textMetricsReads;
    L().calls.push_back("GetTextMetricsA(" + L().DcName(dc) + ")");
    return R().GetTextMetricsA(dc, tm);
}

DWORD WINAPI RecGetGlyphOutlineA(HDC dc, UINT code, UINT format, GLYPHMETRICS* gm, DWORD size, void* buffer,
                                 const MAT2* mat)
{
    L().glyphQueries.push_back(GlyphQuery{code, format, size});
    char what[64];
    std::snprintf(what, sizeof what, ", 0x%X, %s)", code,
                  format == GGO_METRICS  ? "metrics"
                  : format != GGO_BITMAP ? "other"
                  : buffer               ? "bitmap fetch"
                                         : "bitmap size");
    L().calls.push_back("GetGlyphOutlineA(" + L().DcName(dc) + what);
    if (format == GGO_BITMAP && buffer == nullptr) {
        int index = 0;
        for (const GlyphQuery& q : L().glyphQueries)
            if (q.format == GGO_BITMAP && q.bufferSize == 0)
                ++index;
        if (index - 1 == L().failBitmapSizeQuery) {
            R().GetGlyphOutlineA(dc, code, GGO_METRICS, gm, 0, nullptr, mat);
            return GDI_ERROR;
        }
    }
    return R().GetGlyphOutlineA(dc, code, format, gm, size, buffer, mat);
}

HGLOBAL WINAPI RecGlobalAlloc(UINT flags, SIZE_T bytes)
{
    const int index = L().globalAllocs++;
    HGLOBAL h = index == L().failGlobalAllocCall ? nullptr : R().GlobalAlloc(flags, bytes);
    if (h) {
        L().liveBlocks.insert(h);
        L().blockNames[h] = "block " + std::to_string(index + 1);
    }
    L().calls.push_back("GlobalAlloc -> " + L().BlockName(h));
    return h;
}

HGLOBAL WINAPI RecGlobalFree(HGLOBAL h)
{
    ++L().globalFrees;
    L().calls.push_back("GlobalFree(" + L().BlockName(h) + ")");
    L().liveBlocks.erase(h);
    return R().GlobalFree(h);
}

LPVOID WINAPI RecGlobalLock(HGLOBAL h)
{
    ++L().liveLocks;
    L().calls.push_back("GlobalLock(" + L().BlockName(h) + ")");
    return R().GlobalLock(h);
}

BOOL WINAPI RecGlobalUnlock(HGLOBAL h)
{
    --L().liveLocks;
    L().calls.push_back("GlobalUnlock(" + L().BlockName(h) + ")");
    return R().GlobalUnlock(h);
}

int WINAPI RecMessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type)
{
    L().messageBoxes.push_back(CapturedMessageBox{owner, text ? text : "", caption ? caption : "", type});
    L().calls.push_back("MessageBoxA");
    return IDOK;
}

struct Hook {
    const char* dll;
    const char* function;
    const void* replacement;
    bool required;  ///< false: recorded when the module imports it
};

const Hook kHooks[] = {
    {"gdi32.dll", "CreateFontIndirectA", reinterpret_cast<const void*>(&RecCreateFontIndirectA), true},
    {"gdi32.dll", "DeleteObject", reinterpret_cast<const void*>(&RecDeleteObject), true},
    {"gdi32.dll", "SelectObject", reinterpret_cast<const void*>(&RecSelectObject), true},
    {"gdi32.dll", "GetTextMetricsA", reinterpret_cast<const void*>(&RecGetTextMetricsA), true},
    {"gdi32.dll", "GetGlyphOutlineA", reinterpret_cast<const void*>(&RecGetGlyphOutlineA), true},
    {"user32.dll", "GetDC", reinterpret_cast<const void*>(&RecGetDC), true},
    {"user32.dll", "ReleaseDC", reinterpret_cast<const void*>(&RecReleaseDC), true},
    {"user32.dll", "MessageBoxA", reinterpret_cast<const void*>(&RecMessageBoxA), true},
    {"kernel32.dll", "GlobalAlloc", reinterpret_cast<const void*>(&RecGlobalAlloc), true},
    {"kernel32.dll", "GlobalFree", reinterpret_cast<const void*>(&RecGlobalFree), true},
    {"kernel32.dll", "GlobalLock", reinterpret_cast<const void*>(&RecGlobalLock), true},
    {"kernel32.dll", "GlobalUnlock", reinterpret_cast<const void*>(&RecGlobalUnlock), true},
    {"gdi32.dll", "CreateSolidBrush", reinterpret_cast<const void*>(&RecCreateSolidBrush), false},
    {"user32.dll", "BeginPaint", reinterpret_cast<const void*>(&RecBeginPaint), false},
    {"user32.dll", "EndPaint", reinterpret_cast<const void*>(&RecEndPaint), false},
};

}  // namespace

PlatformLedger::PlatformLedger(HMODULE module)
{
    current = this;
    for (const Hook& h : kHooks)
        patches_.push_back(std::make_unique<ImportPatch>(module, h.dll, h.function, h.replacement));
}

PlatformLedger::~PlatformLedger()
{
    patches_.clear();
    current = nullptr;
}

bool PlatformLedger::Installed() const
{
    for (size_t i = 0; i < patches_.size(); ++i)
        if (kHooks[i].required && !patches_[i]->ok())
            return false;
    return true;
}

bool PlatformLedger::AllReleased() const
{
    return liveFonts.empty() && liveBrushes.empty() && liveDcs.empty() && liveBlocks.empty() && liveLocks == 0 &&
           liveSelections == 0 && fontsCreated == fontsDeleted && dcsTaken == dcsReleased &&
           releaseWindows == dcWindows;
}

std::string PlatformLedger::Describe() const
{
    std::ostringstream s;
    s << "fonts " << fontsCreated << " created / " << fontsDeleted << " deleted; DCs " << dcsTaken << " taken / "
      << dcsReleased << " released; blocks live " << liveBlocks.size() << " (" << globalAllocs << " allocs, "
      << globalFrees << " frees); locks live " << liveLocks << "; our fonts still selected " << liveSelections;
    return s.str();
}

namespace {

template <class Map, class Handle>
std::string NameIn(const Map& names, Handle h)
{
    if (!h)
        return "null";
    const auto it = names.find(h);
    return it == names.end() ? "other" : it->second;
}

}  // namespace

std::string PlatformLedger::ObjectName(HGDIOBJ object) const
{
    return object == HGDI_ERROR ? "error" : NameIn(objectNames, object);
}

std::string PlatformLedger::DcName(HDC dc) const { return NameIn(dcNames, dc); }

std::string PlatformLedger::BlockName(HGLOBAL block) const { return NameIn(blockNames, block); }

std::vector<std::string> PlatformLedger::CallsTo(std::initializer_list<const char*> functions) const
{
    std::vector<std::string> found;
    for (const std::string& call : calls) {
        const std::string function = call.substr(0, call.find_first_of("( "));
        for (const char* f : functions)
            if (function == f) {
                found.push_back(call);
                break;
            }
    }
    return found;
}
