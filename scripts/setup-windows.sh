#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Windows cross-build tools on Debian 12 (bookworm): the i386
# architecture, the mingw-w64 i686 compilers, zlib for them, wine, and a
# deb-src entry so that FFmpeg's source comes from Debian's own package.
# Safe to run again: it changes only what is missing.
set -euo pipefail
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

updated=0
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo dpkg --add-architecture i386
  updated=1
fi

# Source entries beside the binary ones already configured: the same mirrors
# and suites, so the source matches the FFmpeg that Debian ships.
src_list=/etc/apt/sources.list.d/chapters-deb-src.sources
has_bookworm_source() {
  grep -qsE '^deb-src .* bookworm( |$)' /etc/apt/sources.list /etc/apt/sources.list.d/*.list &&
    return 0
  local file
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -e "$file" ] && grep -qE '^Types:.*deb-src' "$file" &&
      grep -qE '^Suites:.*bookworm' "$file" && return 0
  done
  return 1
}
if ! has_bookworm_source; then
  entries=""
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -e "$file" ] || continue
    grep -q 'debian' "$file" || continue
    entries+=$(sed -E 's/^Types:.*/Types: deb-src/' "$file")$'\n\n'
  done
  if [ -f /etc/apt/sources.list ] && grep -qE '^deb .*debian' /etc/apt/sources.list; then
    $sudo sh -c "grep -E '^deb .*debian' /etc/apt/sources.list |
                 sed 's/^deb /deb-src /' > /etc/apt/sources.list.d/chapters-deb-src.list"
  fi
  if [ -n "$entries" ]; then
    printf '%s' "$entries" | $sudo tee "$src_list" >/dev/null
  fi
  updated=1
fi

packages=(g++-mingw-w64-i686 libz-mingw-w64-dev wine wine32 dpkg-dev xz-utils binutils-mingw-w64-i686)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
if [ "$updated" = 1 ] || [ "${#missing[@]}" -gt 0 ]; then
  $sudo apt-get update -qq
fi
if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing the Windows cross tools and wine (about 1-3 minutes on a fresh machine): ${missing[*]}"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi
