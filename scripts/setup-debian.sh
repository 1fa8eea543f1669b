#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what building, testing and benchmarking libchapters needs on
# Debian 12 (bookworm). Safe to run again: it installs only what is missing.
set -euo pipefail
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

packages=(
  build-essential cmake pkg-config
  libavformat-dev libavcodec-dev libavutil-dev
  ffmpeg                   # fixtures, and the peer in the benchmark
  libgtest-dev python3     # the test suites
  libcli11-dev nlohmann-json3-dev   # the tool's arguments and JSON
  libebml-dev libmatroska-dev       # the tool's in-place Matroska editor
  mkvtoolnix mediainfo vorbis-tools flac python3-mutagen eyed3  # other producers and readers
  opus-tools                # opusinfo, an Opus file's comments as another reader sees them
  mp3splt                   # the MP3 peer of chapters split in the benchmark
  mp3wrap                   # the MP3 peer of chapters join in the benchmark
  libimage-exiftool-perl    # exiftool, an MP4's chapter track as another reader sees it
  strace mandoc             # witnesses in the tests; the man page lint
  xfsprogs                  # an XFS file system on a loop device: the reflink copy
  man-db                    # man -l doc/chapters.1, man chapters
  mono-mcs mono-runtime     # the C# host recipe, compiled and run under Mono
  clang libclang-rt-14-dev # the fuzz target and ThreadSanitizer build
  valgrind time binutils util-linux
)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
if [ "${#missing[@]}" -gt 0 ]; then
  if [ -n "$sudo" ] && ! command -v sudo >/dev/null; then
    echo "setup-debian.sh: missing ${missing[*]}; run it as root, or as a user with sudo" >&2
    exit 1
  fi
  echo "Installing ${#missing[@]} Debian packages (about 1-4 minutes on a fresh machine): ${missing[*]}"
  $sudo apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi
