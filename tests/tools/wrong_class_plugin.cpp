// A test module that passes for a plug-in by its exports and version and offers
// one class in the "Image Filter" category whose super class is another
// family's: the batch host must not take it for an image filter.
#include "host/plugin_discovery.h"
#include "tests/tools/test_class_desc.h"

namespace {

/// A super class that is not FLT_CLASS_ID.
constexpr SClass_ID kOtherSuperClass = 0xC10;

TestClassDesc gDesc("Not a filter", kOtherSuperClass, Class_ID(0x11111111, 0x22222222), nullptr);

}  // namespace

extern "C" {
const char* LibDescription() { return "Wrong class, a test module"; }
int LibNumberClasses() { return 1; }
ClassDesc* LibClassDesc(int i) { return i == 0 ? &gDesc : nullptr; }
ULONG LibVersion() { return VERSION_3DSMAX; }
}
