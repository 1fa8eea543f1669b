#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Proves the library on another FFmpeg than Debian 12's: builds that FFmpeg
# from Debian's own source package, builds the project against it and runs
# the whole test suite there.
#   usage: scripts/test-ffmpeg.sh 7.1
# Everything lands in build-ffmpeg-VERSION/: the source, FFmpeg's objects, its
# install (prefix/, reused while the configuration is unchanged) and the
# project's build (project/). The fixtures and the tests' ffprobe stay
# Debian 12's programs; only the library, the tool and the tests load the
# other FFmpeg.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
version=${1:?usage: test-ffmpeg.sh VERSION (7.1)}
case "$version" in
  7.1) suite=trixie; avformat_major=61 ;;
  *) echo "test-ffmpeg.sh: FFmpeg $version is not one this script builds (7.1)" >&2; exit 2 ;;
esac
build="$root/build-ffmpeg-$version"
prefix="$build/prefix"
jobs=${JOBS:-$(nproc)}
say() { echo "== FFmpeg $version: $*"; }
fail() { echo "test-ffmpeg.sh: $*" >&2; exit 1; }

# What the tests need, and no program: the tests must run Debian 12's ffmpeg
# and ffprobe. Every demuxer, muxer, parser and bitstream filter (they build
# in under a minute, and the tests reach for ever more containers; the
# hostile-input tests need the playlist and script demuxers there to refuse);
# decoders, the bulk of FFmpeg, only for the codecs of the fixtures, which
# probing decodes; the file, pipe and http protocols.
decoders=h264,hevc,vp9,aac,aac_latm,mp2,mp3,flac,vorbis,opus,png,mjpeg,mpeg1video,mpeg2video,mpeg4
decoders+=,ac3,pcm_s16le,pcm_s16be,pcm_s24le,pcm_f32le,movtext,subrip,ass,webvtt,text
# The text subtitle codecs a copy converts to where a container cannot hold the source's.
encoders=movtext,subrip,ass,webvtt
# shellcheck disable=SC2054 # the commas belong to configure's lists
configure_flags=(
  --prefix="$prefix" --libdir="$prefix/lib" --shlibdir="$prefix/lib"
  --enable-shared --disable-static --enable-rpath
  --disable-programs --disable-doc --disable-debug --disable-x86asm --disable-autodetect
  --disable-avdevice --disable-avfilter --disable-swscale --disable-swresample --disable-postproc
  --disable-everything --enable-zlib --enable-protocol=file,pipe,http
  --enable-demuxers --enable-muxers --enable-parsers --enable-bsfs --enable-decoder="$decoders"
  --enable-encoder="$encoders"
)
stamp="$prefix/.configuration"

# The Debian archive this machine already uses, so that a mirror keeps working.
debian_archive() {
  local uri
  uri=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources \
          2>/dev/null |
        awk '/^[[:space:]]*#/ { next }
             /^deb[[:space:]]/ { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; exit } }
             /^URIs:/ && $2 !~ /security/ { print $2; exit }' |
        grep -E '/debian/?$' | head -n 1 || true)
  echo "${uri:-http://deb.debian.org/debian}"
}

# Fetches and unpacks Debian's source package of FFmpeg from $suite, through
# an apt configuration of its own: a deb-src entry only, so the other release
# never becomes a source of binary packages, and the machine's apt lists stay
# as they are. Prints the unpacked source folder.
fetch_source() {
  local download="$build/source" apt tree
  mkdir -p "$download"
  tree=$(find "$download" -mindepth 1 -maxdepth 1 -type d -name "ffmpeg-$version*" | head -n 1)
  if [ -n "$tree" ]; then
    echo "$tree"
    return
  fi
  # As root, apt downloads as its own user _apt, who may not reach the clone
  # (/root is closed to it): its lists and the download go to a temporary
  # folder _apt can reach, and the files move here once checked.
  apt=$(mktemp -d)
  # shellcheck disable=SC2064 # $apt is local: the trap runs after it is gone
  trap "rm -rf '$apt'" EXIT  # the caller's $(...) is a shell of its own
  chmod 755 "$apt"
  mkdir -p "$apt/lists/partial" "$apt/cache" "$apt/download"
  cat > "$apt/$suite-src.sources" <<EOF
Types: deb-src
URIs: $(debian_archive)
Suites: $suite
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  local options=(-q -o "Dir::Etc::SourceList=$apt/$suite-src.sources"
                 -o "Dir::Etc::SourceParts=$apt/none" -o "Dir::State::Lists=$apt/lists"
                 -o "Dir::Cache=$apt/cache")
  if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then chown _apt "$apt/download"; fi
  apt-get "${options[@]}" update >&2
  (cd "$apt/download" && apt-get "${options[@]}" source --download-only "ffmpeg/$suite" >&2)
  find "$apt/download" -maxdepth 1 -type f -exec mv -t "$download" {} +
  local dsc
  dsc=$(find "$download" -maxdepth 1 -name "ffmpeg_$version*.dsc" | head -n 1)
  [ -n "$dsc" ] || fail "$suite's source package of ffmpeg is not version $version"
  tree="$download/ffmpeg-$(basename "$dsc" .dsc | sed 's/^ffmpeg_//; s/-[^-]*$//')"
  # Checksums were verified against the signed index; the .dsc's own
  # signature needs a keyring of Debian's developers, which is not asked for.
  rm -rf "$download/unpacking"
  dpkg-source --no-check -x "$dsc" "$download/unpacking" >&2
  mv "$download/unpacking" "$tree"
  echo "$tree"
}

build_ffmpeg() {
  local wanted
  wanted=$(printf '%s\n' "$version" "${configure_flags[@]}")
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ] &&
     [ -f "$prefix/lib/pkgconfig/libavformat.pc" ]; then
    say "reusing $(basename "$build")/prefix"
    return
  fi
  local need=()
  for package in dpkg-dev xz-utils zlib1g-dev; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
      need+=("$package")
  done
  if [ "${#need[@]}" -gt 0 ]; then
    local sudo=""
    if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      "${need[@]}" >/dev/null
  fi
  say "building it once from Debian's source package (about 3 minutes on 2 cores; later runs reuse it)"
  local source
  source=$(fetch_source)
  say "source $(basename "$source") from Debian's $suite source package"
  rm -rf "$build/ffmpeg-objects" "$prefix"
  mkdir -p "$build/ffmpeg-objects"
  local started=$SECONDS
  (cd "$build/ffmpeg-objects" && "$source/configure" "${configure_flags[@]}" >configure.log 2>&1) ||
    { tail -n 30 "$build/ffmpeg-objects/ffbuild/config.log" >&2; fail "FFmpeg's configure failed"; }
  local configured=$SECONDS
  make -C "$build/ffmpeg-objects" -j "$jobs" install >"$build/ffmpeg-objects/build.log" 2>&1 ||
    { tail -n 30 "$build/ffmpeg-objects/build.log" >&2; fail "FFmpeg's build failed"; }
  say "configure $((configured - started)) s, build and install $((SECONDS - configured)) s on $jobs cores"
  printf '%s\n' "$wanted" > "$stamp"
}

# Every program and library of the build that uses FFmpeg must load the one
# just built, not Debian 12's; the library itself first of all.
check_loaded() {
  local file line checked=0
  while IFS= read -r file; do
    line=$(ldd "$file" 2>/dev/null | grep 'libavformat\.so' || true)
    [ -n "$line" ] || continue
    case "$line" in
      *"libavformat.so.$avformat_major => $prefix/lib/"*) checked=$((checked + 1)) ;;
      *) fail "${file#"$project"/} loads $line, not libavformat.so.$avformat_major from $prefix/lib" ;;
    esac
  done < <(find "$project" -path '*/CMakeFiles' -prune -o -type f \( -name '*.so*' -o -perm -u+x \) -print)
  ldd "$project/libchapters.so" | grep -q "libavformat.so.$avformat_major => $prefix/lib/" ||
    fail "libchapters.so does not load libavformat.so.$avformat_major"
  say "libchapters.so and $((checked - 1)) other programs load $prefix/lib/libavformat.so.$avformat_major"
}

build_ffmpeg

project="$build/project"
say "building the project against it"
# The rpath makes the build, and the install the tests make of it, find the
# FFmpeg of the prefix without LD_LIBRARY_PATH, which Debian's programs would see.
PKG_CONFIG_PATH="$prefix/lib/pkgconfig" \
  cmake -S "$root" -B "$project" -DBUILD_TESTING=ON -DCHAPTERS_BUILD_BENCH=OFF \
        -DCMAKE_BUILD_RPATH="$prefix/lib" -DCMAKE_INSTALL_RPATH="$prefix/lib" >/dev/null
cmake --build "$project" -j "$jobs" >/dev/null
check_loaded

# The fixtures and the tests' own look at the files come from Debian 12's programs.
probe=$(command -v ffprobe) || fail "ffprobe is not on PATH"
case "$(readlink -f "$probe")" in "$build"/*) fail "ffprobe on PATH is from $build" ;; esac
fixtures_by=$(ffmpeg -hide_banner -version | awk 'NR == 1 { print $3 }')
say "fixtures made by ffmpeg $fixtures_by, read back by $probe, as on Debian 12"

say "running the test suite"
ctest --test-dir "$project" -j "$jobs" --output-on-failure --no-tests=error
say "all tests passed"
