#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the project and runs every test, in stages:
#   plain       the plain build: every suite, the tool, the ctypes host, the
#               install, and valgrind's memcheck on the typical road and the
#               bad-input table;
#   asan        the same suites under AddressSanitizer and UndefinedBehaviorSanitizer;
#   tsan        the same suites under ThreadSanitizer;
#   ffmpeg-7.1  the plain build's suites against FFmpeg 7.1, built from
#               Debian 13's source package;
#   fuzz        the fuzz targets (the library's road, the in-place editors,
#               the chapter lists `set` reads), built with clang, for a short
#               bounded time each;
#   windows     the Windows DLL, cross-built and tested under wine (adds the
#               i386 architecture and a deb-src source to apt);
#   packages    the Debian packages, built, linted, installed and used by a host;
#   fresh       a fresh minimal Debian 12 (mmdebstrap): the README's demo line
#               as root with no LANG, then the plain suite there as a user
#               without sudo.
# Each stage says its name and time; a failure names its stage and the stages
# not run. FUZZ_SECONDS sets the length of the fuzz stage (default 60; 0 skips
# it). QUICK=1 skips ffmpeg-7.1, windows, packages and fresh: a local run that
# installs nothing beyond scripts/setup-debian.sh's packages.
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
# libFuzzer leaves a crash-, leak- or timeout- file behind for each finding.
no_findings() {  # no_findings FOLDER WHAT
  if [ -n "$(ls -A "$1" 2>/dev/null)" ]; then
    echo "$2 found inputs that fail: ${1#"$root"/}" >&2
    return 1
  fi
}

stage_plain() {
  run_ctest "$("$root/scripts/build.sh" release -DBUILD_TESTING=ON)"
}
stage_asan() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_ctest "$("$root/scripts/build.sh" asan -DBUILD_TESTING=ON -DCHAPTERS_SANITIZE=address,undefined)"
}
stage_tsan() {
  TSAN_OPTIONS=halt_on_error=1 \
    run_ctest "$("$root/scripts/build.sh" tsan -DBUILD_TESTING=ON -DCHAPTERS_SANITIZE=thread)"
}
stage_ffmpeg-7.1() { "$root/scripts/test-ffmpeg.sh" 7.1; }
stage_fuzz() {
  echo "the library's road, ${fuzz_seconds}s"
  run_fuzz "$root/tests/fuzz/run_fuzz.sh" "$fuzz_seconds"
  no_findings "$root/build-fuzz/fuzz-artifacts/" "the fuzz target"
  echo "the in-place editors, ${fuzz_seconds}s"
  run_fuzz "$root/tests/fuzz/run_inplace_fuzz.sh" "$fuzz_seconds"
  no_findings "$root/build-editor-fuzz/inplace-artifacts/" "the in-place fuzz target"
  echo "the chapter lists, ${fuzz_seconds}s"
  run_fuzz "$root/tests/fuzz/run_lists_fuzz.sh" "$fuzz_seconds"
  no_findings "$root/build-lists-fuzz/lists-artifacts/" "the chapter lists' fuzz target"
}
stage_windows() { "$root/scripts/test-windows.sh"; }
stage_packages() { "$root/scripts/build-deb.sh"; }
stage_fresh() { "$root/scripts/test-fresh.sh" --short; }

names=(plain asan tsan ffmpeg-7.1 fuzz windows packages fresh)
declare -A titles=(
  [plain]="the plain build"
  [asan]="AddressSanitizer + UndefinedBehaviorSanitizer"
  [tsan]="ThreadSanitizer"
  [ffmpeg-7.1]="the suites against Debian 13's FFmpeg 7.1"
  [fuzz]="the fuzz targets, ${fuzz_seconds}s each"
  [windows]="the Windows DLL under wine"
  [packages]="Debian packages: build, lintian, install, the installed host"
  [fresh]="a fresh Debian 12: the demo line as root, the plain suite as a user"
)
declare -A skipped=()
[ "$fuzz_seconds" -gt 0 ] || skipped[fuzz]="FUZZ_SECONDS=0"
if [ "${QUICK:-0}" != 0 ]; then
  for name in ffmpeg-7.1 windows packages fresh; do skipped[$name]="QUICK=$QUICK"; done
fi

duration() {  # duration SECONDS: "42 s" or "3 min 07 s"
  if [ "$1" -lt 60 ]; then echo "$1 s"; else printf '%d min %02d s\n' $(($1 / 60)) $(($1 % 60)); fi
}
started=$SECONDS
times=()
for i in "${!names[@]}"; do
  name=${names[$i]}
  label="stage $((i + 1))/${#names[@]} $name"
  if [ -n "${skipped[$name]:-}" ]; then
    echo "== $label: skipped (${skipped[$name]})"
    times+=("$name: skipped (${skipped[$name]})")
    continue
  fi
  echo "== $label: ${titles[$name]}"
  t=$SECONDS
  # The stage in a subshell of its own, so that errexit holds inside it and its
  # failure is caught here, with its status.
  set +e
  ( set -e; "stage_$name" )
  status=$?
  set -e
  if [ "$status" -ne 0 ]; then
    echo "== FAILED: $label (${titles[$name]}), after $(duration $((SECONDS - t))), exit status $status" >&2
    not_run=("${names[@]:$((i + 1))}")
    echo "== not run: ${not_run[*]:-none}" >&2
    exit "$status"
  fi
  echo "== $label passed in $(duration $((SECONDS - t)))"
  times+=("$name: $(duration $((SECONDS - t)))")
done
echo "== times"
printf '  %s\n' "${times[@]}" "whole: $(duration $((SECONDS - started))) on $jobs cores"
left_out=()
for name in "${names[@]}"; do [ -z "${skipped[$name]:-}" ] || left_out+=("$name"); done
if [ "${#left_out[@]}" -gt 0 ]; then
  echo "== all tests passed; stages skipped: ${left_out[*]}"
else
  echo "== all tests passed"
fi
