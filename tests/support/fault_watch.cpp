#include "tests/support/fault_watch.h"

volatile LONG FaultWatch::faults_ = 0;

FaultWatch::FaultWatch()
{
    faults_ = 0;
    handler_ = AddVectoredExceptionHandler(1, Count);
}

FaultWatch::~FaultWatch()
{
    if (handler_)
        RemoveVectoredExceptionHandler(handler_);
}

LONG CALLBACK FaultWatch::Count(EXCEPTION_POINTERS* e)
{
    switch (e->ExceptionRecord->ExceptionCode) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_PRIV_INSTRUCTION:
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_STACK_OVERFLOW:
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED: InterlockedIncrement(&faults_); break;
    default: break;
    }
    return EXCEPTION_CONTINUE_SEARCH;
}
