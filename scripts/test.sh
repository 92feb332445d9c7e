#!/usr/bin/env bash
# Installs what is missing, builds, runs every test (unit, end-to-end, fuzz corpus replays), then
# again under AddressSanitizer + UndefinedBehaviorSanitizer: the unit tests, the corpus replays, and
# the end-to-end tests that attack the server plus one live publish/play against the sanitizer
# build of the server (any sanitizer report, leaks included, fails them). Exits non-zero when any
# test fails.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="$(nproc)"
bash "$here/scripts/install-deps.sh"

bash "$here/scripts/build.sh" "$here/build" -DMV_TESTS=ON
# Files the end-to-end tests share within this run (the test clip); removed when the run ends.
MV_E2E_DIR="$(mktemp -d -t morvalentix-e2e.XXXXXX)"
export MV_E2E_DIR
trap 'rm -rf "$MV_E2E_DIR"' EXIT
(cd "$here/build" && ctest --output-on-failure -j"$jobs")

# From the sanitizer build: the unit-test binaries, the corpus replays and the server.
targets=(morvalentix)
for d in "$here"/tests/unit/*/; do targets+=("unit_$(basename "$d")"); done
for f in "$here"/tests/fuzz/fuzz_*.cpp; do
  [ -e "$f" ] || continue
  name="$(basename "$f" .cpp)"
  targets+=("replay_${name#fuzz_}")
done
# -O1 with line tables only: the sanitizers still report file and line, and the second build of the
# whole tree takes much less time on a small CI machine.
MV_BUILD_TARGETS="${targets[*]}" bash "$here/scripts/build.sh" "$here/build-asan" -DMV_SANITIZE=ON -DMV_TESTS=ON \
  -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" "-DCMAKE_C_FLAGS_DEBUG=-O1 -g1"
(cd "$here/build-asan" &&
  ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j"$jobs" -L 'unit|fuzz|e2e_sanitized')
