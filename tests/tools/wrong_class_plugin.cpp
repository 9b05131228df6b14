// A test module that passes for a plug-in by its exports and version and offers
// one class in the "Image Filter" category whose super class is another
// family's: the batch host must not take it for an image filter.
#include "host/classdesc.h"
#include "host/plugin_discovery.h"

namespace {

/// A super class that is not FLT_CLASS_ID.
constexpr SClass_ID kOtherSuperClass = 0xC10;

class OtherFamilyDesc : public ClassDesc {
public:
    int IsPublic() override { return 1; }
    void* Create(BOOL) override { return nullptr; }
    int BeginCreate(Interface*) override { return 0; }
    int EndCreate(Interface*) override { return 0; }
    const char* ClassName() override { return "Not a filter"; }
    SClass_ID SuperClassID() override { return kOtherSuperClass; }
    Class_ID ClassID() override { return Class_ID(0x11111111, 0x22222222); }
    const char* Category() override { return "Image Filter"; }
    BOOL OkToCreate(Interface*) override { return TRUE; }
    BOOL HasClassParams() override { return FALSE; }
    void EditClassParams(HWND) override {}
    void ResetClassParams(BOOL) override {}
    int HostQuery() override { return 0; }
    int HostOperation1(ULONG) override { return 0; }
    int HostOperation2(ULONG) override { return 0; }
};

OtherFamilyDesc gDesc;

}  // namespace

extern "C" {
const char* LibDescription() { return "Wrong class, a test module"; }
int LibNumberClasses() { return 1; }
ClassDesc* LibClassDesc(int i) { return i == 0 ? &gDesc : nullptr; }
ULONG LibVersion() { return VERSION_3DSMAX; }
}
