#!/usr/bin/env bash
# Makes the small media fixtures the tests read, with the ffmpeg program:
# a few seconds each, a few kilobytes to a few hundred.
set -euo pipefail
out=${1:?usage: make_fixtures.sh OUTPUT_DIR}
mkdir -p "$out"
cd "$out"
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }

cat > chapters.ffmeta <<'META'
;FFMETADATA1
title=Fixture Title

[CHAPTER]
TIMEBASE=1/1000
START=0
END=1000
title=Opening

[CHAPTER]
TIMEBASE=1/1000
START=1000
END=2000
title=Middle

[CHAPTER]
TIMEBASE=1/1000
START=2000
END=3000
title=End
META

video=(-f lavfi -i "testsrc=size=96x64:rate=10:duration=3")
audio=(-f lavfi -i "sine=frequency=440:sample_rate=22050:duration=3")
meta=(-i chapters.ffmeta -map_metadata 2 -map_chapters 2)
h264=(-c:v libx264 -preset ultrafast -g 10 -pix_fmt yuv420p)

# MP4 with chapters (ffmpeg writes them as a text track too), a language on
# the audio and a rotation on the video.
ff "${video[@]}" "${audio[@]}" "${meta[@]}" -map 0 -map 1 "${h264[@]}" -c:a aac -b:a 32k \
   -metadata:s:a:0 language=fra unrotated.mp4
ff -i unrotated.mp4 -map 0:v -map 0:a -c copy -metadata:s:v:0 rotate=90 video.mp4
rm unrotated.mp4
# Its index first, so that a truncated copy still opens.
ff -i video.mp4 -map 0:v -map 0:a -c copy -movflags +faststart faststart.mp4
# The same as Matroska.
ff "${video[@]}" "${audio[@]}" "${meta[@]}" -map 0 -map 1 "${h264[@]}" -c:a aac -b:a 32k \
   -metadata:s:a:0 language=fra video.mkv
# An audiobook: AAC, a cover picture, chapters.
ff -f lavfi -i "testsrc=size=32x32:duration=0.1" -frames:v 1 cover.png
ff -i cover.png "${audio[@]}" "${meta[@]}" -map 1 -map 0 -c:a aac -b:a 32k -c:v png \
   -disposition:v:0 attached_pic book.m4b
# MPEG-TS with two programs of two streams each.
ff "${video[@]}" "${audio[@]}" -map 0:v -map 1:a -map 0:v -map 1:a \
   -c:v mpeg2video -c:a mp2 \
   -program title=First:program_num=1:st=0:st=1 -program title=Second:program_num=2:st=2:st=3 \
   programs.ts
# MPEG-TS whose video stream starts after the part the demuxer probes (10 s
# of audio first) and before the part it scans for the duration (50 s of
# audio last): the demuxer adds that stream while packets are being read.
ts_audio=(-c:a mp2 -b:a 32k -mpegts_service_id 1)
ff -f lavfi -i "sine=duration=10:sample_rate=16000" "${ts_audio[@]}" late-1.ts
ff -itsoffset 10 -f lavfi -i "testsrc=size=64x64:rate=10:duration=2" \
   -itsoffset 10 -f lavfi -i "sine=duration=2:sample_rate=16000" -map 0 -map 1 \
   -c:v mpeg2video "${ts_audio[@]}" -streamid 0:0x300 -streamid 1:0x100 late-2.ts
ff -itsoffset 12 -f lavfi -i "sine=duration=50:sample_rate=16000" "${ts_audio[@]}" late-3.ts
cat late-1.ts late-2.ts late-3.ts > late-stream.ts
rm late-1.ts late-2.ts late-3.ts
# PCM audio, which MP4 cannot carry.
ff "${audio[@]}" -c:a pcm_s16le pcm.mkv
# A file without chapters.
ff "${audio[@]}" -c:a aac -b:a 32k -map_chapters -1 plain.m4a
