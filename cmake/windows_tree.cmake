# The Windows tree: 32-bit modules and programs built with mingw-w64, run
# under Wine. The native tree configures it as a sub-build (native_tree.cmake).
enable_language(RC)

target_compile_definitions(vm_warnings INTERFACE WIN32_LEAN_AND_MEAN NOMINMAX)

# Header-only libraries from the build machine, without the rest of its /usr/include.
set(VM_THIRD_PARTY_INCLUDE ${CMAKE_BINARY_DIR}/third_party/include)
foreach(dir nlohmann CLI)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing: run ./vellumark install")
  endif()
  if(NOT EXISTS ${VM_THIRD_PARTY_INCLUDE}/${dir})
    file(MAKE_DIRECTORY ${VM_THIRD_PARTY_INCLUDE})
    file(CREATE_LINK /usr/include/${dir} ${VM_THIRD_PARTY_INCLUDE}/${dir} SYMBOLIC)
  endif()
endforeach()

set(VM_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix CACHE PATH "The Wine prefix the tests and tools run in")
# wine-run's locale of each ANSI code page, from their one definition.
file(STRINGS ${CMAKE_SOURCE_DIR}/batch/common/code_pages.def VM_CODE_PAGE_LINES REGEX "^VM_CODE_PAGE\\(")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/batch/common/code_pages.def)
set(VM_CODE_PAGE_CASES "")
foreach(line ${VM_CODE_PAGE_LINES})
  if(NOT line MATCHES "^VM_CODE_PAGE\\(([0-9]+), \"[^\"]*\", \"([A-Za-z_]+)\"\\)$")
    message(FATAL_ERROR "batch/common/code_pages.def: not an entry: ${line}")
  endif()
  string(APPEND VM_CODE_PAGE_CASES "    ${CMAKE_MATCH_1}) language=${CMAKE_MATCH_2} ;;\n")
endforeach()
# Programs built here run under Wine with the project's prefix: ctest and the
# native programs start them through this script.
configure_file(${CMAKE_SOURCE_DIR}/cmake/wine-run.in ${VM_RUNTIME_DIR}/wine-run @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${VM_RUNTIME_DIR}/wine-run)

# The stand-in host library, VMHOST.DLL.
add_subdirectory(hostlib)

# The plug-in's system, compiled once for the module and the tests.
add_library(vellumark_core STATIC
  canvas/text_canvas.cpp
  filter/filter_identity.cpp
  filter/frame_render.cpp
  filter/overlay_settings.cpp
  filter/text_overlay_filter.cpp
  module/class_registry.cpp
  module/module_state.cpp
  ui/about_box.cpp
  ui/control_dialog.cpp
  ui/font_chooser.cpp
  ui/object_picker.cpp)
target_link_libraries(vellumark_core PUBLIC vm_warnings vmhost gdi32 user32 comctl32 comdlg32)

# The plug-in module as the host loads it.
add_library(velmark SHARED module/plugin_exports.cpp module/velmark.def ui/vellumark.rc)
target_link_libraries(velmark PRIVATE vellumark_core)
set_target_properties(velmark PROPERTIES PREFIX "" OUTPUT_NAME VELMARK SUFFIX ".FLT")

# The batch host's Windows side: vmbatch.exe.
add_subdirectory(batch/common)
add_subdirectory(batch/frameserver)

# The programs a run needs of this tree, and nothing of the tests or benches:
# what the native tree builds of it for ./vellumark build, render and demo.
add_custom_target(vm_programs)
add_dependencies(vm_programs velmark vmhost vmbatch vmdesktop)

add_subdirectory(bench)
if(VM_BUILD_TESTS)
  add_subdirectory(tests)
endif()
