#!/usr/bin/env bash
# Configures and builds one build tree: scripts/build.sh [DIR] [extra cmake args...]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="${1:-$here/build}"; shift || true
gen=(); command -v ninja >/dev/null && gen=(-G Ninja)
cmake -S "$here" -B "$dir" "${gen[@]}" "$@" >/dev/null
# MV_BUILD_TARGETS (space-separated) limits the build to those targets.
tgt=(); for t in ${MV_BUILD_TARGETS:-}; do tgt+=(--target "$t"); done
# CMAKE_BUILD_PARALLEL_LEVEL, when set, limits the jobs (a machine shared with other builds).
cmake --build "$dir" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" "${tgt[@]}"
