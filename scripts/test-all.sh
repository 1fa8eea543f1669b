#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the project and runs every test:
#   1. the plain build: every suite, the tool, the ctypes host, the install,
#      and valgrind's memcheck on the typical road and the bad-input table;
#   2. the same suites under AddressSanitizer and UndefinedBehaviorSanitizer;
#   3. the same suites under ThreadSanitizer, and the plain build's suites
#      against FFmpeg 7.1, built from Debian 13's source package;
#   4. the fuzz targets (the library's road, the in-place editors, the
#      chapter lists `set` reads), built
#      with clang, for a short bounded time each;
#   5. the Windows DLL, cross-built and tested under wine;
#   6. the Debian packages, built, linted, installed and used by a host;
#   7. a fresh minimal Debian 12 (mmdebstrap): the README's demo line as root
#      with no LANG, then the plain suite there as a user without sudo.
# FUZZ_SECONDS sets the length of step 4 (default 60; 0 skips it).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-60}
run_ctest() { ctest --test-dir "$1" -j "$jobs" --output-on-failure --no-tests=error; }
# Runs a fuzz script and shows its summary; a target that does not build, or a
# run that ends on a finding, fails the whole run with the script's own words.
run_fuzz() {
  local log
  log=$(mktemp)
  if ! "$@" >"$log" 2>&1; then
    grep -E 'error|ERROR|SUMMARY' "$log" | head -40 >&2
    echo "fuzzing failed: $*" >&2
    rm -f "$log"
    return 1
  fi
  grep -E '^(Done|stat::)' "$log" || true
  rm -f "$log"
}

echo "== plain build"
run_ctest "$("$root/scripts/build.sh" release -DBUILD_TESTING=ON)"

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_ctest "$("$root/scripts/build.sh" asan -DBUILD_TESTING=ON \
                 -DCHAPTERS_SANITIZE=address,undefined)"

echo "== ThreadSanitizer"
TSAN_OPTIONS=halt_on_error=1 \
  run_ctest "$("$root/scripts/build.sh" tsan -DBUILD_TESTING=ON -DCHAPTERS_SANITIZE=thread)"

echo "== FFmpeg 7.1: the suites against Debian 13's FFmpeg"
"$root/scripts/test-ffmpeg.sh" 7.1

if [ "$fuzz_seconds" -gt 0 ]; then
  echo "== fuzz target, ${fuzz_seconds}s"
  run_fuzz "$root/tests/fuzz/run_fuzz.sh" "$fuzz_seconds"
  # libFuzzer leaves a crash-, leak- or timeout- file behind for each finding.
  if ls "$root/build-fuzz/fuzz-artifacts/" 2>/dev/null | grep -q .; then
    echo "the fuzz target found inputs that fail: build-fuzz/fuzz-artifacts/" >&2
    exit 1
  fi
  echo "== in-place editors' fuzz target, ${fuzz_seconds}s"
  run_fuzz "$root/tests/fuzz/run_inplace_fuzz.sh" "$fuzz_seconds"
  if ls "$root/build-editor-fuzz/inplace-artifacts/" 2>/dev/null | grep -q .; then
    echo "the in-place fuzz target found inputs that fail: build-editor-fuzz/inplace-artifacts/" >&2
    exit 1
  fi
  echo "== chapter lists' fuzz target, ${fuzz_seconds}s"
  run_fuzz "$root/tests/fuzz/run_lists_fuzz.sh" "$fuzz_seconds"
  if ls "$root/build-lists-fuzz/lists-artifacts/" 2>/dev/null | grep -q .; then
    echo "the chapter lists' fuzz target found inputs that fail: build-lists-fuzz/lists-artifacts/" >&2
    exit 1
  fi
fi
echo "== the Windows DLL under wine"
"$root/scripts/test-windows.sh"

echo "== Debian packages: build, lintian, install, the installed host"
"$root/scripts/build-deb.sh"

echo "== a fresh Debian 12: the demo line as root, the plain suite as a user"
"$root/scripts/test-fresh.sh" --short

echo "== all tests passed"
