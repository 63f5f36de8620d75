# Shared part of the MinGW-w64 cross toolchains; the per-target files set
# LOGGER_MINGW_TRIPLE and LOGGER_WINE before including this one.
#
# The -posix compilers: the win32 thread model has no std::thread or
# std::mutex. Programs and Zenvar.dll link the C and C++ runtimes statically,
# so nothing but the built files is needed beside them. Tests run under Wine
# (CMAKE_CROSSCOMPILING_EMULATOR), so ctest works as on Linux.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${LOGGER_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${LOGGER_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${LOGGER_MINGW_TRIPLE}-windres)
set(CMAKE_DLLTOOL ${LOGGER_MINGW_TRIPLE}-dlltool)
set(CMAKE_OBJDUMP ${LOGGER_MINGW_TRIPLE}-objdump)
set(CMAKE_STRIP ${LOGGER_MINGW_TRIPLE}-strip)

# GoogleTest built for this target by scripts/install-deps --windows.
if(NOT DEFINED LOGGER_WIN_DEPS)
  if(DEFINED ENV{LOGGER_WIN_DEPS})
    set(LOGGER_WIN_DEPS $ENV{LOGGER_WIN_DEPS})
  else()
    set(LOGGER_WIN_DEPS /opt/logger-windeps)
  endif()
endif()
set(CMAKE_FIND_ROOT_PATH /usr/${LOGGER_MINGW_TRIPLE} ${LOGGER_WIN_DEPS}/${LOGGER_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# windows/windows.cmake, run at the end of the project's project() call:
# the per-target options LOGGER_MINGW_COMPILE_OPTIONS and
# LOGGER_MINGW_LINK_OPTIONS for every target, the RC language (windres), and
# the programs' and Zenvar.dll's resources (version information,
# application manifest, icon) and the release zip once every target exists.
set(CMAKE_PROJECT_Logger_INCLUDE ${CMAKE_CURRENT_LIST_DIR}/../../windows/windows.cmake)

set(CMAKE_CROSSCOMPILING_EMULATOR ${LOGGER_WINE})
