#include "module/class_registry.h"

#include <new>

#include "filter/filter_identity.h"
#include "filter/maker_texts.h"
#include "filter/overlay_settings.h"
#include "filter/text_overlay_filter.h"

namespace {

OverlayClassDescriptor gOverlayDescriptor;

ClassDesc* OverlayDescriptor() { return &gOverlayDescriptor; }

const PluginClassEntry kClassTable[] = {
    {VM_FILTER_NAME, &OverlayDescriptor},
};

}  // namespace

const PluginLibraryRecord kLibraryRecord = {
    VM_FILTER_NAME ", " VM_COPYRIGHT_TEXT,
    VERSION_3DSMAX,
    1,
    kClassTable,
};

ClassDesc* ClassDescriptorAt(int i)
{
    if (!kLibraryRecord.classTable || i < 0 || i >= kLibraryRecord.classCount)
        return nullptr;
    return kLibraryRecord.classTable[i].descriptorGetter();
}

int OverlayClassDescriptor::IsPublic() { return 1; }
void* OverlayClassDescriptor::Create(BOOL) { return new (std::nothrow) TextOverlayFilter(); }
int OverlayClassDescriptor::BeginCreate(Interface*) { return 0; }
int OverlayClassDescriptor::EndCreate(Interface*) { return 0; }
const char* OverlayClassDescriptor::ClassName() { return kFilterIdentity.description; }
SClass_ID OverlayClassDescriptor::SuperClassID() { return FLT_CLASS_ID; }
Class_ID OverlayClassDescriptor::ClassID() { return Class_ID(kSettingsMagic, kClassIdPartB); }
const char* OverlayClassDescriptor::Category() { return "Image Filter"; }
BOOL OverlayClassDescriptor::OkToCreate(Interface*) { return 1; }
BOOL OverlayClassDescriptor::HasClassParams() { return 0; }
void OverlayClassDescriptor::EditClassParams(HWND) {}
void OverlayClassDescriptor::ResetClassParams(BOOL) {}
int OverlayClassDescriptor::HostQuery() { return 0; }
int OverlayClassDescriptor::HostOperation1(ULONG) { return 0; }
int OverlayClassDescriptor::HostOperation2(ULONG) { return 0; }
