#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Cross-builds a static FFmpeg for 32-bit Windows (i686-w64-mingw32) from
# Debian's own source package, with only what the library and its tests need:
# the file protocol, the containers the tests use, and the decoders stream
# probing needs. Reuses a finished build.
#   build-windows-ffmpeg.sh BUILD_DIR     (installs into BUILD_DIR/ffmpeg)
set -euo pipefail
build=$(mkdir -p "${1:?usage: build-windows-ffmpeg.sh BUILD_DIR}" && cd "$1" && pwd)
prefix=$build/ffmpeg
jobs=$(nproc)

# The very version the Linux build uses, so that both builds copy alike.
source_dir=$build/ffmpeg-source
version=$(dpkg-query -W -f='${Version}' libavformat-dev 2>/dev/null || true)
if ! ls "$source_dir"/ffmpeg_"${version#*:}"*.dsc >/dev/null 2>&1; then
  echo "FFmpeg for Windows: fetching Debian's source package (about 10 MB)"
  rm -rf "$source_dir" && mkdir -p "$source_dir"
  (cd "$source_dir" && apt-get source "ffmpeg${version:+=$version}") >"$build/apt-source.log" 2>&1 ||
    { tail -n 20 "$build/apt-source.log" >&2; exit 1; }
fi
src=$(ls -d "$source_dir"/ffmpeg-*/ 2>/dev/null | head -n 1 || true)
[ -n "$src" ] && [ -x "$src/configure" ] ||
  { echo "no FFmpeg source under $source_dir (apt-get source ffmpeg failed)" >&2; exit 1; }
src=${src%/}

list() { local IFS=,; echo "$*"; }
# Component names as FFmpeg's configure spells them (tgp and tg2: .3gp, .3g2).
demuxers=(mov matroska mpegts ogg mp3 flac aac ac3 eac3 ffmetadata)
muxers=(mov mp4 ipod tgp tg2 matroska matroska_audio webm mpegts ogg oga opus mp3 flac ffmetadata)
parsers=(aac h264 hevc vp9 vp8 av1 opus vorbis flac mpegaudio ac3 mpegvideo mpeg4video png mjpeg)
decoders=(aac h264 hevc vp9 vp8 av1 opus vorbis flac mp2 mp2float mp3 mp3float ac3 eac3
          mpeg2video mpeg1video mpeg4 mjpeg png pcm_s16le
          movtext subrip ass ssa webvtt text)
# Text subtitles are converted where the output's container cannot hold them.
encoders=(movtext subrip ass webvtt)
bsfs=(aac_adtstoasc h264_mp4toannexb hevc_mp4toannexb vp9_superframe extract_extradata)

options=(--prefix="$prefix"
  --enable-cross-compile --arch=x86 --target-os=mingw32
  --cross-prefix=i686-w64-mingw32- --cc=i686-w64-mingw32-gcc-win32
  --cxx=i686-w64-mingw32-g++-win32 --pkg-config=pkg-config
  --enable-static --disable-shared --disable-programs --disable-doc --disable-debug
  --disable-x86asm
  --disable-autodetect --enable-w32threads --enable-zlib
  --disable-network --disable-avdevice --disable-swscale --disable-postproc
  --disable-avfilter --enable-swresample --disable-everything
  --enable-protocol=file
  --enable-demuxer="$(list "${demuxers[@]}")" --enable-muxer="$(list "${muxers[@]}")"
  --enable-parser="$(list "${parsers[@]}")" --enable-decoder="$(list "${decoders[@]}")"
  --enable-encoder="$(list "${encoders[@]}")"
  --enable-bsf="$(list "${bsfs[@]}")")
# A finished build of the same source with the same options is reused.
stamp="$(basename "$src") ${options[*]}"
if [ -f "$prefix/.complete" ] && [ "$(cat "$prefix/.complete")" = "$stamp" ]; then
  echo "FFmpeg for Windows: reusing $(basename "$build")/ffmpeg"
  exit 0
fi

echo "FFmpeg for Windows: building it once from Debian's source package" \
     "(about 2.5 minutes on 2 cores; later runs reuse it)"
objects=$build/ffmpeg-objects
rm -rf "$objects" "$prefix" && mkdir -p "$objects"
cd "$objects"
start=$(date +%s)
# No host library may be found for the target: FFmpeg's own .pc files only.
PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig PKG_CONFIG_PATH="" \
  "$src/configure" "${options[@]}" >configure.log 2>&1 ||
  { tail -n 20 configure.log >&2; exit 1; }
configured=$(date +%s)
make -j "$jobs" >make.log 2>&1 || { tail -n 40 make.log >&2; exit 1; }
make install >>make.log 2>&1
built=$(date +%s)
echo "FFmpeg for Windows: configure $((configured - start)) s, build $((built - configured)) s on $jobs cores"
echo "$stamp" >"$prefix/.complete"
