#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the 32-bit Windows DLL (build-windows/chapters.dll) and tests it:
#   1. its export and import tables (objdump -p): exactly the seven names,
#      only Windows' own DLLs imported;
#   2. under wine, a host that binds the DLL by LoadLibrary/GetProcAddress
#      (handle rule, the typical road on each fixture, a second copy, the
#      self-copy refusal in every spelling, non-ASCII names) and the C host
#      linked through the import library;
#   3. each copy made under wine against the Linux build's copy of the same
#      input, and each second copy against the first: ffprobe's streams and
#      per-packet checksums.
# Installs what it needs (scripts/setup-windows.sh) and builds FFmpeg for
# Windows once; later runs reuse it. Ends with an "N passed, N failed" line.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-windows
started=$(date +%s)

"$root/scripts/build-windows.sh"
dll=$build/chapters.dll

passed=0
failed=0
pass() { passed=$((passed + 1)); echo "ok $1"; }
fail() { failed=$((failed + 1)); echo "FAIL $1"; }
expect() {  # expect NAME COMMAND...: passes when the command succeeds
  local name=$1; shift
  if "$@"; then pass "$name"; else fail "$name"; fi
}

echo "== export and import tables"
objdump_p=$(i686-w64-mingw32-objdump -p "$dll")
exports=$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$objdump_p" |
          sed -n 's/^\s*\[ *[0-9]*\] //p' | sort)
gcc_name=_Z16ReadChaptersNameP14ChapterContexts
msvc_name='?ReadChaptersName@@YAPBDPAUChapterContext@@F@Z'
expected=$(printf '%s\n' OpenMP4File CloseMP4File ReadChaptersCount ReadChaptersTime \
           ClearChapters "$gcc_name" "$msvc_name" | sort)
expect "exports: exactly the seven names" test "$exports" = "$expected"
[ "$exports" = "$expected" ] || diff <(echo "$expected") <(echo "$exports") || true
# The Microsoft name is what an MSVC-compatible compiler makes of the header.
msvc_name_of_header() {
  local object=$build/msvc-name.obj
  printf '#include "chapters.h"\nconst void* bound = (const void*)&ReadChaptersName;\n' |
    clang++ --target=i686-pc-windows-msvc -ffreestanding -I"$root/source" -x c++ -c - \
      -o "$object" && i686-w64-mingw32-nm "$object" | grep -qF "__imp_$msvc_name"
}
if command -v clang++ >/dev/null; then
  expect "exports: the Microsoft name is the header's declaration under MSVC" msvc_name_of_header
else
  echo "(no clang++: the Microsoft name is not checked against the header)"
fi
imports=$(sed -n 's/^\s*DLL Name: //p' <<<"$objdump_p" | tr 'A-Z' 'a-z' | sort -u)
system_dlls=" kernel32.dll msvcrt.dll bcrypt.dll advapi32.dll user32.dll ole32.dll shell32.dll "
foreign=""
for name in $imports; do
  [[ "$system_dlls" == *" $name "* ]] || foreign+=" $name"
done
expect "imports: only Windows' own DLLs ($(echo $imports))" test -z "$foreign"

echo "== fixtures"
fixtures=$build/fixtures
scratch=$build/scratch
rm -rf "$fixtures" "$scratch"
mkdir -p "$scratch"
bash "$root/tests/make_fixtures.sh" "$fixtures"
bash "$root/tests/windows/make_audio_fixtures.sh" "$fixtures"

echo "== under wine"
export WINEPREFIX=$build/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Wine turns the command line and file names into UTF-16 through the locale: a
# fresh system sets none, and under C the non-ASCII names cannot be made.
export LANG=C.UTF-8 LC_ALL=C.UTF-8
winepath() { echo "Z:${1//\//\\}"; }
[ -f "$WINEPREFIX/system.reg" ] || WINEARCH=win32 wineboot -i >/dev/null 2>&1
run_host() {  # run_host LOG EXE ARGS...: counts the host's ok/FAIL lines
  local log=$1; shift
  local status=0
  (cd "$build" && wine "$@") >"$log.out" 2>"$log.err" || status=$?
  tr -d '\r' <"$log.out" >"$log" && rm "$log.out"
  while IFS= read -r line; do
    case $line in
      "ok "*) pass "${line#ok }" ;;
      "FAIL "*) fail "${line#FAIL }" ;;
    esac
  done <"$log"
  if [ "$status" -ne 0 ] && ! grep -q '^FAIL ' "$log"; then
    fail "$(basename "$2") exited with status $status"
    tail -n 5 "$log.err" >&2
  fi
}
run_host "$scratch/loader_host.log" ./loader_host.exe \
  "$(winepath "$dll")" "$(winepath "$fixtures")" "$(winepath "$scratch")"
run_host "$scratch/c_host.log" ./c_host_windows.exe \
  "$(winepath "$fixtures/video.mp4")" "$(winepath "$scratch/c-host.mp4")"
expect "C host through the import library" grep -qx ok "$scratch/c_host.log"

echo "== copies against the Linux build's"
linux=$build/linux
cmake -S "$root" -B "$linux" -Wno-dev -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DCHAPTERS_BUILD_TOOLS=OFF -DCHAPTERS_BUILD_BENCH=OFF -DCHAPTERS_BUILD_FUZZER=OFF >/dev/null
cmake --build "$linux" --target chapters -j "$(nproc)" >/dev/null
cc -std=c99 -Wall -Wextra -I"$root/source" "$root/tests/windows/copy_host.c" \
  -L"$linux" -lchapters -Wl,-rpath,"$linux" -o "$linux/copy_host"
probe() {  # the streams and programs, then every packet with its checksum
  ffprobe -v error -show_streams -show_programs -of compact "$1"
  ffprobe -v error -show_packets -show_data_hash md5 -of compact "$1"
}
same_packets() {  # same_packets A B
  local a="" b=""
  a=$(probe "$1") && b=$(probe "$2") && [ -n "$a" ] && [ "$a" = "$b" ] && return 0
  diff <(echo "$a") <(echo "$b") | head -n 6 >&2 || true
  return 1
}
for fixture in video.mp4 book.m4b video.mkv programs.ts book.mp3 book.ogg book.flac; do
  "$linux/copy_host" "$fixtures/$fixture" "$scratch/linux-$fixture" ||
    { fail "$fixture: the Linux build's copy"; continue; }
  expect "$fixture: copy under wine matches the Linux build's" \
    same_packets "$scratch/first-$fixture" "$scratch/linux-$fixture"
  expect "$fixture: the second copy holds the first one's packets" \
    same_packets "$scratch/second-$fixture" "$scratch/first-$fixture"
done

wineserver -k 2>/dev/null || true
echo "windows tests: $(( $(date +%s) - started )) s"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
