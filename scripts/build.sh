#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Configures and builds one flavour of the project into build-NAME.
# usage: scripts/build.sh NAME [CMAKE_OPTION...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
name=${1:?usage: build.sh NAME [CMAKE_OPTION...]}
shift
cmake -S "$root" -B "$root/build-$name" "$@" >/dev/null
cmake --build "$root/build-$name" -j "$(nproc)" >/dev/null
echo "$root/build-$name"
