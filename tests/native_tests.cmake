# Tests of the native tree, the end-to-end tests of the commands, and the
# fixtures of every test that runs a Windows program.
#
# Fixtures: wine_prefix makes the null-driver prefix the tests run in;
# wine_server keeps a Wine server running for it through the run (stopped
# afterwards only when the fixture started it); xvfb gives a private display
# with a Wine prefix and server of its own. `ctest -R NAME` brings in the
# fixtures that NAME needs.
set(VM_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
set(VM_FIXTURES ${CMAKE_BINARY_DIR}/fixtures)
set(VM_BIN ${VM_RUNTIME_DIR})

add_test(NAME fixture.wine_prefix COMMAND ${CMAKE_SOURCE_DIR}/tools/wine-prefix null ${VM_WINEPREFIX})
set_tests_properties(fixture.wine_prefix PROPERTIES FIXTURES_SETUP wine_prefix TIMEOUT 300)
add_test(NAME fixture.wine_server.start
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/wine_server.sh start ${VM_WINEPREFIX} ${VM_FIXTURES}/wine_server)
add_test(NAME fixture.wine_server.stop
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/wine_server.sh stop ${VM_WINEPREFIX} ${VM_FIXTURES}/wine_server)
set_tests_properties(fixture.wine_server.start PROPERTIES FIXTURES_SETUP wine_server FIXTURES_REQUIRED wine_prefix)
set_tests_properties(fixture.wine_server.stop PROPERTIES FIXTURES_CLEANUP wine_server)
# Tests of the Windows tree name wine_server alone; the prefix comes with it.
set_tests_properties(fixture.wine_server.start fixture.wine_server.stop PROPERTIES TIMEOUT 120)

add_test(NAME fixture.xvfb.start
         COMMAND ${CMAKE_SOURCE_DIR}/tools/xvfb-session start ${VM_FIXTURES}/xvfb ${CMAKE_BINARY_DIR}/wineprefix-xvfb)
add_test(NAME fixture.xvfb.stop COMMAND ${CMAKE_SOURCE_DIR}/tools/xvfb-session stop ${VM_FIXTURES}/xvfb)
set_tests_properties(fixture.xvfb.start PROPERTIES FIXTURES_SETUP xvfb TIMEOUT 300 SKIP_RETURN_CODE 77)
set_tests_properties(fixture.xvfb.stop PROPERTIES FIXTURES_CLEANUP xvfb TIMEOUT 60)

# The native GoogleTest programs, their tests named by the folder of tests/
# they are in: render.* (vmrender's code, tests/render), common.* (what both
# batch programs compile, tests/common).
#
# vmrender's own code in-process.
find_library(VM_ZLIB z REQUIRED)
add_executable(render_tests render/render_tests.cpp render/png_writer_tests.cpp
                            render/image_formats_tests.cpp render/sample_delivery_tests.cpp)
# OpenImageIO here is the tests' own independent reader and writer; the code
# under test loads it in the image module, as vmrender does.
target_link_libraries(render_tests PRIVATE vmrender_lib vmrender_chunks vm_openimageio gtest_main ${VM_ZLIB})
gtest_discover_tests(render_tests TEST_PREFIX render. DISCOVERY_TIMEOUT 60)

# The file helpers with rename and fdatasync made to fail: the program defines
# its own, in front of the C library's.
add_executable(file_failure_tests render/file_failure_tests.cpp)
target_link_libraries(file_failure_tests PRIVATE vmrender_lib gtest_main ${CMAKE_DL_LIBS})
gtest_discover_tests(file_failure_tests TEST_PREFIX render. DISCOVERY_TIMEOUT 60)

# Tokens, frame lists and patterns, the frame protocol.
add_executable(common_tests common/tokens_tests.cpp common/frame_list_tests.cpp common/frame_protocol_tests.cpp)
target_link_libraries(common_tests PRIVATE vm_batch_common gtest_main)
gtest_discover_tests(common_tests TEST_PREFIX common. DISCOVERY_TIMEOUT 60)

# The worker pool with pthread_create refused: the program defines its own, in
# front of the C library's, so it is a program of its own.
add_executable(worker_pool_tests common/worker_pool_tests.cpp)
target_link_libraries(worker_pool_tests PRIVATE vmrender_lib gtest_main ${CMAKE_DL_LIBS})
gtest_discover_tests(worker_pool_tests TEST_PREFIX common. DISCOVERY_TIMEOUT 60)

# Preloaded into vmrender by a command test: slots past the first few cannot
# be reserved.
add_library(refuse_reservations MODULE render/refuse_reservations.c)
target_link_libraries(refuse_reservations PRIVATE ${CMAKE_DL_LIBS})

# Preloaded into vmrender by a command test: it stays where its libraries load,
# signals held and no handler yet, until a signal is pending.
add_library(hold_the_load MODULE render/hold_the_load.c)

# Preloaded into vmrender by command tests: a temporary output's flush waits
# for the test's go-ahead, so that a test acts while the output is half written.
add_library(hold_flush MODULE render/hold_flush.c)
target_link_libraries(hold_flush PRIVATE ${CMAKE_DL_LIBS})
# Preloaded ahead of everything, the sanitizers' runtimes among it: a library
# built with them could not be loaded before them.
vm_unsanitized(refuse_reservations hold_the_load hold_flush)

# The rooms' includes (cmake/rooms.cmake): the tree's own, and a planted tree
# whose two upward includes the check must name (and not the one downwards).
add_test(NAME plugin.Rooms.IncludeOnlyTheRoomsBeneath
         COMMAND ${CMAKE_COMMAND} -DVM_SOURCE_DIR=${CMAKE_SOURCE_DIR} -P ${CMAKE_SOURCE_DIR}/cmake/check_rooms.cmake)
set(VM_PLANTED_ROOMS ${CMAKE_CURRENT_BINARY_DIR}/planted_rooms)
file(WRITE ${VM_PLANTED_ROOMS}/filter/upward.cpp "#include \"filter/overlay_settings.h\"\n#include \"ui/resource_ids.h\"\n")
file(WRITE ${VM_PLANTED_ROOMS}/hostlib/beside.h "#pragma once\n  #  include \"canvas/text_canvas.h\"  // beside\n")
file(WRITE ${VM_PLANTED_ROOMS}/canvas/downward.cpp "#include \"platform/gdi_holders.h\"\n#include <windows.h>\n")
add_test(NAME plugin.Rooms.AnIncludeUpwardsOrBesideIsNamed
         COMMAND ${CMAKE_COMMAND} -DVM_SOURCE_DIR=${VM_PLANTED_ROOMS} -P ${CMAKE_SOURCE_DIR}/cmake/check_rooms.cmake)
set_tests_properties(plugin.Rooms.AnIncludeUpwardsOrBesideIsNamed PROPERTIES
  PASS_REGULAR_EXPRESSION "rooms: hostlib/beside.h: includes canvas/text_canvas.h of canvas, which hostlib does not stand on\nvellumark: rooms: filter/upward.cpp: includes ui/resource_ids.h of ui, which filter does not stand on\n"
  FAIL_REGULAR_EXPRESSION "downward|overlay_settings")

# The tree's C and C++ files as its .clang-format lays them out.
find_program(VM_CLANG_FORMAT NAMES clang-format clang-format-14)
add_test(NAME tree.Format.FilesFollowTheClangFormat
         COMMAND ${CMAKE_COMMAND} -DVM_SOURCE_DIR=${CMAKE_SOURCE_DIR} -DVM_CLANG_FORMAT=${VM_CLANG_FORMAT}
                 -P ${CMAKE_SOURCE_DIR}/cmake/check_format.cmake)

# Every input the fuzz targets keep (fuzz/corpus/NAME, the seeds, and
# fuzz/regressions/NAME, every input that ever failed), run through each
# target's checks built with this compiler: no clang needed.
foreach(name ${VM_FUZZ_TARGETS})
  add_test(NAME fuzz.replay.${name}
           COMMAND fuzz_replay_${name} ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name} ${CMAKE_SOURCE_DIR}/fuzz/regressions/${name})
  set_tests_properties(fuzz.replay.${name} PROPERTIES TIMEOUT 120)
endforeach()

# The commands as users run them (render natively around the frame server;
# settings, demo and setup's refusals under Wine), their outputs checked by
# Debian's python3 with its png module and by ImageMagick.
set(VM_COMMANDS_ENVIRONMENT
  "VM_WINE_RUN=${VM_BIN}/wine-run"
  "VM_TOOL=${VM_BIN}/vmbatch.exe"
  "VM_NATIVE=${VM_BIN}/vmrender"
  "VM_ORACLE=${VM_BIN}/glyph_oracle.exe"
  "VM_WRONG_CLASS_PLUGIN=${VM_BIN}/WRONGCLASS.FLT"
  "VM_HOLDING_PLUGIN=${VM_BIN}/HOLDING.FLT"
  "VM_REFUSE_RESERVATIONS=$<TARGET_FILE:refuse_reservations>"
  "VM_HOLD_THE_LOAD=$<TARGET_FILE:hold_the_load>"
  "VM_HOLD_FLUSH=$<TARGET_FILE:hold_flush>"
  "WINEPREFIX=${VM_WINEPREFIX}"
  # Each run's servers end with it, as the tests that watch them expect; the
  # tests of kept servers keep theirs.
  "VELLUMARK_SERVER_LINGER=0")

# One test a class of the Python suites, named commands.CLASS for the classes
# of commands/test_commands.py and farm.CLASS for those of test_farm.py. The
# scripts list their classes themselves (--list) each time ctest starts
# (python_suites.cmake, with the settings written here), so that a class
# added is a test without a word in this file. The farm's classes that need
# the cluster run in it, one at a time (a resource lock of the cluster).
set(VM_PYTHON_SUITES ${CMAKE_CURRENT_BINARY_DIR}/python_suites_include.cmake)
file(GENERATE OUTPUT ${VM_PYTHON_SUITES} CONTENT "# Written by tests/native_tests.cmake: the settings of tests/python_suites.cmake.
if(NOT DEFINED VM_SUITES_DIR)
  set(VM_SUITES_DIR [==[${CMAKE_CURRENT_SOURCE_DIR}/commands]==])
endif()
set(VM_PYTHON /usr/bin/python3)
set(VM_SUITES_ENVIRONMENT [==[${VM_COMMANDS_ENVIRONMENT}]==])
set(VM_IN_CLUSTER [==[${CMAKE_CURRENT_SOURCE_DIR}/fixtures/in_cluster.sh]==] [==[${VM_FIXTURES}/slurm]==])
include([==[${CMAKE_CURRENT_SOURCE_DIR}/python_suites.cmake]==])
")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${VM_PYTHON_SUITES})
# The listing itself: a class added to a script is run, one that holds no
# test is none, and a script that cannot list its classes is a failure.
add_test(NAME commands.suites COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/commands/test_suites.py)
set_tests_properties(commands.suites PROPERTIES TIMEOUT 120
  ENVIRONMENT "VM_PYTHON_SUITES=${VM_PYTHON_SUITES};VM_CTEST=${CMAKE_CTEST_COMMAND}")

# The dialog commands on the private display, driven with real input through
# xdotool; skipped (status 77) only where Xvfb cannot run at all. The tests stop
# well within ctest's limit.
add_test(NAME commands.dialogs
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/in_session.sh ${VM_FIXTURES}/xvfb
                 timeout 240 /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/commands/test_dialogs.py)
set_tests_properties(commands.dialogs PROPERTIES
  TIMEOUT 300
  SKIP_RETURN_CODE 77
  FIXTURES_REQUIRED "xvfb;wine_prefix"
  ENVIRONMENT "VELLUMARK_BUILD=${CMAKE_BINARY_DIR};VM_SCRIPT=${CMAKE_SOURCE_DIR}/vellumark;VM_WINE_RUN=${VM_BIN}/wine-run;VM_TOOL=${VM_BIN}/vmbatch.exe;VM_PROBE=${VM_BIN}/window_probe.exe")

# The render farm on a private Slurm cluster of three nodes (tools/slurm-cluster),
# stopped by its pid files however the tests end.
add_test(NAME fixture.slurm.start
         COMMAND ${CMAKE_SOURCE_DIR}/tools/slurm-cluster start ${VM_FIXTURES}/slurm 3 2)
add_test(NAME fixture.slurm.stop COMMAND ${CMAKE_SOURCE_DIR}/tools/slurm-cluster stop ${VM_FIXTURES}/slurm)
set_tests_properties(fixture.slurm.start PROPERTIES FIXTURES_SETUP slurm TIMEOUT 120 SKIP_RETURN_CODE 77)
set_tests_properties(fixture.slurm.stop PROPERTIES FIXTURES_CLEANUP slurm TIMEOUT 60)
