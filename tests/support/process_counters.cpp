#include "tests/support/process_counters.h"

#include <cstdio>
#include <vector>

namespace {

/// Handle values past the last one in use that are still asked about.
constexpr int kGapAfterLast = 2048;

struct Methods {
    bool handlesProbed = false;
    bool guiProbed = false;
};

Methods gMethods;

void AddMemory(ProcessCounters& c)
{
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    auto* p = static_cast<BYTE*>(info.lpMinimumApplicationAddress);
    auto* end = static_cast<BYTE*>(info.lpMaximumApplicationAddress);
    MEMORY_BASIC_INFORMATION m;
    while (p < end && VirtualQuery(p, &m, sizeof m) == sizeof m) {
        if (m.State == MEM_COMMIT && m.Type == MEM_PRIVATE)
            c.privateBytes += m.RegionSize;
        BYTE* next = static_cast<BYTE*>(m.BaseAddress) + m.RegionSize;
        if (next <= p)
            break;
        p = next;
    }

    std::vector<HANDLE> heaps(64);
    DWORD n = GetProcessHeaps(DWORD(heaps.size()), heaps.data());
    if (n > heaps.size()) {
        heaps.resize(n);
        n = GetProcessHeaps(n, heaps.data());
    }
    for (DWORD i = 0; i < n && i < heaps.size(); ++i) {
        if (!HeapLock(heaps[i]))
            continue;
        PROCESS_HEAP_ENTRY e{};
        while (HeapWalk(heaps[i], &e))
            if (e.wFlags & PROCESS_HEAP_ENTRY_BUSY) {
                c.heapBytes += e.cbData;
                ++c.heapBlocks;
            }
        HeapUnlock(heaps[i]);
    }
}

long ProbeHandles()
{
    long count = 0;
    DWORD flags;
    int sinceLast = 0;
    for (UINT_PTR h = 4; sinceLast < kGapAfterLast; h += 4) {
        if (GetHandleInformation(reinterpret_cast<HANDLE>(h), &flags)) {
            ++count;
            sinceLast = 0;
        } else {
            ++sinceLast;
        }
    }
    return count;
}

long ProbeGdiObjects()
{
    long count = 0;
    for (UINT_PTR i = 1; i < 0x10000; ++i)
        if (GetObjectType(reinterpret_cast<HGDIOBJ>(i)))
            ++count;
    return count;
}

/// Windows of this process; on this platform the low word of a window handle
/// numbers its entry in the USER handle table, two values to an entry.
long ProbeWindows()
{
    const DWORD self = GetCurrentProcessId();
    long count = 0;
    int sinceLast = 0;
    for (UINT_PTR i = 0x20; i < 0x10000 && sinceLast < kGapAfterLast; i += 2) {
        const HWND w = reinterpret_cast<HWND>(i);
        if (IsWindow(w)) {
            sinceLast = 0;
            DWORD pid = 0;
            GetWindowThreadProcessId(w, &pid);
            if (pid == self)
                ++count;
        } else {
            ++sinceLast;
        }
    }
    return count;
}

}  // namespace

ProcessCounters ReadProcessCounters()
{
    ProcessCounters c;
    AddMemory(c);

    DWORD handles = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &handles) && handles > 0) {
        c.handles = long(handles);
    } else {
        gMethods.handlesProbed = true;
        c.handles = ProbeHandles();
    }

    SetLastError(NO_ERROR);
    const DWORD gdi = GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS);
    const DWORD user = GetGuiResources(GetCurrentProcess(), GR_USEROBJECTS);
    if (gdi == 0 && GetLastError() == ERROR_CALL_NOT_IMPLEMENTED) {
        gMethods.guiProbed = true;
        c.gdiObjects = ProbeGdiObjects();
        c.userObjects = ProbeWindows();
    } else {
        c.gdiObjects = long(gdi);
        c.userObjects = long(user);
    }
    return c;
}

std::string CountersMethod()
{
    std::string s = "private bytes from VirtualQuery, heap blocks from HeapWalk; ";
    s += gMethods.handlesProbed ? "handles probed with GetHandleInformation (GetProcessHandleCount answers 0); "
                                : "handles from GetProcessHandleCount; ";
    s += gMethods.guiProbed ? "GDI objects probed with GetObjectType, USER objects as the windows of the process "
                              "(GetGuiResources is not implemented)"
                            : "GDI and USER objects from GetGuiResources";
    return s;
}

namespace {

std::string Bytes(int64_t delta)
{
    char text[32];
    const double v = double(delta < 0 ? -delta : delta);
    const char* sign = delta < 0 ? "-" : "+";
    if (v >= 1024.0 * 1024.0)
        std::snprintf(text, sizeof text, "%s%.1f MiB", sign, v / (1024.0 * 1024.0));
    else if (v >= 1024.0)
        std::snprintf(text, sizeof text, "%s%.1f KiB", sign, v / 1024.0);
    else
        std::snprintf(text, sizeof text, "%s%.0f B", sign, v);
    return text;
}

std::string Count(long delta)
{
    char text[24];
    std::snprintf(text, sizeof text, "%+ld", delta);
    return text;
}

}  // namespace

std::string DescribeGrowth(const ProcessCounters& before, const ProcessCounters& after)
{
    return "private bytes " + Bytes(int64_t(after.privateBytes) - int64_t(before.privateBytes)) + ", heap " +
           Bytes(int64_t(after.heapBytes) - int64_t(before.heapBytes)) + " in " +
           Count(long(int64_t(after.heapBlocks) - int64_t(before.heapBlocks))) + " blocks, handles " +
           Count(after.handles - before.handles) + ", GDI " + Count(after.gdiObjects - before.gdiObjects) + ", USER " +
           Count(after.userObjects - before.userObjects);
}
