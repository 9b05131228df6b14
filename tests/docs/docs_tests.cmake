# What the option table makes besides --help: the docs' generated tables, the
# man pages and the bash completion (tools/docgen), one test a class of
# docs/test_docs.py. The man page test runs vmbatch.exe's help under Wine.
foreach(suite DocsTables ManPages Completion)
  add_test(NAME docs.${suite} COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/docs/test_docs.py ${suite})
  set_tests_properties(docs.${suite} PROPERTIES
    TIMEOUT 300
    ENVIRONMENT "VM_DOCGEN=$<TARGET_FILE:vmdocgen>;VM_SHARE=${CMAKE_BINARY_DIR}/share;VM_BIN=${VM_RUNTIME_DIR};VM_SOURCE=${CMAKE_SOURCE_DIR};WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix")
endforeach()
set_tests_properties(docs.ManPages PROPERTIES FIXTURES_REQUIRED wine_server)
