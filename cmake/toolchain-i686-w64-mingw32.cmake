# SPDX-License-Identifier: MIT
# Cross-compiles for 32-bit Windows with Debian's mingw-w64 toolchain:
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686-w64-mingw32.cmake
# The win32 thread model needs no winpthread DLL beside ours.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CHAPTERS_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${CHAPTERS_MINGW_TRIPLE}-gcc-win32)
set(CMAKE_CXX_COMPILER ${CHAPTERS_MINGW_TRIPLE}-g++-win32)
set(CMAKE_RC_COMPILER ${CHAPTERS_MINGW_TRIPLE}-windres)

# Libraries and headers from the target's tree (and from any prefix the caller
# adds through CMAKE_PREFIX_PATH, such as a cross-built FFmpeg); programs from the host.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${CHAPTERS_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
