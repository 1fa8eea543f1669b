#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Copies the source tree into DEST as a commit of the work tree would hold it:
# tracked and new files, never ignored ones (build folders, bench inputs),
# never a deleted one. Outside a git checkout: everything but those folders.
#   usage: scripts/copy-tree.sh DEST
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dest=${1:?usage: copy-tree.sh DEST}
mkdir -p "$dest"
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$root" && git ls-files -z --cached --others --exclude-standard |
     while IFS= read -r -d '' file; do [ -e "$file" ] && printf '%s\0' "$file"; done |
     tar --null -T - -cf -) | tar -xf - -C "$dest"
else
  tar -C "$root" --exclude=./.git --exclude='./build*' --exclude=./bench/work \
      --exclude=./bench/results -cf - . | tar -xf - -C "$dest"
fi
