# cmake -D TEST_EXE=<binary> -D TEST_WORKDIR=<folder> -D TEST_OUT=<file> -P discover_tests.cmake
#
# Run after a test binary is linked (cmake/Logger.cmake, logger_tests): asks
# the binary for its tests (--gtest_list_tests), writes their names to
# TEST_OUT as the list logger_test_names, and makes each test's working
# folder, TEST_WORKDIR/<Suite>.<Test> (a parameterised test's "/" as "_"),
# emptied of what an earlier run left. ctest turns the names into its
# entries (the include file logger_tests writes).
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env ZENVAR_SIM= ${TEST_EXE} --gtest_list_tests
  WORKING_DIRECTORY ${TEST_WORKDIR}
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors
  RESULT_VARIABLE rc
  TIMEOUT 300)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${TEST_EXE} --gtest_list_tests failed (${rc}):\n${listing}${errors}")
endif()

# "Suite." lines, each followed by "  Test" lines; typed and parameterised
# ones carry a "  # ..." comment after the name.
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(names "")
set(suite "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE " *#.*$" "" line "${line}")
  if(line STREQUAL "")
    continue()
  endif()
  if(line MATCHES "^[^ ]")
    string(STRIP "${line}" suite)
    continue()
  endif()
  string(STRIP "${line}" test)
  set(full "${suite}${test}")
  string(REPLACE "/" "_" folder "${full}")
  file(REMOVE_RECURSE "${TEST_WORKDIR}/${folder}")
  file(MAKE_DIRECTORY "${TEST_WORKDIR}/${folder}")
  list(APPEND names "${full}")
endforeach()
if(NOT names)
  message(FATAL_ERROR "${TEST_EXE} lists no test")
endif()
file(WRITE "${TEST_OUT}" "set(logger_test_names [==[${names}]==])\n")
