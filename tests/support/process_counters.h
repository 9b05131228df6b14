// What the running process holds, for leak checks over many cycles: its
// private memory, its heaps' blocks, its kernel handles, its GDI objects and
// its windows.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

struct ProcessCounters {
    /// Committed private memory: the regions VirtualQuery reports as
    /// MEM_COMMIT and MEM_PRIVATE, in bytes.
    uint64_t privateBytes = 0;
    /// Bytes in busy blocks of every heap of the process (HeapWalk), and their number.
    uint64_t heapBytes = 0;
    uint64_t heapBlocks = 0;
    /// Open kernel handles.
    long handles = 0;
    /// GDI objects and USER objects of the process.
    long gdiObjects = 0;
    long userObjects = 0;
};

/// The counters now. Where the platform answers GetProcessHandleCount or
/// GetGuiResources with nothing (Wine does), the handles are counted by asking
/// GetHandleInformation of each handle value, the GDI objects by asking
/// GetObjectType of each handle-table index, and the USER objects are the
/// windows of the process (IsWindow of each handle-table index).
ProcessCounters ReadProcessCounters();
/// Which way each counter was read by the last ReadProcessCounters, for reports.
std::string CountersMethod();

/// "private bytes +12.0 KiB, heap +0 B in +0 blocks, handles +0, GDI +0, USER +0".
std::string DescribeGrowth(const ProcessCounters& before, const ProcessCounters& after);
