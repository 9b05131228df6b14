// The reliability campaign: the plug-in under failing platform calls, seeded
// hostile settings blocks on guarded frames, and long lives of filters,
// dialogs and the module. Each trial runs in a worker process of its own that
// reports on stdout, line by line, to the runner (campaign.cpp):
//
//   case N TEXT       case N, described, starts (a worker that dies is resumed after it)
//   finding TEXT      a check that failed, with what replays it
//   count KEY VALUE   a figure of the trial, added up over its workers
//   tally K=V K=V ... figures of one case, added up the same way (a case's
//                     figures survive the death of its worker after it)
//   slowest S TEXT    the slowest case, S seconds, and which it was
//   method TEXT       how the process's counters were read
//   crash TEXT        the exception that is ending the worker
//   end               the trial ran to its end
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "filter/overlay_settings.h"

class ImageFilter;
class ClassDesc;

namespace campaign {

/// What a worker is asked to do: its trial, the cases [from, to), and the
/// trial's sizes.
struct WorkOrder {
    std::string trial;
    int64_t from = 0;
    int64_t to = 0;
    uint64_t seed = 0;
    int warmUp = 0;
};

/// SplitMix64: small, fast, and the same on every platform.
class Rng {
public:
    explicit Rng(uint64_t seed) : state_(seed) {}
    uint64_t Next()
    {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    /// 0 .. n-1; 0 when n is 0.
    uint32_t Below(uint32_t n) { return n ? uint32_t(Next() % n) : 0; }
    int32_t Between(int32_t lo, int32_t hi) { return lo + int32_t(Below(uint32_t(int64_t(hi) - lo + 1))); }
    bool Percent(uint32_t p) { return Below(100) < p; }
    template <class T, size_t N>
    const T& Pick(const T (&values)[N])
    {
        return values[Below(N)];
    }

private:
    uint64_t state_;
};

/// A seed as the campaign prints it and takes it back: "0x0123456789abcdef".
std::string Hex(uint64_t v);

// Reports to the runner; each line is flushed at once.
void ReportCase(int64_t index, const std::string& description);
void ReportFinding(const std::string& text);
void ReportCount(const char* key, int64_t value);
/// One line for the figures of one case; zeros are left out.
void ReportTally(const std::vector<std::pair<const char*, int64_t>>& figures);
void ReportSlowest(double seconds, const std::string& which);

/// The plug-in module, loaded from beside the program; null when it cannot be.
HMODULE LoadPlugin();
/// A new filter through the module's class descriptor; null on failure.
ImageFilter* NewFilter(HMODULE module);
/// Loads `block` into the filter; false when it refused.
bool Load(ImageFilter* filter, const OverlaySettings& block);
OverlaySettings Saved(ImageFilter* filter);

/// A block a user would make: five lines of text in one font, at a position.
OverlaySettings FiveLineBlock();

/// A top-level window owning the message boxes of a render, destroyed with the object.
struct OwnerWindow {
    OwnerWindow();
    ~OwnerWindow();
    HWND window;
};

/// Seconds since an arbitrary start, from the performance counter.
double Now();

// The trials. Each runs the cases of its order and reports.
int RunFailingCalls(const WorkOrder& order);
int RunBlockFuzz(const WorkOrder& order);
int RunFilterCycles(const WorkOrder& order);
int RunDialogCycles(const WorkOrder& order);
int RunModuleCycles(const WorkOrder& order);
int RunSettingsFuzz(const WorkOrder& order);
/// Renders the one block made from `blockSeed` and prints what it is and what
/// came of it; 0 when every check held.
int ReplayFuzzBlock(uint64_t blockSeed);
/// Reads the one settings document made from `seed` and prints it and what
/// came of it; 0 when every check held.
int ReplaySettingsDocument(uint64_t seed);

/// Blocks that once failed a check, replayed by every fuzz run before its own.
extern const std::vector<uint64_t> kFuzzRegressionSeeds;
/// The seed of block `index` of a fuzz run seeded `runSeed`.
uint64_t FuzzBlockSeed(uint64_t runSeed, int64_t index);

/// The longest a fuzzed frame may take, in seconds; longer is a finding.
constexpr double kFrameTimeLimit = 5.0;
/// The longest a settings document may take to be read, made and checked, in
/// seconds; longer is a finding.
constexpr double kDocumentTimeLimit = 2.0;

}  // namespace campaign
