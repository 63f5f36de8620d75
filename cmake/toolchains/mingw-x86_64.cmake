# 64-bit Windows (x86-64) with MinGW-w64; tests run with 64-bit Wine.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(LOGGER_MINGW_TRIPLE x86_64-w64-mingw32)
set(LOGGER_WINE /usr/lib/wine/wine64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
