#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The audio fixtures the Windows tests add to tests/make_fixtures.sh's set,
# each with the same three chapters (Opening, Middle, End at 0, 1 and 2 s):
# MP3 (ID3v2 chapter frames), Ogg Opus and FLAC (CHAPTERnnn comments).
set -euo pipefail
out=${1:?usage: make_audio_fixtures.sh OUTPUT_DIR (holding chapters.ffmeta)}
cd "$out"
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
tone=(-f lavfi -i "sine=frequency=440:sample_rate=48000:duration=3")
meta=(-i chapters.ffmeta -map_metadata 1 -map_chapters 1 -map 0)
ff "${tone[@]}" "${meta[@]}" -c:a libmp3lame -b:a 32k book.mp3
ff "${tone[@]}" "${meta[@]}" -c:a libopus -b:a 24k book.ogg
# FFmpeg's FLAC muxer writes no chapters; the comments it writes are read as chapters.
comments=()
for chapter in 1:00:00:00.000:Opening 2:00:00:01.000:Middle 3:00:00:02.000:End; do
  IFS=: read -r n h m s title <<<"$chapter"
  comments+=(-metadata "CHAPTER00$n=$h:$m:$s" -metadata "CHAPTER00${n}NAME=$title")
done
ff "${tone[@]}" -map_chapters -1 -c:a flac -metadata title="Fixture Title" "${comments[@]}" book.flac
