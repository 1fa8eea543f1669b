#!/usr/bin/env bash
# Builds the project and runs every test: the plain build, then the same
# suites under AddressSanitizer with UndefinedBehaviorSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

echo "== plain build"
dir=$("$root/scripts/build.sh" release -DCHAPTERS_BUILD_TESTS=ON)
ctest --test-dir "$dir" -j "$jobs" --output-on-failure --no-tests=error

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
dir=$("$root/scripts/build.sh" asan -DCHAPTERS_BUILD_TESTS=ON -DCHAPTERS_SANITIZE=address,undefined)
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --no-tests=error
