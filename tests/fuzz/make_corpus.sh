#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes the fuzz target's seed corpus: the small MP4, M4B, MKV, TS and
# ffmetadata fixtures, and a few shortened copies of them.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:?usage: make_corpus.sh OUTPUT_DIR}
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bash "$here/../make_fixtures.sh" "$work" >/dev/null
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
# Tiny versions: a second of small video and audio, a few chapters.
ff -f lavfi -i "testsrc=size=32x32:rate=5:duration=1" -f lavfi -i "sine=sample_rate=8000:duration=1" \
   -i "$work/chapters.ffmeta" -map 0 -map 1 -map_chapters 2 -c:v libx264 -preset ultrafast \
   -c:a aac -b:a 8k "$work/tiny.mp4"
ff -i "$work/tiny.mp4" -map 0:v -map 0:a -c copy "$work/tiny.mkv"
ff -i "$work/tiny.mp4" -map 0:v -map 0:a -c copy -movflags +faststart "$work/tiny-faststart.mp4"
ff -f lavfi -i "sine=sample_rate=8000:duration=1" -i "$work/chapters.ffmeta" -map_chapters 1 \
   -c:a aac -b:a 8k "$work/tiny.m4b"
ff -i "$work/tiny.mp4" -map 0:v -map 0:a -c copy "$work/tiny.ts"
for f in "$work"/*; do
  case "$f" in *.png) continue ;; esac
  size=$(stat -c %s "$f")
  [ "$size" -le 262144 ] && cp "$f" "$out/$(basename "$f")"
done
# Shortened copies: the header alone, and half of the file.
for f in "$work"/tiny*; do
  size=$(stat -c %s "$f")
  head -c $((size / 2)) "$f" > "$out/half-$(basename "$f")"
  head -c 1024 "$f" > "$out/head-$(basename "$f")"
done
ls "$out" | wc -l
