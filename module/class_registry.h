// What the module tells the host about itself: its one class and its version.
#pragma once

#include <windows.h>

#include "host/classdesc.h"

/// The descriptor of the Vellumark filter class; one static instance per module.
class OverlayClassDescriptor : public ClassDesc {
public:
    int IsPublic() override;
    /// A new TextOverlayFilter with default settings, or null when memory cannot
    /// be had; the host deletes it through its virtual destructor.
    void* Create(BOOL loading) override;
    int BeginCreate(Interface* ip) override;
    int EndCreate(Interface* ip) override;
    const char* ClassName() override;
    SClass_ID SuperClassID() override;
    Class_ID ClassID() override;
    const char* Category() override;
    BOOL OkToCreate(Interface* ip) override;
    BOOL HasClassParams() override;
    void EditClassParams(HWND parent) override;
    void ResetClassParams(BOOL fileReset) override;
    int HostQuery() override;
    int HostOperation1(ULONG arg) override;
    int HostOperation2(ULONG arg) override;
};

/// The second word of the class identifier; the first is the settings magic.
constexpr ULONG kClassIdPartB = 0x47311C41;

/// One row of the class table.
struct PluginClassEntry {
    char className[256];
    ClassDesc* (*descriptorGetter)();
};

/// The module's constant description of itself.
struct PluginLibraryRecord {
    char libDescription[256];
    ULONG libVersion;
    int classCount;
    const PluginClassEntry* classTable;  ///< null: the module has no class table
};

extern const PluginLibraryRecord kLibraryRecord;

/// Row i of the class table's descriptor; null for an index outside the table.
ClassDesc* ClassDescriptorAt(int i);
