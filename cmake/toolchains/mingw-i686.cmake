# 32-bit Windows (i686) with MinGW-w64; tests run with 32-bit Wine (natively,
# or under qemu-i386 where the kernel runs no 32-bit code: scripts/windows).
set(CMAKE_SYSTEM_PROCESSOR i686)
set(LOGGER_MINGW_TRIPLE i686-w64-mingw32)
set(LOGGER_WINE /usr/lib/wine/wine)
# Floating point on SSE2, as on x86-64: with the x87 unit's 80-bit
# intermediates some volts time stamps printed with another last digit than
# the 64-bit and Linux builds'. The programs and Zenvar.dll may use 4 GB of
# address space on 64-bit Windows (large address aware). Applied to every C
# and C++ target by windows/windows.cmake (at each configure, so a build
# folder made before takes them too).
set(LOGGER_MINGW_COMPILE_OPTIONS -msse2 -mfpmath=sse)
set(LOGGER_MINGW_LINK_OPTIONS -Wl,--large-address-aware)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
