#!/usr/bin/env bash
# Builds the library and the tool optimised, then runs the benchmark.
# usage: bench/run.sh [--runs N] [--sizes 1,4,16] [--work DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$("$root/scripts/build.sh" bench -DCMAKE_BUILD_TYPE=Release -DCHAPTERS_BUILD_TESTS=OFF)
exec python3 "$root/bench/bench.py" --tool "$dir/tools/chapters" --host "$dir/bench/strip_host" "$@"
