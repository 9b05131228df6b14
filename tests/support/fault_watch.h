// Counts the faults a test raises, caught or not: under Wine a fault inside a
// dialog procedure has been seen to leave the program running, so it would
// otherwise go unseen.
#pragma once

#include <windows.h>

/// For its life, a first vectored exception handler of the process counts
/// every access violation, illegal or privileged instruction, integer division
/// by zero, stack overflow and array-bounds fault, on any thread, before any
/// handler sees it. One watch at a time.
class FaultWatch {
public:
    FaultWatch();
    ~FaultWatch();

    /// Faults counted since the watch began.
    int Faults() const { return faults_; }
    /// False when the handler could not be installed: nothing is counted.
    bool ok() const { return handler_ != nullptr; }

    FaultWatch(const FaultWatch&) = delete;
    FaultWatch& operator=(const FaultWatch&) = delete;

private:
    static LONG CALLBACK Count(EXCEPTION_POINTERS* e);

    PVOID handler_;
    static volatile LONG faults_;
};
