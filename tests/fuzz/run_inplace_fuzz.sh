#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the in-place editors' fuzz target with clang (AddressSanitizer and
# UBSan) and runs it for a number of seconds on seeds made here: small MP4,
# M4B and MOV files by ffmpeg, Matroska files by mkvmerge and ffmpeg, MP3
# (ID3v2.3 and 2.4), FLAC (comments and a cue sheet), Ogg Vorbis and Opus.
# usage: tests/fuzz/run_inplace_fuzz.sh SECONDS [JOBS]
# INPLACE_FUZZ_BUILD names the build folder (default build-editor-fuzz).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
seconds=${1:?usage: run_inplace_fuzz.sh SECONDS [JOBS]}
jobs=${2:-1}
build=${INPLACE_FUZZ_BUILD:-$root/build-editor-fuzz}
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCHAPTERS_BUILD_FUZZER=ON \
  -DCHAPTERS_SANITIZE=address,undefined -DBUILD_TESTING=OFF -DCHAPTERS_BUILD_TOOLS=ON \
  -DCHAPTERS_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target inplace_fuzz -j "${BUILD_JOBS:-$(nproc)}" >/dev/null

seeds="$build/inplace-seeds"
if [ ! -d "$seeds" ]; then
  mkdir -p "$seeds.tmp"
  cd "$seeds.tmp"
  ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
  printf ';FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=500\ntitle=One\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=500\nEND=1000\ntitle=Two\n' > chapters.ffmeta
  audio=(-f lavfi -i "sine=sample_rate=8000:duration=1")
  ff "${audio[@]}" -i chapters.ffmeta -map_chapters 1 -c:a aac -b:a 8k both.mp4
  ff "${audio[@]}" -i chapters.ffmeta -map_chapters 1 -c:a aac -b:a 8k -movflags disable_chpl text.m4b
  ff "${audio[@]}" -i chapters.ffmeta -map_chapters 1 -c:a aac -b:a 8k -movflags faststart first.mov
  ff "${audio[@]}" -i chapters.ffmeta -map_chapters 1 -c:a libvorbis crc.mka
  cat > chapters.xml <<'XML'
<?xml version="1.0"?>
<Chapters><EditionEntry><EditionUID>7</EditionUID><ChapterAtom><ChapterUID>70</ChapterUID><ChapterTimeStart>00:00:00.000</ChapterTimeStart><ChapterDisplay><ChapterString>One</ChapterString></ChapterDisplay></ChapterAtom></EditionEntry>
<EditionEntry><EditionUID>8</EditionUID><ChapterAtom><ChapterUID>80</ChapterUID><ChapterTimeStart>00:00:00.500</ChapterTimeStart><ChapterDisplay><ChapterString>Two</ChapterString></ChapterDisplay></ChapterAtom></EditionEntry></Chapters>
XML
  cat > tags.xml <<'XML'
<?xml version="1.0"?>
<Tags><Tag><Targets><ChapterUID>70</ChapterUID></Targets><Simple><Name>TITLE</Name><String>Tagged</String></Simple></Tag>
<Tag><Targets><TargetTypeValue>50</TargetTypeValue></Targets><Simple><Name>ARTIST</Name><String>Kept</String></Simple></Tag></Tags>
XML
  mkvmerge -q -o editions.mkv --chapters chapters.xml --global-tags tags.xml both.mp4
  ff "${audio[@]}" -i chapters.ffmeta -map_chapters 1 -c:a libmp3lame -b:a 8k v24.mp3
  ff "${audio[@]}" -i chapters.ffmeta -map_chapters 1 -c:a libmp3lame -b:a 8k -id3v2_version 3 v23.mp3
  ff "${audio[@]}" -i chapters.ffmeta -map_chapters 1 -c:a libopus -b:a 6k chapters.opus
  ff "${audio[@]}" -c:a libvorbis -q:a 0 comments.ogg
  vorbiscomment -a -t CHAPTER001=00:00:00.000 -t CHAPTER001NAME=One -t TITLE=Kept comments.ogg
  ff -f lavfi -i "sine=sample_rate=8000:duration=0.2" -c:a flac comments.flac
  metaflac --set-tag=CHAPTER001=00:00:00.000 --set-tag=CHAPTER001NAME=One --set-tag=TITLE=Kept comments.flac
  printf 'FILE "x.wav" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n' > sheet.cue
  ff -f lavfi -i "sine=sample_rate=44100:duration=0.2" -c:a flac cue.flac
  metaflac --import-cuesheet-from=sheet.cue cue.flac
  metaflac --remove --block-type=PADDING --dont-use-padding cue.flac
  rm sheet.cue
  rm chapters.ffmeta chapters.xml tags.xml
  cd "$root"
  mv "$seeds.tmp" "$seeds"
fi
corpus="$build/inplace-corpus"
mkdir -p "$corpus" "$build/inplace-artifacts"
cd "$build"
ASAN_OPTIONS=detect_leaks=0 "$build/tests/fuzz/inplace_fuzz" -max_total_time="$seconds" \
  -max_len=65536 -rss_limit_mb=2560 -timeout=30 -print_final_stats=1 \
  -jobs="$jobs" -workers="$jobs" -artifact_prefix="$build/inplace-artifacts/" \
  "$corpus" "$seeds"
