// The host library's non-throwing allocation functions, in place of the C++
// runtime's.
//
// The runtime's `new (std::nothrow)` calls the throwing operator new and catches
// its bad_alloc. With this toolchain the first exception a module throws needs
// heap memory for the runtime's own bookkeeping, so when the heap is exhausted
// that throw cannot be made and the process dies instead of getting null. These
// replacements go straight to the heap and answer null, with no exception at
// all; they pair with the runtime's operator delete, which frees with free().
#include <cstdlib>
#include <new>

void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size ? size : 1); }

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size ? size : 1); }
