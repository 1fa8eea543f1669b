#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages (libchapters1, libchapters-dev, chapters) from a
# clean copy of the tree, runs lintian on them, checks what each one holds,
# installs them and runs the package's own test on the installed library
# (debian/tests/installed-host: the C host through pkg-config and through
# find_package(chapters), the tool, its man page, the exports against the
# symbols file). The packages are purged again at the end.
# usage: scripts/build-deb.sh [OUTPUT_DIR]   (default: build-pkg, which git ignores)
# Needs root (or sudo) and Debian's package archive.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build-pkg}
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
apt_get() { $sudo env DEBIAN_FRONTEND=noninteractive apt-get -y -qq --no-install-recommends "$@"; }
packages=(libchapters1 libchapters-dev chapters)

echo "== tools for building and checking packages"
# The fixture maker needs the ffmpeg program; man -w needs man-db.
tools=(build-essential dpkg-dev debhelper lintian man-db binutils pkg-config cmake ffmpeg)
for package in "${tools[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || {
    $sudo apt-get update -qq
    break
  }
done
apt_get install "${tools[@]}" >/dev/null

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
mkdir -p "$src"
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  # What a commit of the work tree would hold: tracked and new files, never
  # ignored ones (build folders, bench inputs), never a deleted one.
  (cd "$root" && git ls-files -z --cached --others --exclude-standard |
     while IFS= read -r -d '' file; do [ -e "$file" ] && printf '%s\0' "$file"; done |
     tar --null -T - -cf -) | tar -xf - -C "$src"
else
  tar -C "$root" --exclude=./.git --exclude='./build*' --exclude=./bench/work \
      --exclude=./bench/results -cf - . | tar -xf - -C "$src"
fi

echo "== build dependencies named by debian/control"
apt_get build-dep "$src" >/dev/null

echo "== dpkg-source, for lintian's view of debian/"
(cd "$out" && dpkg-source -b "libchapters-$version" >/dev/null)

echo "== dpkg-buildpackage"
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
  # Leave the machine as it was: the packages go, the build tools stay.
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${packages[@]}" >/dev/null 2>&1 || true
}
trap cleanup EXIT
cleanup  # an older build of these packages would hide this one
apt_get install "${debs[@]}" >/dev/null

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
