# The fuzz tree (the fuzz preset, in build-fuzz/): vmrender's portable code and
# the fuzz targets in fuzz/, compiled by clang with coverage for libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer. Nothing of the Windows tree,
# no tests: the normal build replays the kept inputs (fuzz/CMakeLists.txt).
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "The fuzz tree needs clang (libFuzzer): configure it with the fuzz preset, "
                      "or run ./vellumark fuzz, which installs clang first")
endif()

# Undefined behaviour stops the run like a memory fault, so that libFuzzer
# keeps the input.
set(VM_SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
add_compile_options(${VM_SANITIZERS} -fsanitize=fuzzer-no-link)
add_link_options(${VM_SANITIZERS})

add_subdirectory(batch/common)
add_subdirectory(batch/render)
add_subdirectory(fuzz)
