# The check that the tree's C and C++ files follow its .clang-format:
# cmake -DVM_SOURCE_DIR=DIR -DVM_CLANG_FORMAT=PROGRAM -P check_format.cmake.
# Every file clang-format would change is named, with its first changed
# lines, and the check fails; `clang-format -i FILE` mends it.
cmake_minimum_required(VERSION 3.20)
if(NOT VM_CLANG_FORMAT)
  message(FATAL_ERROR "vellumark: format: clang-format is not installed (tools/install-packages build)")
endif()
set(files)
foreach(room batch bench canvas filter fuzz host hostlib module platform tests tools ui)
  file(GLOB_RECURSE found LIST_DIRECTORIES false "${VM_SOURCE_DIR}/${room}/*.cpp" "${VM_SOURCE_DIR}/${room}/*.h"
       "${VM_SOURCE_DIR}/${room}/*.c" "${VM_SOURCE_DIR}/${room}/*.cc")
  list(APPEND files ${found})
endforeach()
list(LENGTH files count)
if(count EQUAL 0)
  message(FATAL_ERROR "vellumark: format: no C or C++ files under ${VM_SOURCE_DIR}")
endif()
execute_process(COMMAND ${VM_CLANG_FORMAT} --dry-run --Werror --style=file ${files}
                WORKING_DIRECTORY "${VM_SOURCE_DIR}" RESULT_VARIABLE status ERROR_VARIABLE report)
if(NOT status EQUAL 0)
  string(REGEX MATCHALL "[^\n]*: error: code should be clang-formatted[^\n]*" lines "${report}")
  string(REPLACE ";" "\n" lines "${lines}")
  message(NOTICE "${lines}")
  message(FATAL_ERROR "vellumark: format: the files above are not as .clang-format lays them out (clang-format -i FILE mends them)")
endif()
message(STATUS "format: ${count} files follow .clang-format")
