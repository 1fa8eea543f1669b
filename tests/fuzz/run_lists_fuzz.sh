#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the chapter-list readers' fuzz target with clang (AddressSanitizer
# and UBSan) and runs it for a number of seconds on seeds made here: one
# list in every format `chapters set` reads.
# usage: tests/fuzz/run_lists_fuzz.sh SECONDS [JOBS]
# LISTS_FUZZ_BUILD names the build folder (default build-lists-fuzz).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
seconds=${1:?usage: run_lists_fuzz.sh SECONDS [JOBS]}
jobs=${2:-1}
build=${LISTS_FUZZ_BUILD:-$root/build-lists-fuzz}
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCHAPTERS_BUILD_FUZZER=ON \
  -DCHAPTERS_SANITIZE=address,undefined -DBUILD_TESTING=OFF -DCHAPTERS_BUILD_TOOLS=ON \
  -DCHAPTERS_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target lists_fuzz -j "${BUILD_JOBS:-$(nproc)}" >/dev/null

seeds="$build/lists-seeds"
if [ ! -d "$seeds" ]; then
  mkdir -p "$seeds.tmp"
  cd "$seeds.tmp"
  printf ';FFMETADATA1\ntitle=Book\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=500\ntitle=One \\= 1\n[STREAM]\ntitle=x\n[CHAPTER]\nTIMEBASE=1/25\nSTART=50\ntitle=Two\\\nlines\n' > list.ffmeta
  printf 'CHAPTER01=00:00:00.000\nCHAPTER01NAME=One\nCHAPTER02=00:00:02.000\nCHAPTER02NAME=Two\n' > list.ogm
  printf 'TITLE "Sheet"\nFILE "a.mp3" MP3\n  TRACK 01 AUDIO\n    TITLE "One"\n    INDEX 01 00:00:00\n  TRACK 02 AUDIO\n    INDEX 00 00:01:00\n    INDEX 01 00:02:10\n' > list.cue
  printf '{"version": "1.2.0", "chapters": [{"startTime": 0, "title": "One"}, {"startTime": 2.5, "title": "Two", "img": "a.png"}]}\n' > list.podcast
  printf '<?xml version="1.0" encoding="UTF-8"?>\n<!-- x -->\n<psc:chapters version="1.2" xmlns:psc="http://podlove.org/simple-chapters">\n  <psc:chapter start="00:00:00.000" title="One &amp; &#x263A;"/>\n  <psc:chapter start="01:02" title="Two"></psc:chapter>\n</psc:chapters>\n' > list.psc
  printf 'index,start,title\r\n0,0.000,"One, ""1"""\r\n1,2.500,"Two\r\nlines"\r\n' > list.csv
  printf '[{"file": "a.m4b", "chapters": [{"index": 0, "start": 0.0, "title": "One"}, {"index": 1, "start": 2.5, "title": null}]}]\n' > list.json
  printf '\xEF\xBB\xBF00:00:00.000 One\n0:00:02.5\tTwo \xC3\xA9\n' > list.txt
  printf '\xEF\xBB\xBF<?xml version="1.0"?>\n<!-- <!DOCTYPE Chapters SYSTEM "matroskachapters.dtd"> -->\n<Chapters>\n  <EditionEntry>\n    <EditionFlagDefault>1</EditionFlagDefault>\n    <ChapterAtom>\n      <ChapterUID>1</ChapterUID>\n      <ChapterTimeStart>00:00:00.000000000</ChapterTimeStart>\n      <ChapterTimeEnd>00:00:02.000000000</ChapterTimeEnd>\n      <ChapterDisplay>\n        <ChapterString>One &amp; &#x263A;</ChapterString>\n        <ChapterLanguage>eng</ChapterLanguage>\n      </ChapterDisplay>\n      <ChapterAtom>\n        <ChapterTimeStart>00:00:01.5</ChapterTimeStart>\n        <ChapterDisplay><ChapterString><![CDATA[Nested]]></ChapterString><ChapterLanguage>und</ChapterLanguage></ChapterDisplay>\n      </ChapterAtom>\n    </ChapterAtom>\n  </EditionEntry>\n</Chapters>\n' > list.xml
  printf '0.000000\t0.000000\tOne\n1.500000\t2.250000\tTwo, a region\n\\\t100.000000\t2000.000000\n3,5\tThree\n' > list.labels
  printf 'Chapters:\n0:00 Intro\n0:05 - Two\n1:02 \xE2\x80\x93 Three\n1:00:00 | Four\n' > list.youtube
  cd "$root"
  mv "$seeds.tmp" "$seeds"
fi
corpus="$build/lists-corpus"
mkdir -p "$corpus" "$build/lists-artifacts"
cd "$build"
ASAN_OPTIONS=detect_leaks=0 "$build/tests/fuzz/lists_fuzz" -max_total_time="$seconds" \
  -max_len=16384 -rss_limit_mb=2560 -timeout=30 -print_final_stats=1 \
  -jobs="$jobs" -workers="$jobs" -artifact_prefix="$build/lists-artifacts/" \
  "$corpus" "$seeds"
