# Tests of the Windows tree, run under Wine (CMAKE_CROSSCOMPILING_EMULATOR).
# Every one needs the null-driver prefix and a running Wine server: the
# fixtures of the native tree (native_tests.cmake) provide both.
set(VM_WINE_FIXTURES wine_server)

add_library(vm_test_support STATIC
  support/call_failer.cpp
  support/dialog_driver.cpp
  support/fault_watch.cpp
  support/glyph_oracle.cpp
  support/guarded_memory.cpp
  support/import_patch.cpp
  support/platform_ledger.cpp
  support/plugin_module.cpp
  support/process_counters.cpp)
target_link_libraries(vm_test_support PUBLIC vm_warnings vmhost gdi32 user32)

# Listing a program's tests runs it under Wine as ctest starts, before any
# fixture: the first one listed makes the build's Wine prefix, which took more
# than a minute on a machine whose host took half its CPU time.
set(VM_WINE_DISCOVERY_SECONDS 600)

# A program's GoogleTest tests under Wine (those of FILTER alone, a
# --gtest_filter, when given), named PREFIX + the test's own name: PREFIX is
# the folder of tests/ they are in (plugin., hostlib., ...).
function(vm_discover_tests name)
  cmake_parse_arguments(ARG "" "PREFIX;FILTER" "PROPERTIES" ${ARGN})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT ${VM_WINE_DISCOVERY_SECONDS}
                       TEST_PREFIX "${ARG_PREFIX}" TEST_FILTER "${ARG_FILTER}"
                       PROPERTIES FIXTURES_REQUIRED ${VM_WINE_FIXTURES} ${ARG_PROPERTIES})
endfunction()

# A GoogleTest program of test support and gtest_main, its tests named as above.
function(vm_add_test_program name)
  cmake_parse_arguments(ARG "" "PREFIX" "SOURCES;LIBRARIES;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} vm_test_support gtest_main)
  vm_discover_tests(${name} PREFIX ${ARG_PREFIX} PROPERTIES ${ARG_PROPERTIES})
endfunction()

# The test support's own guard (tests/support).
vm_add_test_program(support_tests PREFIX support. SOURCES support/guarded_memory_tests.cpp)

# The plug-in (tests/plugin). The canvas's program also holds the tests of the
# scoped owners of platform resources that the plug-in and the stand-in host
# share (tests/platform): their ledger patches the program's imports of the
# text calls, which the canvas's code brings.
add_executable(canvas_tests plugin/canvas_tests.cpp platform/gdi_holders_tests.cpp)
target_link_libraries(canvas_tests PRIVATE vellumark_core vm_test_support gtest_main)
set(VM_PLATFORM_TESTS "GdiHolders.*:Holders/GdiHolderRelease.*")
vm_discover_tests(canvas_tests PREFIX plugin. FILTER -${VM_PLATFORM_TESTS})
vm_discover_tests(canvas_tests PREFIX platform. FILTER ${VM_PLATFORM_TESTS})
vm_add_test_program(filter_tests PREFIX plugin. SOURCES plugin/filter_tests.cpp LIBRARIES vellumark_core)
vm_add_test_program(module_tests PREFIX plugin. SOURCES plugin/module_tests.cpp LIBRARIES vellumark_core)
add_dependencies(module_tests velmark)
# The dialogs, driven through the built module's modal loops: one program for
# each dialog, as ui/ has them (the control dialog, its two choosers, the
# About box). Programs that activate windows run on a desktop of their own
# (private_desktop.cpp).
add_library(vm_dialog_test_support STATIC
  support/dialog_fixture.cpp
  support/dialog_template.cpp
  support/settings_blocks.cpp)
target_link_libraries(vm_dialog_test_support PUBLIC vm_test_support vellumark_core gtest)
foreach(program control_dialog_tests chooser_tests about_box_tests)
  vm_add_test_program(${program} PREFIX plugin.
                      SOURCES plugin/${program}.cpp support/private_desktop.cpp LIBRARIES vm_dialog_test_support)
  add_dependencies(${program} velmark)
endforeach()
# The built module's export and import tables, read from the file.
add_test(NAME plugin.ModuleTables.ExportsAndImports
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/plugin/check_module_tables.sh ${CMAKE_OBJDUMP}
                 $<TARGET_FILE:velmark>)

# The stand-in host library (tests/hostlib: hostlib.*); host_library_tests on
# its own, without plug-in code or test support.
add_executable(host_library_tests hostlib/host_library_tests.cpp)
target_link_libraries(host_library_tests PRIVATE vm_warnings vmhost gtest_main)
vm_discover_tests(host_library_tests PREFIX hostlib.)
vm_add_test_program(custom_controls_tests PREFIX hostlib. SOURCES hostlib/custom_controls_tests.cpp
                    support/private_desktop.cpp LIBRARIES vellumark_core)
vm_add_test_program(select_by_name_tests PREFIX hostlib. SOURCES hostlib/select_by_name_tests.cpp
                    support/private_desktop.cpp LIBRARIES vellumark_core)

# The frame server's own code in-process (tests/frameserver: frameserver.*),
# with VELMARK.FLT loaded as the server loads it. Its message boxes are
# answered as they are activated: a desktop of its own.
vm_add_test_program(batch_tests PREFIX frameserver.
                    SOURCES frameserver/frameserver_library_tests.cpp frameserver/filter_queue_tests.cpp
                            frameserver/command_line_tests.cpp support/private_desktop.cpp
                    LIBRARIES vmbatch_lib PROPERTIES TIMEOUT 120)
add_dependencies(batch_tests velmark)

# Programs the end-to-end tests use: the platform's own glyphs (the oracle of
# every pixel check), where a dialog's items are, and a module whose one class
# is of another super class.
add_executable(glyph_oracle tools/glyph_oracle.cpp)
target_link_libraries(glyph_oracle PRIVATE vm_test_support)
add_executable(window_probe tools/window_probe.cpp)
target_link_libraries(window_probe PRIVATE vm_warnings user32)
add_library(wrong_class_plugin SHARED tools/wrong_class_plugin.cpp tools/wrong_class_plugin.def)
target_link_libraries(wrong_class_plugin PRIVATE vm_warnings)
set_target_properties(wrong_class_plugin PROPERTIES PREFIX "" OUTPUT_NAME WRONGCLASS SUFFIX ".FLT")
# A module that passes for the plug-in and holds every frame, for the batch
# host's frame time limit.
add_library(slow_filter_plugin SHARED tools/slow_filter_plugin.cpp tools/slow_filter_plugin.def)
target_link_libraries(slow_filter_plugin PRIVATE vellumark_core)
set_target_properties(slow_filter_plugin PROPERTIES PREFIX "" OUTPUT_NAME HOLDING SUFFIX ".FLT")
# A module of nothing but the toolchain's C++ runtime, loaded beside the plug-in
# by the campaign's module cycles.
add_library(runtime_baseline SHARED tools/runtime_baseline.cpp)
target_link_libraries(runtime_baseline PRIVATE vm_warnings)
set_target_properties(runtime_baseline PROPERTIES PREFIX "" OUTPUT_NAME RUNTIMEBASE SUFFIX ".DLL")
# What the end-to-end tests run of this tree beside its programs: all a build
# that runs only the native tree's tests needs of it (the sanitize preset's).
add_custom_target(vm_command_tools)
add_dependencies(vm_command_tools glyph_oracle window_probe wrong_class_plugin slow_filter_plugin)

# The reliability campaign on the built module: failing platform calls, seeded
# hostile blocks on guarded frames, and long lives of filters, dialogs and the
# module. `./vellumark reliability` runs it at full size; the suite runs it short.
add_executable(reliability
  reliability/campaign.cpp
  reliability/block_fuzz.cpp
  reliability/failing_calls.cpp
  reliability/fuzz_regressions.cpp
  reliability/lifecycles.cpp
  reliability/plugin_session.cpp
  reliability/settings_fuzz.cpp
  support/private_desktop.cpp)
target_link_libraries(reliability PRIVATE vm_test_support vellumark_core vmbatch_lib)
add_dependencies(reliability velmark runtime_baseline)
add_test(NAME reliability.short COMMAND reliability --short)
set_tests_properties(reliability.short PROPERTIES FIXTURES_REQUIRED ${VM_WINE_FIXTURES} TIMEOUT 300)
