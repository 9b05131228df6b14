// What the fuzz targets share. A target is one source defining
// LLVMFuzzerTestOneInput (and optionally LLVMFuzzerInitialize), built twice:
// under libFuzzer in the fuzz tree, and with replay_main.cpp in the normal
// build, which runs it over the kept inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

/// Runs one input; `data` is valid for `size` bytes (not null, even for 0).
/// Answers 0, or -1 for an input that is not worth keeping in a corpus.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

/// A property every input must keep. Checked in every build (NDEBUG or not):
/// a failure prints the condition and aborts, which libFuzzer and the replay
/// both report as a failed input.
#define FUZZ_CHECK(condition)                                                                                          \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);                         \
            std::abort();                                                                                              \
        }                                                                                                              \
    } while (0)

/// Checks that a refusal gives a reason a user can act on: not empty, and
/// not ending in empty parentheses where a library's own message should be
/// ("damaged DPX ()").
inline void CheckClearReason(const std::string& problem)
{
    const size_t n = problem.size();
    if (n == 0 || (n >= 2 && problem.compare(n - 2, 2, "()") == 0)) {
        std::fprintf(stderr, "refused without a clear reason: \"%s\"\n", problem.c_str());
        std::abort();
    }
}
