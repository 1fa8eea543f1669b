#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build into a scratch prefix and builds a host against it twice:
# once through pkg-config, once through the CMake package.
set -euo pipefail
build=${1:?usage: install_test.sh BUILD_DIR SOURCE_DIR FIXTURES_DIR}
source=${2:?}
fixtures=${3:?}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name 'libchapters.so.1' | head -n 1)")
test -x "$prefix/bin/chapters"

export PKG_CONFIG_PATH="$libdir/pkgconfig"
cc -std=c99 -o "$work/pc_host" "$source/tests/c_host.c" $(pkg-config --cflags --libs chapters) \
   -Wl,-rpath,"$libdir"
"$work/pc_host" "$fixtures/video.mp4" "$work/pc.mkv"

cmake -S "$source/tests/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
      -DHOST_SOURCE="$source/tests/c_host.c" >/dev/null
cmake --build "$work/consumer" >/dev/null
"$work/consumer/consumer" "$fixtures/video.mp4" "$work/cmake.mkv"
