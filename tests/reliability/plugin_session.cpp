// What every trial of the campaign shares: the report lines, the module and
// its filters, a user's block and an owner for message boxes.
#include <cstdio>
#include <cstring>

#include "host/classdesc.h"
#include "host/imagefilter.h"
#include "host/plugin_discovery.h"
#include "tests/reliability/campaign.h"
#include "tests/support/plugin_module.h"

namespace campaign {

std::string Hex(uint64_t v)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(v));
    return text;
}

void ReportCase(int64_t index, const std::string& description)
{
    std::printf("case %lld %s\n", static_cast<long long>(index), description.c_str());
    std::fflush(stdout);
}

void ReportFinding(const std::string& text)
{
    std::string line = text;
    for (char& c : line)
        if (c == '\n' || c == '\r')
            c = ' ';
    std::printf("finding %s\n", line.c_str());
    std::fflush(stdout);
}

void ReportCount(const char* key, int64_t value)
{
    std::printf("count %s %lld\n", key, static_cast<long long>(value));
    std::fflush(stdout);
}

void ReportTally(const std::vector<std::pair<const char*, int64_t>>& figures)
{
    std::string line = "tally";
    for (const auto& f : figures)
        if (f.second)
            line += std::string(" ") + f.first + "=" + std::to_string(f.second);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void ReportSlowest(double seconds, const std::string& which)
{
    std::printf("slowest %.6f %s\n", seconds, which.c_str());
    std::fflush(stdout);
}

HMODULE LoadPlugin() { return LoadLibraryA(PluginModulePath().c_str()); }

ImageFilter* NewFilter(HMODULE module)
{
    const auto classDesc = Export<LibClassDescFn>(module, "LibClassDesc");
    ClassDesc* d = classDesc ? classDesc(0) : nullptr;
    return d ? static_cast<ImageFilter*>(d->Create(FALSE)) : nullptr;
}

bool Load(ImageFilter* filter, const OverlaySettings& block)
{
    OverlaySettings copy = block;
    return filter->LoadConfigure(&copy) == 1;
}

OverlaySettings Saved(ImageFilter* filter)
{
    OverlaySettings s{};
    filter->SaveConfigure(&s);
    return s;
}

OverlaySettings FiveLineBlock()
{
    OverlaySettings s = DefaultOverlaySettings();
    const char* lines[kLineCount] = {"Orvantic", "Take 3 / shot 12", "frame 0042", "Wq@gj, 7%", "end."};
    for (int i = 0; i < kLineCount; ++i)
        std::strcpy(s.lines[i], lines[i]);
    s.x = 3;
    s.y = 2;
    s.size = 14;
    s.font.lfHeight = 14;
    s.color = Color(1.0f, 0.75f, 0.25f);
    return s;
}

OwnerWindow::OwnerWindow()
    : window(
          CreateWindowA("STATIC", "campaign host", WS_OVERLAPPED, 0, 0, 200, 100, nullptr, nullptr, nullptr, nullptr))
{
}

OwnerWindow::~OwnerWindow()
{
    if (window)
        DestroyWindow(window);
}

double Now()
{
    static const double frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return double(f.QuadPart);
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return double(t.QuadPart) / frequency;
}

}  // namespace campaign
