# logger_library(NAME [DEPS ...] [TEST_DEPS ...] [TEST_ENV ...])
# logger_tests(NAME [DEPS ...] [ENV ...] [SOURCES ...])
# One folder, one static library: every .cpp of the folder except tests
# (*_test.cpp), program mains (main.cpp, *_main.cpp) and the other OS's
# backend (*_win32.cpp on POSIX, *_posix.cpp on Windows). Its tests form one
# gtest binary in build/bin, registered with ctest and run in a working
# folder of its own.
function(logger_sources out)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "(_test|_bench|_main)\\.cpp$|/main\\.cpp$")
  if(WIN32)
    list(FILTER srcs EXCLUDE REGEX "_posix\\.cpp$")
  else()
    list(FILTER srcs EXCLUDE REGEX "_win32\\.cpp$")
  endif()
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
  add_test(NAME ${name} COMMAND ${name}_tests WORKING_DIRECTORY ${workdir})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "ZENVAR_SIM=;${ARG_ENV};${LOGGER_TEST_ENV}" TIMEOUT 600)
endfunction()

function(logger_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;TEST_ENV" ${ARGN})
  logger_sources(srcs)
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  logger_tests(${name} DEPS ${name} ${ARG_TEST_DEPS} ENV ${ARG_TEST_ENV})
endfunction()
