# The native tree, the top of the project: vmrender and its tests, the
# end-to-end tests, the fixtures every test under Wine needs, and the Windows
# tree as a sub-build of these same sources (in windows/ of this build, its
# programs and modules in bin/ beside vmrender's).
#
# Targets: `vellumark` the programs alone (both trees: what ./vellumark build,
# render and demo need); `vm_bench` and `vm_reliability` what those commands
# need besides; `all` everything, the tests of both trees included.
include(ExternalProject)

# The sanitize preset (build-sanitize/): the native code under AddressSanitizer
# (with LeakSanitizer) and UndefinedBehaviorSanitizer, any report ending the
# process with a failure. The Windows tree is built as always: mingw has no
# sanitizers, and the native tests and the end-to-end tests of vmrender are
# what this build is for (the sanitize test preset).
if(VM_SANITIZE)
  set(VM_SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options(${VM_SANITIZERS})
  add_link_options(${VM_SANITIZERS})
endif()

# Takes the sanitizers away from targets that cannot have them.
function(vm_unsanitized)
  if(NOT VM_SANITIZE)
    return()
  endif()
  foreach(target ${ARGN})
    foreach(property COMPILE_OPTIONS LINK_OPTIONS)
      get_target_property(options ${target} ${property})
      if(options)
        list(REMOVE_ITEM options ${VM_SANITIZERS})
        set_target_properties(${target} PROPERTIES ${property} "${options}")
      endif()
    endforeach()
  endforeach()
endfunction()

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
  # Its programs alone (windows_tree.cmake); the rest of it comes with the
  # targets below. Its own build decides what is out of date, every time.
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target vm_programs
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  USES_TERMINAL_CONFIGURE ON
  USES_TERMINAL_BUILD ON)

# vm_windows_targets(NAME [ALL] TARGET...): a target that builds TARGETs of
# the Windows tree after its programs (in `all` with ALL).
function(vm_windows_targets name)
  set(all)
  if(ARGV1 STREQUAL "ALL")
    set(all ALL)
    list(REMOVE_AT ARGN 0)
  endif()
  add_custom_target(${name} ${all} COMMAND ${CMAKE_COMMAND} --build ${VM_WINDOWS_BINARY_DIR} --target ${ARGN}
                    USES_TERMINAL)
  add_dependencies(${name} windows)
endfunction()

add_subdirectory(batch/common)
add_subdirectory(batch/render)
add_subdirectory(bench)
# The man pages and bash completion, made from the option table.
add_subdirectory(tools/docgen)
# vmrender's starter is static, which the sanitizers' runtimes cannot be; it
# runs no code of the project's but its own few lines.
vm_unsanitized(vmrender)

# What a run needs of both trees.
add_custom_target(vellumark ALL DEPENDS vmrender windows vellumark_share)
# What the bench runs besides: the codec bench here, RenderFrame's under Wine.
vm_windows_targets(vm_windows_bench render_frame_bench)
add_custom_target(vm_bench)
add_dependencies(vm_bench vellumark png_codec_bench vm_windows_bench)

if(VM_BUILD_TESTS)
  # The fuzz targets built to replay their kept inputs, for the tests.
  add_subdirectory(fuzz)
  add_subdirectory(tests)
  vm_windows_targets(vm_reliability reliability)
  if(VM_SANITIZE)
    # Of the Windows tree, the programs the end-to-end tests run besides its
    # own; its tests are the default build's (they run no sanitized code).
    vm_windows_targets(vm_windows_tests ALL vm_command_tools)
  else()
    # The rest of the Windows tree, its tests with it; ctest here runs them too.
    vm_windows_targets(vm_windows_tests ALL all)
    file(WRITE ${CMAKE_BINARY_DIR}/windows_tests.cmake "subdirs(\"${VM_WINDOWS_BINARY_DIR}\")\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_BINARY_DIR}/windows_tests.cmake)
  endif()
endif()
