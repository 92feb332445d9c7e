#!/usr/bin/env bash
# Installs what is missing, builds, runs every test, then the unit tests again under
# AddressSanitizer + UndefinedBehaviorSanitizer. Exits non-zero when any test fails.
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

# Only the unit-test binaries are needed from the sanitizer build.
targets=()
for d in "$here"/tests/unit/*/; do targets+=("unit_$(basename "$d")"); done
MV_BUILD_TARGETS="${targets[*]}" bash "$here/scripts/build.sh" "$here/build-asan" -DMV_SANITIZE=ON -DMV_TESTS=ON
(cd "$here/build-asan" && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j"$jobs" -L unit)
