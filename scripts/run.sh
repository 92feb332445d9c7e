#!/usr/bin/env bash
# Installs what is missing, builds, and runs the server in the foreground with its defaults.
# config.xml, when present, is read from the current directory.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/install-deps.sh" run
# Only the server: the benchmarks' tools and the library of code the server does not run wait for
# the test command.
MV_BUILD_TARGETS=morvalentix bash "$here/scripts/build.sh" "$here/build" -DMV_TESTS=OFF
exec "$here/build/morvalentix" "$@"
