// The campaign's runner: starts a worker process for each trial (several for
// the fuzz), reads their reports, resumes a worker that died or hung after
// the case it was in, and prints one line per figure. Exit status 0 only when
// every figure is clean, 1 otherwise, 2 for bad usage.
//
//   reliability.exe [--short | --full] [--jobs N] [--seed S] [--only TRIAL,...]
//                   [--blocks N] [--documents N] [--filter-cycles N] [--dialog-cycles N]
//                   [--module-cycles N]
//   reliability.exe --replay-block SEED | --replay-settings SEED
//
// TRIAL is failing-calls, fuzz, settings, filters, dialogs or modules.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "batch/common/json_reading.h"
#include "tests/reliability/campaign.h"

namespace campaign {
namespace {

/// A worker that reports nothing for this long is stopped and counted as hung.
constexpr DWORD kSilenceLimitMs = 60000;
constexpr uint64_t kDefaultSeed = 0x56454C4C554D4152ull;

struct Sizes {
    int64_t blocks;
    int64_t documents;  ///< settings documents
    int64_t filterCycles;
    int64_t dialogCycles;
    int64_t moduleCycles;
};

constexpr Sizes kShort = {400, 2000, 40, 12, 6};
constexpr Sizes kFull = {100000, 100000, 1000, 1000, 100};

/// What the workers of one trial reported, added up.
struct TrialReport {
    std::map<std::string, int64_t> counts;
    int64_t crashes = 0;
    int64_t hangs = 0;
    int64_t findings = 0;
    bool incomplete = false;  ///< a worker that cannot be resumed ended early
    double slowest = 0;
    std::string slowestCase;
    std::string method;
    int64_t Count(const char* key) const
    {
        const auto it = counts.find(key);
        return it == counts.end() ? 0 : it->second;
    }
};

std::string ProgramPath()
{
    char path[MAX_PATH];
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    return path;
}

/// 100000 as "100,000".
std::string Grouped(int64_t v)
{
    std::string digits = std::to_string(v < 0 ? -v : v);
    for (int i = int(digits.size()) - 3; i > 0; i -= 3)
        digits.insert(size_t(i), ",");
    return (v < 0 ? "-" : "") + digits;
}

void Say(const std::string& line)
{
    std::fprintf(stderr, "reliability: %s\n", line.c_str());
    std::fflush(stderr);
}

/// One worker process and what it has said so far.
class Worker {
public:
    Worker(const WorkOrder& order) : order_(order), lastCase_(order.from - 1) {}
    ~Worker()
    {
        if (process_)
            CloseHandle(process_);
        if (output_)
            CloseHandle(output_);
    }

    bool Start()
    {
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        HANDLE write = nullptr;
        if (!CreatePipe(&output_, &write, &sa, 0))
            return false;
        SetHandleInformation(output_, HANDLE_FLAG_INHERIT, 0);
        HANDLE error = nullptr;
        DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_ERROR_HANDLE), GetCurrentProcess(), &error, 0, TRUE,
                        DUPLICATE_SAME_ACCESS);
        char command[512];
        std::snprintf(command, sizeof command, "\"%s\" --worker %s --from %lld --to %lld --seed %s --warm-up %d",
                      ProgramPath().c_str(), order_.trial.c_str(), static_cast<long long>(order_.from),
                      static_cast<long long>(order_.to), Hex(order_.seed).c_str(), order_.warmUp);
        STARTUPINFOA si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = nullptr;
        si.hStdOutput = write;
        si.hStdError = error ? error : write;
        PROCESS_INFORMATION pi{};
        const BOOL started = CreateProcessA(nullptr, command, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
        CloseHandle(write);
        if (error)
            CloseHandle(error);
        if (!started)
            return false;
        CloseHandle(pi.hThread);
        process_ = pi.hProcess;
        lastHeard_ = GetTickCount();
        return true;
    }

    /// Reads what is there; true while the worker runs or has output left.
    bool Poll(TrialReport& report)
    {
        DWORD available = 0;
        while (PeekNamedPipe(output_, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
            char buffer[4096];
            DWORD got = 0;
            if (!ReadFile(output_, buffer, std::min<DWORD>(available, sizeof buffer), &got, nullptr) || got == 0)
                break;
            pending_.append(buffer, got);
            lastHeard_ = GetTickCount();
            size_t end;
            while ((end = pending_.find('\n')) != std::string::npos) {
                std::string line = pending_.substr(0, end);
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                pending_.erase(0, end + 1);
                Take(line, report);
            }
        }
        if (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0)
            return true;
        // Gone: whatever is left in the pipe is read on the next poll, if any.
        return PeekNamedPipe(output_, nullptr, 0, nullptr, &available, nullptr) && available > 0;
    }

    bool Silent() const { return GetTickCount() - lastHeard_ > kSilenceLimitMs; }
    void Stop()
    {
        TerminateProcess(process_, 124);
        WaitForSingleObject(process_, 5000);
    }
    DWORD ExitCode() const
    {
        DWORD code = 0;
        GetExitCodeProcess(process_, &code);
        return code;
    }
    bool Ended() const { return ended_; }
    int64_t LastCase() const { return lastCase_; }
    const std::string& LastDescription() const { return lastDescription_; }
    const std::string& CrashText() const { return crash_; }
    const WorkOrder& Order() const { return order_; }

private:
    void Take(const std::string& line, TrialReport& report)
    {
        const size_t space = line.find(' ');
        const std::string word = line.substr(0, space);
        const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
        if (word == "case") {
            const size_t s = rest.find(' ');
            lastCase_ = std::atoll(rest.substr(0, s).c_str());
            lastDescription_ = s == std::string::npos ? "" : rest.substr(s + 1);
        } else if (word == "finding") {
            ++report.findings;
            Say(rest);
        } else if (word == "count") {
            const size_t s = rest.find(' ');
            report.counts[rest.substr(0, s)] += std::atoll(rest.substr(s + 1).c_str());
        } else if (word == "tally") {
            size_t at = 0;
            while (at < rest.size()) {
                size_t next = rest.find(' ', at);
                if (next == std::string::npos)
                    next = rest.size();
                const std::string pair = rest.substr(at, next - at);
                const size_t equals = pair.find('=');
                if (equals != std::string::npos)
                    report.counts[pair.substr(0, equals)] += std::atoll(pair.substr(equals + 1).c_str());
                at = next + 1;
            }
        } else if (word == "slowest") {
            const size_t s = rest.find(' ');
            const double seconds = std::atof(rest.substr(0, s).c_str());
            if (seconds >= report.slowest) {
                report.slowest = seconds;
                report.slowestCase = rest.substr(s + 1);
            }
        } else if (word == "method") {
            report.method = rest;
        } else if (word == "crash") {
            crash_ = rest;
        } else if (word == "end") {
            ended_ = true;
        } else if (!line.empty()) {
            Say(order_.trial + " worker: " + line);
        }
    }

    WorkOrder order_;
    HANDLE process_ = nullptr;
    HANDLE output_ = nullptr;
    std::string pending_;
    DWORD lastHeard_ = 0;
    bool ended_ = false;
    int64_t lastCase_;
    std::string lastDescription_;
    std::string crash_;
};

/// Runs the orders side by side. A worker that dies or hangs is counted, and,
/// when `resumable`, started again after the case it was in.
TrialReport RunTrial(std::vector<WorkOrder> orders, bool resumable)
{
    TrialReport report;
    std::vector<std::unique_ptr<Worker>> running;
    auto start = [&](const WorkOrder& o) {
        auto w = std::make_unique<Worker>(o);
        if (!w->Start()) {
            Say(o.trial + ": cannot start a worker (error " + std::to_string(GetLastError()) + ")");
            report.incomplete = true;
            return;
        }
        running.push_back(std::move(w));
    };
    for (const WorkOrder& o : orders)
        start(o);
    while (!running.empty()) {
        for (size_t i = 0; i < running.size();) {
            Worker& w = *running[i];
            bool alive = w.Poll(report);
            if (alive && w.Silent()) {
                w.Stop();
                ++report.hangs;
                Say(w.Order().trial + ": case " + std::to_string(w.LastCase()) + " (" + w.LastDescription() +
                    ") gave no sign for " + std::to_string(kSilenceLimitMs / 1000) + " s and was stopped");
                alive = false;
                w.Poll(report);
            } else if (!alive && !w.Ended()) {
                ++report.crashes;
                char code[16];
                std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(w.ExitCode()));
                Say(w.Order().trial + ": the worker died in case " + std::to_string(w.LastCase()) + " (" +
                    w.LastDescription() + "), exit status " + code +
                    (w.CrashText().empty() ? "" : ": " + w.CrashText()));
            }
            if (alive) {
                ++i;
                continue;
            }
            const bool finished = w.Ended();
            // Resumed after the case it died in; one that died before its
            // first case would only die again.
            const bool progressed = w.LastCase() >= w.Order().from;
            WorkOrder next = w.Order();
            next.from = w.LastCase() + 1;
            running.erase(running.begin() + long(i));
            if (!finished) {
                if (resumable && progressed && (next.to < 0 || next.from < next.to))
                    start(next);
                else if (!resumable || !progressed)
                    report.incomplete = true;
            }
        }
        Sleep(5);
    }
    return report;
}

struct Options {
    Sizes sizes = kShort;
    bool full = false;
    int jobs = 0;
    uint64_t seed = kDefaultSeed;
    std::vector<std::string> only;
    bool Wants(const char* trial) const
    {
        return only.empty() || std::find(only.begin(), only.end(), trial) != only.end();
    }
};

int DefaultJobs()
{
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return std::max(1, std::min(4, int(info.dwNumberOfProcessors)));
}

std::string CleanOrNot(bool clean) { return clean ? "clean" : "NOT CLEAN"; }

/// How the cycles' counters were read, as their workers said.
std::string gCountersMethod;

bool FailingCallsFigure()
{
    WorkOrder o;
    o.trial = "failing-calls";
    o.from = 0;
    o.to = -1;
    const TrialReport r = RunTrial({o}, true);
    std::string per;
    const char* names[] = {"CreateFontIndirectA", "GetDC",     "GlobalAlloc", "GlobalLock",
                           "GetGlyphOutlineA",    "allocation"};
    for (const char* n : names)
        per += std::string(per.empty() ? "" : ", ") + n + " " + Grouped(r.Count((std::string("failed.") + n).c_str()));
    const bool clean = r.crashes == 0 && r.hangs == 0 && r.findings == 0 && !r.incomplete && r.Count("renders") > 0;
    std::printf("failing calls: 6 kinds x every k in a five-line render, %s renders (%s failed), %lld crashes, "
                "%lld faults, %lld with an acquire not released, %lld frames not as the contract says, %s "
                "memory-error boxes: %s\n",
                Grouped(r.Count("renders")).c_str(), per.c_str(), static_cast<long long>(r.crashes + r.hangs),
                static_cast<long long>(r.Count("faults")), static_cast<long long>(r.Count("unbalanced")),
                static_cast<long long>(r.Count("wrong")), Grouped(r.Count("boxes")).c_str(), CleanOrNot(clean).c_str());
    std::fflush(stdout);
    return clean;
}

/// Cases 0 .. total - 1 of `trial`, in one work order for each of the run's
/// workers, as even as they divide.
std::vector<WorkOrder> SplitOrders(const char* trial, int64_t total, const Options& options)
{
    const int jobs = options.jobs > 0 ? options.jobs : DefaultJobs();
    std::vector<WorkOrder> orders;
    for (int j = 0; j < jobs; ++j) {
        WorkOrder o;
        o.trial = trial;
        o.from = total * j / jobs;
        o.to = total * (j + 1) / jobs;
        o.seed = options.seed;
        if (o.from < o.to)
            orders.push_back(o);
    }
    return orders;
}

bool FuzzFigure(const Options& options)
{
    const int64_t total = int64_t(kFuzzRegressionSeeds.size()) + options.sizes.blocks;
    const TrialReport r = RunTrial(SplitOrders("fuzz", total, options), true);
    const bool clean = r.crashes == 0 && r.hangs == 0 && r.findings == 0 && !r.incomplete && r.Count("blocks") == total;
    std::printf("guarded frames: %s blocks (seed %s, %s of them regression blocks; %s refused by their magic), "
                "%lld crashes, %lld hangs, %lld faults, %lld with writes or reads outside the frame or its "
                "buffers, %lld with row requests outside the frame, %lld with an acquire not released, %lld "
                "frames wrong (%s checked pixel for pixel), %lld over %.0f s (slowest %.3f s, %s), %s glyph blocks "
                "guarded: %s\n",
                Grouped(r.Count("blocks")).c_str(), Hex(options.seed).c_str(),
                Grouped(int64_t(kFuzzRegressionSeeds.size())).c_str(), Grouped(r.Count("refused")).c_str(),
                static_cast<long long>(r.crashes), static_cast<long long>(r.hangs),
                static_cast<long long>(r.Count("faults")), static_cast<long long>(r.Count("outside")),
                static_cast<long long>(r.Count("rowsoutside")), static_cast<long long>(r.Count("unbalanced")),
                static_cast<long long>(r.Count("wrong")), Grouped(r.Count("exact")).c_str(),
                static_cast<long long>(r.Count("slow")), kFrameTimeLimit, r.slowest, r.slowestCase.c_str(),
                Grouped(r.Count("glyphblocks")).c_str(), CleanOrNot(clean).c_str());
    std::fflush(stdout);
    return clean;
}

bool SettingsFigure(const Options& options)
{
    const int64_t total = options.sizes.documents;
    const TrialReport r = RunTrial(SplitOrders("settings", total, options), true);
    const bool clean =
        r.crashes == 0 && r.hangs == 0 && r.findings == 0 && !r.incomplete && r.Count("documents") == total;
    std::printf("settings JSON: %s documents (seed %s), %s made a block (%s of them checked field by field "
                "against the block they describe), %s refused (%s that must be, %s of them nested deeper than %d), "
                "%lld crashes, %lld hangs, %lld taken or refused against what they hold, %lld errors not one line "
                "naming the file, %lld blocks that do not show and make back the same, %lld over %.0f s (slowest "
                "%.3f s, %s): %s\n",
                Grouped(r.Count("documents")).c_str(), Hex(options.seed).c_str(), Grouped(r.Count("made")).c_str(),
                Grouped(r.Count("known")).c_str(), Grouped(r.Count("refused")).c_str(),
                Grouped(r.Count("mustrefuse")).c_str(), Grouped(r.Count("deep")).c_str(), kMaxJsonDepth,
                static_cast<long long>(r.crashes), static_cast<long long>(r.hangs),
                static_cast<long long>(r.Count("wrong")), static_cast<long long>(r.Count("badmessage")),
                static_cast<long long>(r.Count("roundtrip")), static_cast<long long>(r.Count("slow")),
                kDocumentTimeLimit, r.slowest, r.slowestCase.c_str(), CleanOrNot(clean).c_str());
    std::fflush(stdout);
    return clean;
}

bool CyclesFigure(const char* trial, const char* title, const char* what, int64_t cycles, int warmUp)
{
    WorkOrder o;
    o.trial = trial;
    o.from = 0;
    o.to = cycles;
    o.warmUp = warmUp;
    const TrialReport r = RunTrial({o}, false);
    const bool clean =
        r.crashes == 0 && r.hangs == 0 && r.findings == 0 && !r.incomplete && r.Count("cycles") == cycles;
    auto bytes = [](int64_t b) {
        char text[32];
        std::snprintf(text, sizeof text, "%+.1f KiB", double(b) / 1024.0);
        return std::string(text);
    };
    char line[1024];
    int n = std::snprintf(line, sizeof line,
                          "%s: %s %s after %d to warm up, %lld crashes, %lld failed, %lld faults; private bytes "
                          "%s, heap %s in %+lld blocks, handles %+lld (of %lld), GDI objects %+lld (of %lld), "
                          "USER objects %+lld (of %lld)",
                          title, Grouped(r.Count("cycles")).c_str(), what, warmUp,
                          static_cast<long long>(r.crashes + r.hangs), static_cast<long long>(r.Count("failures")),
                          static_cast<long long>(r.Count("faults")), bytes(r.Count("privatebytes")).c_str(),
                          bytes(r.Count("heapbytes")).c_str(), static_cast<long long>(r.Count("heapblocks")),
                          static_cast<long long>(r.Count("handles")), static_cast<long long>(r.Count("handlesbefore")),
                          static_cast<long long>(r.Count("gdi")), static_cast<long long>(r.Count("gdibefore")),
                          static_cast<long long>(r.Count("user")), static_cast<long long>(r.Count("userbefore")));
    if (r.Count("baseline.cycles") > 0 && n > 0 && size_t(n) < sizeof line)
        n +=
            std::snprintf(line + n, sizeof line - size_t(n),
                          "; a bare C++ module of this toolchain, loaded and unloaded as often: private bytes %s, "
                          "heap %s in %+lld blocks, handles %+lld, GDI objects %+lld, USER objects %+lld (what "
                          "the toolchain's runtime keeps per load)",
                          bytes(r.Count("baseline.privatebytes")).c_str(), bytes(r.Count("baseline.heapbytes")).c_str(),
                          static_cast<long long>(r.Count("baseline.heapblocks")),
                          static_cast<long long>(r.Count("baseline.handles")),
                          static_cast<long long>(r.Count("baseline.gdi")),
                          static_cast<long long>(r.Count("baseline.user")));
    std::printf("%s: %lld leaks%s: %s\n", line, static_cast<long long>(r.Count("leaks")),
                r.Count("baseline.cycles") > 0 ? " beyond it" : "", CleanOrNot(clean).c_str());
    std::fflush(stdout);
    if (!r.method.empty())
        gCountersMethod = r.method;
    return clean;
}

const char kUsage[] = "usage: reliability.exe [--short | --full] [--jobs N] [--seed S] [--only TRIAL,...]\n"
                      "                       [--blocks N] [--documents N] [--filter-cycles N] [--dialog-cycles N]\n"
                      "                       [--module-cycles N]\n"
                      "       reliability.exe --replay-block SEED | --replay-settings SEED\n"
                      "TRIAL: failing-calls, fuzz, settings, filters, dialogs, modules. --short (the default) is the\n"
                      "suite's size; --full is 100,000 blocks, 100,000 settings documents, 1,000 filter and dialog\n"
                      "cycles and 100 module cycles. One line per\n"
                      "figure on stdout, every finding on stderr with what replays it; status 0 when every figure is\n"
                      "clean, 1 when one is not, 2 for bad usage.\n";

int Usage(const char* problem)
{
    std::fprintf(stderr, "reliability: %s\n%s", problem, kUsage);
    return 2;
}

bool Number(const char* text, int64_t& out)
{
    char* end = nullptr;
    const long long v = std::strtoll(text, &end, 0);
    if (!end || *end || end == text || v < 0)
        return false;
    out = v;
    return true;
}

LONG WINAPI ReportCrash(EXCEPTION_POINTERS* e)
{
    std::printf("crash exception 0x%08lx at %p\n", static_cast<unsigned long>(e->ExceptionRecord->ExceptionCode),
                e->ExceptionRecord->ExceptionAddress);
    std::fflush(stdout);
    return EXCEPTION_EXECUTE_HANDLER;
}

int Worker(int argc, char** argv)
{
    WorkOrder order;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        int64_t n = 0;
        if (flag == "--worker")
            order.trial = argv[i + 1];
        else if (flag == "--from" && Number(argv[i + 1], n))
            order.from = n;
        else if (flag == "--to")
            order.to = std::strtoll(argv[i + 1], nullptr, 0);
        else if (flag == "--seed")
            order.seed = std::strtoull(argv[i + 1], nullptr, 0);
        else if (flag == "--warm-up" && Number(argv[i + 1], n))
            order.warmUp = int(n);
    }
    SetUnhandledExceptionFilter(ReportCrash);
    int status = 2;
    if (order.trial == "failing-calls")
        status = RunFailingCalls(order);
    else if (order.trial == "fuzz")
        status = RunBlockFuzz(order);
    else if (order.trial == "settings")
        status = RunSettingsFuzz(order);
    else if (order.trial == "filters")
        status = RunFilterCycles(order);
    else if (order.trial == "dialogs")
        status = RunDialogCycles(order);
    else if (order.trial == "modules")
        status = RunModuleCycles(order);
    std::printf("end\n");
    std::fflush(stdout);
    return status;
}

}  // namespace
}  // namespace campaign

int main(int argc, char** argv)
{
    using namespace campaign;
    if (argc > 1 && std::strcmp(argv[1], "--worker") == 0)
        return Worker(argc, argv);

    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        int64_t n = 0;
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--short") {
            options.sizes = kShort;
        } else if (a == "--full") {
            options.sizes = kFull;
            options.full = true;
        } else if (a == "--replay-block" && value) {
            return ReplayFuzzBlock(std::strtoull(argv[++i], nullptr, 0));
        } else if (a == "--replay-settings" && value) {
            return ReplaySettingsDocument(std::strtoull(argv[++i], nullptr, 0));
        } else if (a == "--seed" && value) {
            options.seed = std::strtoull(argv[++i], nullptr, 0);
        } else if (a == "--only" && value) {
            std::string list = argv[++i];
            size_t start = 0;
            while (start <= list.size()) {
                const size_t comma = list.find(',', start);
                const std::string trial =
                    list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
                if (trial != "failing-calls" && trial != "fuzz" && trial != "settings" && trial != "filters" &&
                    trial != "dialogs" && trial != "modules")
                    return Usage(("unknown trial \"" + trial + "\"").c_str());
                options.only.push_back(trial);
                if (comma == std::string::npos)
                    break;
                start = comma + 1;
            }
        } else if ((a == "--jobs" || a == "--blocks" || a == "--documents" || a == "--filter-cycles" ||
                    a == "--dialog-cycles" || a == "--module-cycles") &&
                   value && Number(value, n)) {
            ++i;
            if (a == "--jobs")
                options.jobs = int(std::max<int64_t>(1, std::min<int64_t>(n, 64)));
            else if (a == "--blocks")
                options.sizes.blocks = n;
            else if (a == "--documents")
                options.sizes.documents = n;
            else if (a == "--filter-cycles")
                options.sizes.filterCycles = n;
            else if (a == "--dialog-cycles")
                options.sizes.dialogCycles = n;
            else
                options.sizes.moduleCycles = n;
        } else {
            return Usage(("cannot use \"" + a + "\"" + (value ? "" : " (a value is missing?)")).c_str());
        }
    }

    bool clean = true;
    const double start = Now();
    if (options.Wants("failing-calls"))
        clean = FailingCallsFigure() && clean;
    if (options.Wants("fuzz"))
        clean = FuzzFigure(options) && clean;
    if (options.Wants("settings"))
        clean = SettingsFigure(options) && clean;
    if (options.Wants("filters"))
        clean =
            CyclesFigure("filters", "filter cycles", "create/render/destroy cycles", options.sizes.filterCycles, 20) &&
            clean;
    if (options.Wants("dialogs"))
        clean = CyclesFigure("dialogs", "dialog cycles", "control-dialog open/close cycles", options.sizes.dialogCycles,
                             10) &&
                clean;
    if (options.Wants("modules"))
        clean = CyclesFigure("modules", "module cycles", "load/create/render/dialog/unload cycles",
                             options.sizes.moduleCycles, 3) &&
                clean;
    if (!gCountersMethod.empty())
        Say("cycles counted: " + gCountersMethod);
    Say(std::string(clean ? "every figure clean" : "NOT every figure clean") + " after " +
        std::to_string(int(Now() - start)) + " s");
    return clean ? 0 : 1;
}
