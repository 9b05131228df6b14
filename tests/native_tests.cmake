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

# vmrender's own code in-process.
find_library(VM_ZLIB z REQUIRED)
add_executable(native_tests render/render_tests.cpp render/png_writer_tests.cpp render/image_formats_tests.cpp
               common/tokens_tests.cpp
               common/frame_list_tests.cpp common/frame_protocol_tests.cpp)
# OpenImageIO here is the tests' own independent reader and writer; the code
# under test loads it in the image module, as vmrender does.
target_link_libraries(native_tests PRIVATE vmrender_lib vmrender_chunks vm_openimageio gtest_main ${VM_ZLIB})
gtest_discover_tests(native_tests TEST_PREFIX native. DISCOVERY_TIMEOUT 60)

# The worker pool with pthread_create refused: the program defines its own, in
# front of the C library's, so it is a program of its own.
add_executable(worker_pool_tests common/worker_pool_tests.cpp)
target_link_libraries(worker_pool_tests PRIVATE vmrender_lib gtest_main ${CMAKE_DL_LIBS})
gtest_discover_tests(worker_pool_tests TEST_PREFIX native. DISCOVERY_TIMEOUT 60)

# The file helpers with rename and fdatasync made to fail: the program defines
# its own, in front of the C library's.
add_executable(file_failure_tests render/file_failure_tests.cpp)
target_link_libraries(file_failure_tests PRIVATE vmrender_lib gtest_main ${CMAKE_DL_LIBS})
gtest_discover_tests(file_failure_tests TEST_PREFIX native. DISCOVERY_TIMEOUT 60)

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
foreach(suite RenderPixels FrameRanges Tokens AnchoredLabel FilterQueue SettingsCommands CodePages RenderErrors SetupErrors DamagedPng
              ImageFormats ImageModule WineSession HostileUse FrameProtocol KeptServers CommandLines Demo)
  add_test(NAME batch.commands.${suite}
           COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/commands/test_commands.py ${suite})
  set_tests_properties(batch.commands.${suite} PROPERTIES
    TIMEOUT 300
    FIXTURES_REQUIRED wine_server
    ENVIRONMENT "${VM_COMMANDS_ENVIRONMENT}")
endforeach()

# The dialog commands on the private display, driven with real input through
# xdotool; skipped (status 77) only where Xvfb cannot run at all. The tests stop
# well within ctest's limit.
add_test(NAME batch.dialogs
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/in_session.sh ${VM_FIXTURES}/xvfb
                 timeout 240 /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/commands/test_dialogs.py)
set_tests_properties(batch.dialogs PROPERTIES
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
# What a chunk runs, without the cluster.
add_test(NAME batch.farm.FarmChunkRuns
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/commands/test_farm.py FarmChunkRuns)
set_tests_properties(batch.farm.FarmChunkRuns PROPERTIES
  TIMEOUT 300
  FIXTURES_REQUIRED wine_server
  ENVIRONMENT "${VM_COMMANDS_ENVIRONMENT}")
foreach(suite FarmChunks FarmFailures FarmNodeLoss)
  add_test(NAME batch.farm.${suite}
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/in_cluster.sh ${VM_FIXTURES}/slurm
                   /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/commands/test_farm.py ${suite})
  set_tests_properties(batch.farm.${suite} PROPERTIES
    TIMEOUT 300
    SKIP_RETURN_CODE 77
    # One job at a time on the cluster, and the node loss after the others.
    RESOURCE_LOCK slurm_cluster
    FIXTURES_REQUIRED "slurm;wine_server"
    ENVIRONMENT "${VM_COMMANDS_ENVIRONMENT}")
endforeach()
