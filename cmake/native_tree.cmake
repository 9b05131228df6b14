# The native tree, the top of the project: vmrender and its tests, the
# end-to-end tests, the fixtures every test under Wine needs, and the Windows
# tree as a sub-build of these same sources (in windows/ of this build, its
# programs and modules in bin/ beside vmrender's).
include(ExternalProject)

set(VM_WINDOWS_BINARY_DIR ${CMAKE_BINARY_DIR}/windows)
ExternalProject_Add(windows
  SOURCE_DIR ${CMAKE_SOURCE_DIR}
  BINARY_DIR ${VM_WINDOWS_BINARY_DIR}
  CMAKE_GENERATOR ${CMAKE_GENERATOR}
  CMAKE_ARGS
    -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/mingw-i686.cmake
    -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
    -DVM_RUNTIME_DIR=${VM_RUNTIME_DIR}
    -DVM_WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix
    -DVM_BUILD_TESTS=${VM_BUILD_TESTS}
  # Its own build decides what is out of date, every time.
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  USES_TERMINAL_CONFIGURE ON
  USES_TERMINAL_BUILD ON)

add_subdirectory(batch/common)
add_subdirectory(batch/render)
add_subdirectory(bench)
# The man pages and bash completion, made from the option table.
add_subdirectory(tools/docgen)

# What a run needs of both trees: `cmake --build` builds it all.
add_custom_target(vellumark ALL DEPENDS vmrender windows)

if(VM_BUILD_TESTS)
  # The fuzz targets built to replay their kept inputs, for the tests.
  add_subdirectory(fuzz)
  add_subdirectory(tests)
  # The Windows tree's tests are this tree's too: ctest here runs them all.
  file(WRITE ${CMAKE_BINARY_DIR}/windows_tests.cmake "subdirs(\"${VM_WINDOWS_BINARY_DIR}\")\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_BINARY_DIR}/windows_tests.cmake)
endif()
