#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages (libchapters1, libchapters-dev, chapters) from a
# clean copy of the tree, runs lintian on them, checks what each one holds,
# installs them and runs the package's own test on the installed library
# (debian/tests/installed-host: the C host through pkg-config and through
# find_package(chapters), the tool, its man page, the exports against the
# symbols file). It installs what it and its checks need, and leaves the
# three packages as it found them: purged again at the end unless they were
# installed before it ran (then they stay, as this build).
# usage: scripts/build-deb.sh [OUTPUT_DIR]   (default: build-pkg, which git ignores)
# Needs root (or sudo) and Debian's package archive.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build-pkg}
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
  command -v sudo >/dev/null || { echo "build-deb.sh: run it as root, or as a user with sudo" >&2; exit 1; }
fi
apt_get() { $sudo env DEBIAN_FRONTEND=noninteractive apt-get -y -qq --no-install-recommends "$@"; }
packages=(libchapters1 libchapters-dev chapters)

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

echo "== tools for building and checking packages"
# The fixture maker needs the ffmpeg program and the other producers' tools
# (python3, oggenc and vorbiscomment, flac and metaflac, eyeD3, mkvmerge);
# man -w needs man-db. debian/tests/control declares the same.
tools=(build-essential dpkg-dev debhelper lintian man-db binutils pkg-config cmake ffmpeg
       python3 vorbis-tools flac eyed3 mkvtoolnix)
missing=()
for package in "${tools[@]}"; do installed "$package" || missing+=("$package"); done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing ${#missing[@]} packages (about 1-3 minutes on a fresh machine): ${missing[*]}"
  $sudo apt-get update -qq
  apt_get install "${missing[@]}" >/dev/null
fi
# Which of the packages this script builds were installed before it: those stay.
kept=()
for package in "${packages[@]}"; do installed "$package" && kept+=("$package"); done

echo "== clean copy of the tree"
version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
project_version=$(sed -n 's/^project(chapters VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
if [ "$version" != "$project_version" ]; then
  echo "debian/changelog is at $version, CMakeLists.txt at $project_version" >&2
  exit 1
fi
mkdir -p "$out"
out=$(cd "$out" && pwd)
# Only what an earlier run left: OUTPUT_DIR may hold other things.
src="$out/libchapters-$version"
rm -rf "$src" "$out/check"
rm -f "$out/libchapters_${version}"[._]* "$out/dpkg-buildpackage.log"
for package in "${packages[@]}"; do rm -f "$out/${package}_${version}_"*.deb; done
"$root/scripts/copy-tree.sh" "$src"

echo "== build dependencies named by debian/control"
apt_get build-dep "$src" >/dev/null

echo "== dpkg-source, for lintian's view of debian/"
(cd "$out" && dpkg-source -b "libchapters-$version" >/dev/null)

echo "== dpkg-buildpackage (about 2 minutes on 2 cores)"

# The suites run in the project's CI on the same sources (debian/rules does
# not build them); no debug-symbol packages, only the three above.
(cd "$src" && DEB_BUILD_OPTIONS="nocheck noddebs parallel=$(nproc)" \
   dpkg-buildpackage -us -uc -b >"$out/dpkg-buildpackage.log" 2>&1) || {
  tail -n 60 "$out/dpkg-buildpackage.log" >&2
  exit 1
}
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
debs=()
for package in "${packages[@]}"; do debs+=("$out/${package}_${version}_${arch}.deb"); done
ls "${debs[@]}" >/dev/null

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

echo "== lintian"
# Errors fail; warnings and information are printed for the record.
lintian --fail-on error --display-info --pedantic "$out/libchapters_${version}.dsc" \
  "$out/libchapters_${version}_${arch}.changes" ||
  fail "lintian reports errors"

echo "== package contents"
contents() { dpkg-deb -c "$1" | awk '{print $6}' | sed 's|^\./|/|'; }
expect() {  # PACKAGE PATH...: each PATH is in the package
  local deb=$1 listing
  shift
  listing=$(contents "$deb")
  for path in "$@"; do
    grep -qxF "$path" <<<"$listing" || fail "$(basename "$deb") lacks $path"
  done
}
for deb in "${debs[@]}"; do
  echo "-- $(basename "$deb")"
  dpkg-deb -c "$deb"
done
lib=/usr/lib/$multiarch
expect "${debs[0]}" "$lib/libchapters.so.1" "$lib/libchapters.so.${version}"
expect "${debs[1]}" /usr/include/chapters.h "$lib/libchapters.so" "$lib/pkgconfig/chapters.pc" \
  "$lib/cmake/chapters/chaptersConfig.cmake" "$lib/cmake/chapters/chaptersConfigVersion.cmake" \
  "$lib/cmake/chapters/chaptersTargets.cmake"
expect "${debs[2]}" /usr/bin/chapters /usr/share/man/man1/chapters.1.gz

echo "== install"
cleanup() {
  # Leave the machine as it was: the packages that were not installed before
  # go; those that were stay, as this build; the build tools stay.
  local purge=() package
  for package in "${packages[@]}"; do
    [[ " ${kept[*]} " == *" $package "* ]] || purge+=("$package")
  done
  if [ "${#purge[@]}" -gt 0 ]; then
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${purge[@]}" >/dev/null 2>&1 || true
  fi
  if [ "${#kept[@]}" -gt 0 ]; then echo "== kept installed, as before this run: ${kept[*]}"; fi
}
trap cleanup EXIT
# --reinstall: an installed build of the same version would otherwise hide this one.
apt_get install --reinstall --allow-downgrades "${debs[@]}" >/dev/null

echo "== the installed library, as a host sees it (debian/tests/installed-host)"
mkdir -p "$out/check"
(cd "$src" && AUTOPKGTEST_TMP="$out/check" bash debian/tests/installed-host) ||
  fail "debian/tests/installed-host"
readelf -V "$lib/libchapters.so.1" | sed -n '/Version definition/,/^$/p'

if [ "$failures" -gt 0 ]; then
  echo "== $failures check(s) failed" >&2
  exit 1
fi
echo "== packages built, lint-clean of errors, installed and checked"
