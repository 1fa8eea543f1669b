#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds chapters.dll for 32-bit Windows into build-windows/: installs the
# cross tools, cross-builds a static FFmpeg from Debian's source package once,
# then the DLL (build-windows/chapters.dll) and its import library.
# Extra arguments go to CMake's configure step.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-windows
"$root/scripts/setup-windows.sh"
"$root/scripts/build-windows-ffmpeg.sh" "$build"
# Only the cross-built FFmpeg, linked statically with everything it needs.
export PKG_CONFIG_LIBDIR=$build/ffmpeg/lib/pkgconfig
unset PKG_CONFIG_PATH
cmake -S "$root" -B "$build" -Wno-dev \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-i686-w64-mingw32.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DPKG_CONFIG_ARGN=--static \
  -DBUILD_TESTING=OFF -DCHAPTERS_BUILD_TOOLS=OFF \
  -DCHAPTERS_BUILD_BENCH=OFF -DCHAPTERS_BUILD_FUZZER=OFF -DCHAPTERS_BUILD_WINDOWS_TESTS=ON "$@" >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
echo "$build/chapters.dll"
