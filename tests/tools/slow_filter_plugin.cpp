// A test module that passes for the Vellumark plug-in (its exports, its
// version, an image-filter class that keeps Vellumark's block) and whose
// filter holds frames far longer than any time limit a test sets: the batch
// host must stop it at --frame-time-limit. A block whose first line is
// "hold width N" holds only the frames N pixels wide, and passes the others
// unchanged; any other block holds every frame, but for two that make the
// filter fail and hold nothing:
//   "fail width N"  the filter answers that it could not process a frame N
//                   pixels wide (the batch host's probe of where a node
//                   projects is a frame of one pixel)
//   "refuse x N"    the filter refuses a block whose x is N (the host's probe
//                   gives the block the x -2147483648)
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "filter/overlay_settings.h"
#include "host/bitmap.h"
#include "host/imagefilter.h"
#include "host/plugin_discovery.h"
#include "tests/tools/test_class_desc.h"

namespace {

/// How long the filter holds a frame, in milliseconds.
constexpr DWORD kHoldMs = 120000;

class HoldingFilter : public ImageFilter {
public:
    HoldingFilter() : block_(DefaultOverlaySettings()) {}
    const char* DescriptionText() override { return "Holding filter"; }
    const char* AuthorText() override { return "the tests"; }
    const char* CopyrightText() override { return ""; }
    DWORD VersionNumber() override { return kSettingsMagic; }
    DWORD CapabilityFlags() override { return IMAGE_FILTER_FILTER; }
    int ShowAboutBox(HWND) override { return 0; }
    int RenderFrame(HWND) override
    {
        int width = 0;
        char tail = 0;
        Bitmap* source = SourceBitmap();
        if (std::sscanf(block_.lines[0], "fail width %d%c", &width, &tail) == 1)
            return source && source->Width() == width ? 0 : 1;
        if (Refused() != nullptr)
            return 1;
        const bool some = std::sscanf(block_.lines[0], "hold width %d%c", &width, &tail) == 1;
        if (!some || (source && source->Width() == width))
            Sleep(kHoldMs);
        return 1;
    }
    DWORD EvaluateConfigure() override { return kSettingsBlockSize; }
    int LoadConfigure(void* buffer) override
    {
        DWORD magic;
        std::memcpy(&magic, buffer, sizeof magic);
        if (magic != kSettingsMagic)
            return 0;
        OverlaySettings block;
        std::memcpy(&block, buffer, kSettingsBlockSize);
        int32_t x = 0;
        if (const char* refused = Refused(block); refused && std::sscanf(refused, "%d", &x) == 1 && block.x == x)
            return 0;
        block_ = block;
        return 1;
    }
    int SaveConfigure(void* buffer) override
    {
        std::memcpy(buffer, &block_, kSettingsBlockSize);
        return 1;
    }

private:
    /// The x a "refuse x N" block refuses (the text of N); null for a block of another kind.
    static const char* Refused(const OverlaySettings& block)
    {
        const char* mark = "refuse x ";
        return std::strncmp(block.lines[0], mark, std::strlen(mark)) == 0 ? block.lines[0] + std::strlen(mark)
                                                                          : nullptr;
    }
    const char* Refused() const { return Refused(block_); }

    OverlaySettings block_;
};

TestClassDesc gDesc("Holding filter", FLT_CLASS_ID, Class_ID(0x33333333, 0x44444444),
                    []() -> void* { return new (std::nothrow) HoldingFilter(); });

}  // namespace

extern "C" {
const char* LibDescription() { return "Holding filter, a test module"; }
int LibNumberClasses() { return 1; }
ClassDesc* LibClassDesc(int i) { return i == 0 ? &gDesc : nullptr; }
ULONG LibVersion() { return VERSION_3DSMAX; }
}
