#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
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

# --- Files as other producers write them: chapter data left beside the
# chapters, covers and attachments, codec tags, a timecode track.
ff -f lavfi -i "testsrc=size=32x32:duration=0.1" -frames:v 1 cover.jpg
# MP4 whose chapters carry pictures: an MJPEG track that the audio track
# lists, beside the chapter-title track, in its 'chap' reference. The index
# comes last, so growing it moves no sample.
ff "${audio[@]}" -f lavfi -i "testsrc=size=64x48:rate=1:duration=3" -i chapters.ffmeta \
   -map 0 -map 1 -map_chapters 2 -c:a aac -b:a 32k -c:v mjpeg chapter-pictures-text.mp4
python3 - chapter-pictures-text.mp4 chapter-pictures.mp4 <<'PY'
import struct, sys
PICTURE_TRACK = 2
def rewrite(buf):
    out, i = b"", 0
    while i < len(buf):
        size, kind = struct.unpack(">I4s", buf[i:i + 8])
        payload = buf[i + 8:i + size]
        if kind in (b"moov", b"trak", b"tref"):
            payload = rewrite(payload)
        elif kind == b"chap":
            payload += struct.pack(">I", PICTURE_TRACK)
        out += struct.pack(">I4s", 8 + len(payload), kind) + payload
        i += size
    return out
data = open(sys.argv[1], "rb").read()
open(sys.argv[2], "wb").write(rewrite(data))
PY
rm chapter-pictures-text.mp4
# Vorbis comments the demuxer does not turn into chapters: a URL, a name
# before its chapter, a time it cannot parse; beside other tags.
chapter_comments=("TITLE=Comment Title" "ARTIST=Someone" "CHAPTERS=kept"
  "CHAPTER000=00:00:00.000" "CHAPTER000NAME=Opening" "CHAPTER001NAME=Middle"
  "CHAPTER001=00:00:01.000" "CHAPTER001URL=http://example.com/1" "CHAPTER002=00:00:02"
  "chapter002name=End")
ff -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=3" -ac 2 -c:a pcm_s16le \
   -map_metadata -1 -fflags +bitexact tone.wav
oggenc -Q -o comments.ogg tone.wav
for comment in "${chapter_comments[@]}"; do vorbiscomment -a -t "$comment" comments.ogg; done
opus_tags=()
for comment in "${chapter_comments[@]}"; do opus_tags+=(-metadata "$comment"); done
ff -i tone.wav -c:a libopus -b:a 32k "${opus_tags[@]}" comments.opus
# FLAC with the same comments, a cue sheet block (which FFmpeg reads as
# chapters) and the same cue sheet as a CUESHEET comment.
cat > tone.cue <<'CUE'
FILE "tone.wav" WAVE
  TRACK 01 AUDIO
    TITLE "Opening"
    INDEX 01 00:00:00
  TRACK 02 AUDIO
    TITLE "Middle"
    INDEX 01 00:01:00
CUE
flac -s -f -o comments.flac tone.wav
metaflac --import-cuesheet-from=tone.cue --set-tag-from-file=CUESHEET=tone.cue comments.flac
for comment in "${chapter_comments[@]}"; do metaflac --set-tag="$comment" comments.flac; done
# Covers as other producers store them: ID3 APIC, FLAC PICTURE, and a
# Matroska image attachment beside a text attachment.
ff "${audio[@]}" -c:a libmp3lame -b:a 32k cover-id3.mp3
eyeD3 -Q --add-image cover.jpg:FRONT_COVER cover-id3.mp3 >/dev/null
flac -s -f -o cover.flac tone.wav
metaflac --import-picture-from=cover.jpg cover.flac
printf 'notes\n' > notes.txt
ff -i tone.wav -c:a libopus -b:a 32k tone.mka
mkvmerge -q -o attachments.mka --attachment-mime-type image/jpeg --attachment-name cover.jpg \
   --attach-file cover.jpg --attachment-mime-type text/plain --attachment-name notes.txt \
   --attach-file notes.txt tone.mka
rm tone.wav tone.cue tone.mka notes.txt
# Codec tags: HEVC as 'hvc1' (which Apple's players require), MPEG-4 as 'XVID'.
ff -f lavfi -i "testsrc=size=64x64:rate=10:duration=1" -c:v libx265 -preset ultrafast \
   -x265-params log-level=none -tag:v hvc1 hvc1.mp4
ff -f lavfi -i "testsrc=size=64x64:rate=10:duration=1" -c:v mpeg4 -tag:v XVID xvid.avi
# A QuickTime timecode track.
ff -f lavfi -i "testsrc=size=64x64:rate=10:duration=1" -c:v mpeg4 -timecode 01:00:00:00 \
   timecode.mov
# An audiobook with a cover, long enough (40 s) that the interleaver's
# holding time (10 s) matters.
ff -i cover.png -f lavfi -i "sine=frequency=440:sample_rate=22050:duration=40" \
   -map 1 -map 0 -c:a aac -b:a 24k -c:v png -disposition:v:0 attached_pic long-book.m4b
# A display aspect ratio (2:1) that only the container holds.
mkvmerge -q -o aspect.mkv --aspect-ratio 0:2 video.mkv

# --- Media as other projects' test folders hold it: timestamps that do not
# increase, text and bitmap subtitles, AIFF tags.
here=$(cd "$OLDPWD" && cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# Ogg Vorbis and Opus, one packet a page, whose next-to-last page repeats the
# granule position before it: the last two packets share a timestamp.
ff -f lavfi -i "sine=frequency=440:sample_rate=22050:duration=1" -c:a libvorbis \
   -page_duration 1 pages.ogg
ff -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=1" -c:a libopus -b:a 24k \
   -page_duration 1 pages.opus
python3 "$here/ogg_repeated_granule.py" pages.ogg repeated-granule.ogg
python3 "$here/ogg_repeated_granule.py" pages.opus repeated-granule.opus
rm pages.ogg pages.opus
# Text subtitles: SubRip with markup and a two-line event, ASS with two
# styles; each track with a language, a title and the default and forced
# dispositions. VP9 video, which WebM holds too.
cat > events.srt <<'SRT'
1
00:00:00,500 --> 00:00:01,250
Hello, <i>world</i>

2
00:00:01,500 --> 00:00:02,000
Two lines
é à ü

3
00:00:02,250 --> 00:00:02,900
Last one
SRT
cat > events.ass <<'ASS'
[Script Info]
ScriptType: v4.00+
PlayResX: 96
PlayResY: 64

[V4+ Styles]
Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding
Style: Default,Sans,12,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,1,0,2,5,5,5,1
Style: Loud,Sans,14,&H0000FFFF,&H000000FF,&H00000000,&H00000000,1,0,0,0,100,100,0,0,1,1,0,2,5,5,5,1

[Events]
Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text
Dialogue: 0,0:00:00.50,0:00:01.25,Default,,0,0,0,,Hello, {\i1}world{\i0}
Dialogue: 0,0:00:01.50,0:00:02.00,Loud,,0,0,0,,Two lines\Né à ü
Dialogue: 0,0:00:02.25,0:00:02.90,Default,,0,0,0,,Last one
ASS
picture=(-f lavfi -i "testsrc=size=96x64:rate=10:duration=3")
track=(-map 0 -map 1 -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -b:v 50k
       -metadata:s:s:0 language=ger -metadata:s:s:0 title=Deutsch -disposition:s:0 default+forced)
ff "${picture[@]}" -i events.srt "${track[@]}" -c:s mov_text subtitles.mp4
ff "${picture[@]}" -i events.srt "${track[@]}" -c:s srt subtitles-srt.mkv
ff "${picture[@]}" -i events.ass "${track[@]}" -c:s copy subtitles-ass.mkv
# Blu-ray (PGS) subtitles, pictures that cannot become text.
python3 "$here/copy_pgs_subtitles.py" pictures.sup
ff -i subtitles-srt.mkv -i pictures.sup -map 0:v -map 1 -c copy subtitles-pgs.mkv
rm events.srt events.ass pictures.sup
# AIFF with tags and a cover in its ID3 chunk, and one with neither.
ff -f lavfi -i "sine=frequency=440:sample_rate=22050:duration=1" -i cover.jpg -map 0 -map 1 \
   -c:a pcm_s16be -c:v copy -disposition:v:0 attached_pic -metadata title="Tagged Tone" \
   -metadata artist=Someone -write_id3v2 1 tagged.aiff
ff -f lavfi -i "sine=frequency=440:sample_rate=22050:duration=1" -c:a pcm_s16be \
   -map_metadata -1 -fflags +bitexact untagged.aiff
# A chained Ogg, Vorbis then Opus: FFmpeg's demuxer stops at the second link with an error.
ff -f lavfi -i "sine=frequency=440:sample_rate=22050:duration=1" -c:a libvorbis chain-1.ogg
ff -f lavfi -i "sine=frequency=660:sample_rate=48000:duration=1" -c:a libopus chain-2.ogg
cat chain-1.ogg chain-2.ogg > chained.ogg
rm chain-1.ogg chain-2.ogg
