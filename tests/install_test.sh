#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build into a scratch prefix the loader does not search and
# checks that the installed tool runs there as it is, and after the tree was
# moved; then builds a host against it twice: once through pkg-config, once
# through the CMake package.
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

# The tool finds the library by its RPATH, relative to its own place.
tool_runs() {  # tool_runs PREFIX
  env -u LD_LIBRARY_PATH "$1/bin/chapters" --version >/dev/null &&
    env -u LD_LIBRARY_PATH "$1/bin/chapters" list "$fixtures/video.mp4" | grep -q Middle
}
readelf -d "$prefix/bin/chapters" | grep -E 'R(UN)?PATH' | grep -qF '$ORIGIN/../' ||
  { echo "the installed tool has no RPATH relative to its place" >&2; exit 1; }
tool_runs "$prefix" || { echo "the installed tool does not run" >&2; exit 1; }
cp -a "$prefix" "$work/moved" && rm -rf "$prefix/lib"*
tool_runs "$work/moved" || { echo "the installed tool does not run from a moved tree" >&2; exit 1; }
rm -rf "$prefix" && mv "$work/moved" "$prefix"

export PKG_CONFIG_PATH="$libdir/pkgconfig"
cc -std=c99 -o "$work/pc_host" "$source/tests/c_host.c" $(pkg-config --cflags --libs chapters) \
   -Wl,-rpath,"$libdir"
"$work/pc_host" "$fixtures/video.mp4" "$work/pc.mkv"

cmake -S "$source/tests/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
      -DHOST_SOURCE="$source/tests/c_host.c" >/dev/null
cmake --build "$work/consumer" >/dev/null
"$work/consumer/consumer" "$fixtures/video.mp4" "$work/cmake.mkv"
