#!/usr/bin/env bash
# Lists the functions of the server's own libraries that the running server never calls: builds
# the server with one section per function and lets the linker drop, and name, every section
# nothing reaches (file by file: a unity build would name its batches, not the files).
# scripts/unused_functions.sh [DIR] (default build-unused). What remains are candidates for
# unused/. Left out:
# - a function the optimiser copied into every caller: its own copy is dropped though the server
#   runs its code. This build keeps a function that is not declared inline out of its callers, so
#   that being called keeps its section;
# - template and standard-library instances;
# - destructors and their thunks: a class with a virtual destructor brings a deleting destructor
#   with its table of virtual functions whether or not anything is ever deleted through it;
# - a function the server keeps all the same: an inline function (one defined in its class) is
#   compiled into every file that uses it and the link keeps one copy, dropping the others; a
#   specialised clone of a function is dropped while the function itself stays. Whatever is
#   defined in the linked server is reached, whichever copy the linker dropped.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="${1:-$here/build-unused}"
gen=(); command -v ninja >/dev/null && gen=(-G Ninja)
cmake -S "$here" -B "$dir" "${gen[@]}" -DMV_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_UNITY_BUILD=OFF \
  "-DCMAKE_CXX_FLAGS=-ffunction-sections -fdata-sections -fno-inline-small-functions -fno-inline-functions -fno-inline-functions-called-once" \
  "-DCMAKE_EXE_LINKER_FLAGS=-Wl,--gc-sections -Wl,--print-gc-sections" >/dev/null
rm -f "$dir/morvalentix"  # the link has to run again for the linker to name what it drops
dropped="$(mktemp)"
kept="$(mktemp)"
trap 'rm -f "$dropped" "$kept"' EXIT
cmake --build "$dir" -j"$(nproc)" --target morvalentix >"$dropped" 2>&1 || { cat "$dropped"; exit 1; }
# The server's own symbols, each without a clone's ".suffix".
nm --defined-only "$dir/morvalentix" | awk '{ sub(/\..*/, "", $3); print $3 }' | sort -u >"$kept"
sed -n "s/.*removing unused section '\.text\.\([^']*\)' in file '[^']*\(libmv_[a-z_]*\.a([a-z_0-9]*\)\.cpp\.o)'.*/\2 \1/p" "$dropped" |
  grep -v '^[^ ]* unlikely\.' | while read -r where sym; do
    sym="${sym%%\[*}"
    if grep -qxF -- "${sym%%.*}" "$kept"; then continue; fi
    name="$(c++filt "$sym")"
    case "${name%%(*}" in  # the name ahead of its parameters, its return type included
      std::* | __gnu_cxx::* | *" std::"* | *" __gnu_cxx::"* | decltype* | *"::~"* | "non-virtual thunk"*) continue ;;
    esac
    case "$name" in *"operator()"*) continue ;; esac
    printf '%s)  %s\n' "$where" "$name"
  done | sort -u
