// Runs a fuzz target's entry point over kept inputs without libFuzzer: the
// normal build's replay of fuzz/corpus/NAME and fuzz/regressions/NAME, so that
// every kept input runs on every test run.
//
//   fuzz_replay_NAME PATH...   files, or folders whose files are all run
//                              (names starting with "." are skipped)
//
// Exit 0 when every input ran (and there was at least one); 2 for a path that
// cannot be read. An input that fails ends the program as the target fails it
// (a check's abort, a fault), after a line naming the input; so does one
// during which an allocation failed, as one that asks for more than the
// replay's address space does.
#include <dirent.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.h"

// Under AddressSanitizer (the sanitize preset) its allocator is the process's
// and its shadow takes terabytes of address space: the replay then neither
// limits the address space nor passes the allocations to glibc, and the
// sanitizer refuses, as a failure of the input, a request larger than the
// address space a replay may take (kAddressSpace, 1024 MiB).
#if defined(__SANITIZE_ADDRESS__)
#define VM_REPLAY_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VM_REPLAY_SANITIZED 1
#endif
#endif

/// A target's one-time set-up, when it has one.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

/// The address space a replay may take: a decoder that sizes a buffer from a
/// hostile header fails here instead of paging the machine. Every input kept
/// runs in a small part of it.
constexpr rlim_t kAddressSpace = rlim_t(1) << 30;

/// The input being run, for the line a failure prints; set before each run.
char gCurrent[4096];

/// The largest allocation that failed during the input being run; 0 when
/// none did. A library that copes with a failed allocation still has the
/// input fail.
std::atomic<size_t> gFailedRequest{0};

[[maybe_unused]] void NoteFailed(size_t size)
{
    size_t seen = gFailedRequest.load();
    while (size > seen && !gFailedRequest.compare_exchange_weak(seen, size)) {
    }
}

void SayFailed(int signal)
{
    const char head[] = "fuzz replay: failed on ";
    const char tail[] = "\n";
    ssize_t ignored = write(2, head, sizeof head - 1);
    ignored = write(2, gCurrent, strnlen(gCurrent, sizeof gCurrent));
    ignored = write(2, tail, sizeof tail - 1);
    (void)ignored;
    ::signal(signal, SIG_DFL);
    raise(signal);
}

/// The files a path names: itself, or a folder's files in name order.
bool InputsOf(const std::string& path, std::vector<std::string>& inputs)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        std::cerr << "fuzz replay: " << path << ": " << std::strerror(errno) << "\n";
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        inputs.push_back(path);
        return true;
    }
    DIR* dir = opendir(path.c_str());
    if (!dir) {
        std::cerr << "fuzz replay: " << path << ": " << std::strerror(errno) << "\n";
        return false;
    }
    std::vector<std::string> names;
    while (const dirent* e = readdir(dir))
        if (e->d_name[0] != '.')
            names.push_back(e->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names)
        inputs.push_back(path + "/" + name);
    return true;
}

}  // namespace

#if defined(VM_REPLAY_SANITIZED)
extern "C" const char* __asan_default_options() { return "max_allocation_size_mb=1024:allocator_may_return_null=0"; }
#else
// The C library's allocator under its own names: every allocation of the
// process, the libraries' too, passes through these and then to glibc's, so
// that a failed one is seen.
extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void* __libc_realloc(void* p, size_t size);
extern "C" void __libc_free(void* p);

extern "C" void* malloc(size_t size)
{
    void* p = __libc_malloc(size);
    if (!p && size)
        NoteFailed(size);
    return p;
}

extern "C" void* calloc(size_t count, size_t size)
{
    void* p = __libc_calloc(count, size);
    if (!p && count && size)
        NoteFailed(count > SIZE_MAX / size ? SIZE_MAX : count * size);
    return p;
}

extern "C" void* realloc(void* old, size_t size)
{
    void* p = __libc_realloc(old, size);
    if (!p && size)
        NoteFailed(size);
    return p;
}

extern "C" void free(void* p) { __libc_free(p); }
#endif

int main(int argc, char** argv)
{
    // One malloc arena: the image libraries start a score of threads, and
    // an arena each would reserve most of the limit before any input runs.
    mallopt(M_ARENA_MAX, 1);
#if !defined(VM_REPLAY_SANITIZED)
    const rlimit limit{kAddressSpace, kAddressSpace};
    setrlimit(RLIMIT_AS, &limit);
#endif
    for (const int s : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL})
        signal(s, SayFailed);

    std::vector<std::string> inputs;
    for (int i = 1; i < argc; ++i)
        if (!InputsOf(argv[i], inputs))
            return 2;
    if (inputs.empty()) {
        std::cerr << "fuzz replay: no inputs\n";
        return 2;
    }
    if (LLVMFuzzerInitialize)
        LLVMFuzzerInitialize(&argc, &argv);
    for (const std::string& path : inputs) {
        std::ifstream in(path, std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.eof() && in.fail()) {
            std::cerr << "fuzz replay: " << path << ": cannot read\n";
            return 2;
        }
        std::snprintf(gCurrent, sizeof gCurrent, "%s", path.c_str());
        // Its own copy, as libFuzzer gives it: never null.
        std::unique_ptr<uint8_t[]> data(new uint8_t[bytes.empty() ? 1 : bytes.size()]);
        std::copy(bytes.begin(), bytes.end(), data.get());
        LLVMFuzzerTestOneInput(data.get(), bytes.size());
        if (const size_t failed = gFailedRequest.exchange(0)) {
            std::cerr << "fuzz replay: " << path << ": an allocation of " << failed
                      << " bytes failed (an input may take " << (kAddressSpace >> 20) << " MiB)\n";
            std::abort();
        }
    }
    std::cout << "fuzz replay: " << inputs.size() << " inputs ran\n";
    return 0;
}
