#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the library and the tool optimised, then runs the benchmark.
# usage: bench/run.sh [--runs N] [--sizes 1,4,16] [--many N] [--many-runs N] [--work DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$("$root/scripts/build.sh" bench -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DCHAPTERS_BUILD_BENCH=ON)
exec python3 "$root/bench/bench.py" --tool "$dir/tools/chapters" --host "$dir/bench/strip_host" "$@"
