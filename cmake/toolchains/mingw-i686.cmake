# 32-bit Windows (i686) with MinGW-w64; tests run with 32-bit Wine (natively,
# or under qemu-i386 where the kernel runs no 32-bit code: scripts/windows).
set(CMAKE_SYSTEM_PROCESSOR i686)
set(LOGGER_MINGW_TRIPLE i686-w64-mingw32)
set(LOGGER_WINE /usr/lib/wine/wine)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
