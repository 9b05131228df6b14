# The Python suites as ctest tests: run by ctest each time it starts, from the
# build's python_suites_include.cmake (tests/native_tests.cmake writes it),
# which sets
#   VM_SUITES_DIR          the folder of the scripts (tests/commands)
#   VM_PYTHON              the interpreter
#   VM_SUITES_ENVIRONMENT  the tests' environment, a list of NAME=VALUE
#   VM_IN_CLUSTER          the launcher of a test in the slurm fixture's cluster
#
# A script lists its suites with --list: one line a class that holds tests,
# its name, then the words of what it needs ("cluster": the private Slurm
# cluster). Each becomes the test PREFIX.CLASS. A script that cannot list its
# classes is the failing test PREFIX.LISTING_FAILED, which shows why: never a
# suite gone without a word.

function(vm_python_suites prefix script)
  set(path ${VM_SUITES_DIR}/${script})
  execute_process(COMMAND ${VM_PYTHON} ${path} --list RESULT_VARIABLE status OUTPUT_VARIABLE listing
                  ERROR_VARIABLE problem)
  if(NOT status EQUAL 0)
    add_test(${prefix}.LISTING_FAILED ${VM_PYTHON} ${path} --list)
    return()
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  foreach(line IN LISTS lines)
    separate_arguments(words UNIX_COMMAND "${line}")
    if(NOT words)
      continue()
    endif()
    list(GET words 0 class)
    set(name ${prefix}.${class})
    list(FIND words cluster in_cluster)
    if(in_cluster GREATER 0)
      add_test(${name} ${VM_IN_CLUSTER} ${VM_PYTHON} ${path} ${class})
      # One job at a time on the cluster; skipped (77) where it cannot run.
      set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 RESOURCE_LOCK slurm_cluster
                                              FIXTURES_REQUIRED "slurm;wine_server")
    else()
      add_test(${name} ${VM_PYTHON} ${path} ${class})
      set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine_server)
    endif()
    set_tests_properties(${name} PROPERTIES TIMEOUT 300 ENVIRONMENT "${VM_SUITES_ENVIRONMENT}")
  endforeach()
endfunction()

vm_python_suites(commands test_commands.py)
vm_python_suites(farm test_farm.py)
