#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The main job, start to end: builds the tool, makes a short video with three
# chapters, lists them, strips them, and lists the copy. The tool stays in
# build-tool/ and the files in demo/, for the commands it prints at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
echo "Building the tool into build-tool/ (about 1-2 minutes on 2 cores the first time)"
dir=$("$root/scripts/build.sh" tool -DBUILD_TESTING=OFF -DCHAPTERS_BUILD_BENCH=OFF)
tool="$dir/tools/chapters"
work=$root/demo
mkdir -p "$work"
rm -f "$work/sample.mp4" "$work/stripped.mp4"
# As the user would type them here: below the current folder, relative.
shown() { case $1 in "$PWD"/*) echo "${1#"$PWD"/}" ;; *) echo "$1" ;; esac; }

cat > "$work/chapters.ffmeta" <<'META'
;FFMETADATA1
[CHAPTER]
TIMEBASE=1/1000
START=0
END=2000
title=Opening titles
[CHAPTER]
TIMEBASE=1/1000
START=2000
END=4500
title=The long middle
[CHAPTER]
TIMEBASE=1/1000
START=4500
END=6000
title=Credits
META
ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=320x180:rate=25:duration=6 \
  -f lavfi -i sine=duration=6 -i "$work/chapters.ffmeta" -map 0 -map 1 -map_chapters 2 \
  -c:v libx264 -preset veryfast -g 25 -c:a aac "$work/sample.mp4"

echo "\$ chapters list sample.mp4"
(cd "$work" && "$tool" list sample.mp4)
echo
echo "\$ chapters strip sample.mp4 stripped.mp4"
(cd "$work" && "$tool" strip sample.mp4 stripped.mp4 && echo "wrote stripped.mp4: same streams, no chapters")
echo
echo "\$ chapters split -f sample.mp4"
(cd "$work" && "$tool" split -f sample.mp4)
echo
echo "\$ chapters list stripped.mp4"
(cd "$work" && "$tool" list stripped.mp4)
echo
echo "The tool is $(shown "$tool") (built, not installed). Try:"
echo "  $(shown "$tool") list --json $(shown "$work/sample.mp4")"
echo "  $(shown "$tool") set $(shown "$work/stripped.mp4") $(shown "$work/chapters.ffmeta")  # puts them back"
echo "  $(shown "$tool") --help"
echo "To put chapters on PATH: cmake --install $(shown "$dir") --prefix ~/.local"
echo "  then ~/.local/bin must be on PATH: Debian's ~/.profile adds it from your next login"
echo "  (root's does not; for root, or for now: export PATH=~/.local/bin:\$PATH)"
