#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the fuzz target with clang (AddressSanitizer and UBSan) and runs it
# on the seed corpus for a number of seconds.
# usage: tests/fuzz/run_fuzz.sh SECONDS [JOBS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
seconds=${1:?usage: run_fuzz.sh SECONDS [JOBS]}
jobs=${2:-1}
build="$root/build-fuzz"
CC=clang CXX=clang++ "$root/scripts/build.sh" fuzz -DCHAPTERS_BUILD_FUZZER=ON \
  -DCHAPTERS_SANITIZE=address,undefined -DBUILD_TESTING=OFF -DCHAPTERS_BUILD_TOOLS=OFF \
  -DCHAPTERS_BUILD_BENCH=OFF >/dev/null
seeds="$build/fuzz-seeds"
[ -d "$seeds" ] || bash "$here/make_corpus.sh" "$seeds" >/dev/null
corpus="$build/fuzz-corpus"
mkdir -p "$corpus" "$build/fuzz-artifacts"
cd "$build"
# Leaks are looked for by the valgrind and LeakSanitizer runs of the test
# suites; here a slow probe of a strange file is not a finding either.
ASAN_OPTIONS=detect_leaks=0 "$build/tests/fuzz/fuzz_road" -max_total_time="$seconds" \
  -max_len=262144 -rss_limit_mb=2560 -timeout=30 -print_final_stats=1 \
  -jobs="$jobs" -workers="$jobs" -artifact_prefix="$build/fuzz-artifacts/" \
  "$corpus" "$seeds"
