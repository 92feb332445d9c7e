#!/usr/bin/env bash
# Installs what is missing, builds, and runs the server in the foreground with its defaults.
# config.xml, when present, is read from the current directory.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$here/scripts/install-deps.sh" run
bash "$here/scripts/build.sh" "$here/build" -DMV_TESTS=OFF
exec "$here/build/morvalentix" "$@"
