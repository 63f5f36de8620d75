# logger_library(NAME [DEPS ...] [TEST_DEPS ...] [TEST_ENV ...])
# logger_tests(NAME [DEPS ...] [ENV ...] [SOURCES ...])
# logger_folder_sources(OUT FOLDER), logger_sources(OUT)
# One folder, one static library: every .cpp of the folder except tests
# (*_test.cpp), program mains (main.cpp, *_main.cpp) and the other OS's
# backend (*_win32.cpp on POSIX, *_posix.cpp on Windows). Its tests form one
# gtest binary in build/bin. On Linux ctest sees each of its tests as an
# entry of its own, "<NAME>.<Suite>.<Test>", run in a process and a working
# folder of its own (build/testrun/<NAME>/<Suite>.<Test>), so that ctest -j
# spreads the tests of the large binaries; in a cross build (Windows, run
# under Wine, where each start costs about a second) the binary is one
# entry, run in build/testrun/<NAME>. The tests' environment is ENV, and
# what the folder adds later to the target property LOGGER_TEST_ENV of
# <NAME>_tests (set_property(TARGET <NAME>_tests APPEND PROPERTY
# LOGGER_TEST_ENV "NAME=value"), as for a sanitizer's suppressions).

# The library sources of FOLDER (absolute, or relative to the project's
# root) by the rule above; the fuzz project (fuzz/CMakeLists.txt) takes its
# sources by the same rule, so a file added to a folder reaches both builds.
function(logger_folder_sources out folder)
  get_filename_component(dir ${folder} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/..)
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "(_test|_bench|_main)\\.cpp$|/main\\.cpp$")
  if(WIN32)
    list(FILTER srcs EXCLUDE REGEX "_posix\\.cpp$")
  else()
    list(FILTER srcs EXCLUDE REGEX "_win32\\.cpp$")
  endif()
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()

# The library sources of the folder being configured.
function(logger_sources out)
  logger_folder_sources(srcs ${CMAKE_CURRENT_SOURCE_DIR})
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()

function(logger_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS;ENV;SOURCES" ${ARGN})
  # SOURCES names the test files where not every *_test.cpp of the folder
  # belongs to this build (the window's tests are per toolkit).
  if(ARG_SOURCES)
    list(TRANSFORM ARG_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE tests)
  else()
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  endif()
  # A test of one OS's backend is named after it (*_win32_test.cpp).
  if(WIN32)
    list(FILTER tests EXCLUDE REGEX "_posix_test\\.cpp$")
  else()
    list(FILTER tests EXCLUDE REGEX "_win32_test\\.cpp$")
  endif()
  if(NOT tests)
    return()
  endif()
  add_executable(${name}_tests ${tests})
  target_link_libraries(${name}_tests PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set(workdir ${CMAKE_BINARY_DIR}/testrun/${name})
  file(MAKE_DIRECTORY ${workdir})
  # LOGGER_TEST_ENV (the variable) is the build's own, the target property
  # the folder's; both are read when the build files are generated.
  set(env "ZENVAR_SIM=;${ARG_ENV};${LOGGER_TEST_ENV};$<TARGET_PROPERTY:${name}_tests,LOGGER_TEST_ENV>")
  set(timeout 600)
  if(CMAKE_CROSSCOMPILING)
    add_test(NAME ${name} COMMAND ${name}_tests WORKING_DIRECTORY ${workdir})
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}" TIMEOUT ${timeout})
    return()
  endif()
  # The tests are listed from the binary each time it is linked
  # (cmake/discover_tests.cmake); ctest makes an entry of each name (the
  # include file), or shows <NAME>_NOT_BUILT while there is no list.
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_tests_list.cmake)
  add_custom_command(TARGET ${name}_tests POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D TEST_EXE=$<TARGET_FILE:${name}_tests> -D TEST_WORKDIR=${workdir}
            -D TEST_OUT=${list_file} -P ${LOGGER_CMAKE_DIR}/discover_tests.cmake
    BYPRODUCTS ${list_file}
    VERBATIM)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_tests_include.cmake)
  file(GENERATE OUTPUT ${include_file} CONTENT
"if(EXISTS [==[${list_file}]==])
  include([==[${list_file}]==])
  foreach(test IN LISTS logger_test_names)
    string(REPLACE / _ folder \"\${test}\")
    add_test(\"${name}.\${test}\" \"$<TARGET_FILE:${name}_tests>\" \"--gtest_filter=\${test}\")
    set_tests_properties(\"${name}.\${test}\" PROPERTIES
      WORKING_DIRECTORY \"${workdir}/\${folder}\"
      ENVIRONMENT [==[${env}]==]
      TIMEOUT ${timeout})
  endforeach()
else()
  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

set(LOGGER_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})

function(logger_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;TEST_ENV" ${ARGN})
  logger_sources(srcs)
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  logger_tests(${name} DEPS ${name} ${ARG_TEST_DEPS} ENV ${ARG_TEST_ENV})
endfunction()
