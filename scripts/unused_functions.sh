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
#   with its table of virtual functions whether or not anything is ever deleted through it.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="${1:-$here/build-unused}"
gen=(); command -v ninja >/dev/null && gen=(-G Ninja)
cmake -S "$here" -B "$dir" "${gen[@]}" -DMV_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_UNITY_BUILD=OFF \
  "-DCMAKE_CXX_FLAGS=-ffunction-sections -fdata-sections -fno-inline-small-functions -fno-inline-functions -fno-inline-functions-called-once" \
  "-DCMAKE_EXE_LINKER_FLAGS=-Wl,--gc-sections -Wl,--print-gc-sections" >/dev/null
rm -f "$dir/morvalentix"  # the link has to run again for the linker to name what it drops
cmake --build "$dir" -j"$(nproc)" --target morvalentix 2>&1 |
  sed -n "s/.*removing unused section '\.text\.\([^']*\)' in file '[^']*\(libmv_[a-z_]*\.a([a-z_0-9]*\)\.cpp\.o)'.*/\2 \1/p" |
  grep -v '^[^ ]* unlikely\.' | while read -r where sym; do
    name="$(c++filt "${sym%%\[*}")"
    case "${name%%(*}" in  # the name ahead of its parameters, its return type included
      std::* | __gnu_cxx::* | *" std::"* | *" __gnu_cxx::"* | decltype* | *"::~"* | "non-virtual thunk"*) continue ;;
    esac
    case "$name" in *"operator()"*) continue ;; esac
    printf '%s)  %s\n' "$where" "$name"
  done | sort -u
