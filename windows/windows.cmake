# Included at the end of project(Logger) in the Windows builds (the
# toolchain files name it in CMAKE_PROJECT_Logger_INCLUDE): the target's
# compile and link options from its toolchain file (LOGGER_MINGW_*_OPTIONS;
# the 32-bit build's SSE2 and large address awareness) for every C and C++
# target, the resource compiler (the triple's windres) as CMake's RC
# language, and
# windows/resources.cmake's logger_windows_release() called after the top
# CMakeLists.txt has made every target, so that it can give each program and
# Zenvar.dll its resources and make the release zip.
foreach(option IN LISTS LOGGER_MINGW_COMPILE_OPTIONS)
  add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:${option}>)
endforeach()
add_link_options(${LOGGER_MINGW_LINK_OPTIONS})
enable_language(RC)
set(LOGGER_WINDOWS_DIR ${CMAKE_CURRENT_LIST_DIR})
include(${LOGGER_WINDOWS_DIR}/resources.cmake)
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL logger_windows_release)
