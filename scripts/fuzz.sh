#!/usr/bin/env bash
# Coverage-guided fuzzing with libFuzzer: scripts/fuzz.sh [TARGET] [SECONDS]
#   TARGET   a name from tests/fuzz/fuzz_<name>.cpp, or "all" (the default): every target at once,
#            one process each
#   SECONDS  how long each target runs (default 60)
# Builds the clang tree build-fuzz (-DMV_FUZZ=ON: address and undefined-behaviour sanitizers, fuzzer
# coverage), then runs each target over its seed corpus tests/fuzz/corpus/<name>/ with its dictionary
# tests/fuzz/<name>.dict when there is one. New inputs go to build-fuzz/corpus/<name>/, never into
# the repository, and later runs start from them too; a crashing input is saved as
# build-fuzz/artifacts/<name>/crash-* (copy it into the target's corpus once the fault is mended, so
# the test run replays it from then on). Each target's log is build-fuzz/logs/<name>.log. Exits
# non-zero when any target found a fault.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
which="${1:-all}"
seconds="${2:-60}"
bash "$here/scripts/install-deps.sh"

names=()
for f in "$here"/tests/fuzz/fuzz_*.cpp; do
  [ -e "$f" ] || continue
  name="$(basename "$f" .cpp)"
  names+=("${name#fuzz_}")
done
if [ "$which" != all ]; then
  which="${which#fuzz_}"
  found=0
  for n in "${names[@]}"; do [ "$n" = "$which" ] && found=1; done
  if [ "$found" = 0 ]; then
    echo "no fuzz target '$which'; targets: ${names[*]}" >&2
    exit 2
  fi
  names=("$which")
fi

build="$here/build-fuzz"
targets=()
for n in "${names[@]}"; do targets+=("fuzz_$n"); done
MV_BUILD_TARGETS="${targets[*]}" bash "$here/scripts/build.sh" "$build" -DMV_FUZZ=ON -DMV_TESTS=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++

mkdir -p "$build/logs"
export LSAN_OPTIONS="suppressions=$here/tests/lsan.supp:print_suppressions=0"
if command -v llvm-symbolizer >/dev/null; then
  export ASAN_SYMBOLIZER_PATH="$(command -v llvm-symbolizer)"
fi

pids=()
for n in "${names[@]}"; do
  corpus="$here/tests/fuzz/corpus/$n"
  mkdir -p "$build/corpus/$n" "$build/artifacts/$n"
  args=(-max_total_time="$seconds" -timeout=10 -print_final_stats=1 -close_fd_mask=2
        -artifact_prefix="$build/artifacts/$n/")
  [ -f "$here/tests/fuzz/$n.dict" ] && args+=(-dict="$here/tests/fuzz/$n.dict")
  dirs=("$build/corpus/$n")
  [ -d "$corpus" ] && dirs+=("$corpus")
  echo "fuzzing $n for ${seconds}s (log: $build/logs/$n.log)"
  "$build/tests/fuzz_$n" "${args[@]}" "${dirs[@]}" > "$build/logs/$n.log" 2>&1 &
  pids+=("$!")
done

failed=0
for i in "${!names[@]}"; do
  n="${names[$i]}"
  rc=0
  wait "${pids[$i]}" || rc=$?
  # The last status line carries the coverage figures (cov: edges, ft: features).
  status="$(grep -E '^#[0-9]+' "$build/logs/$n.log" | tail -n1 || true)"
  runs="$(grep -E '^stat::number_of_executed_units' "$build/logs/$n.log" | awk '{print $2}' || true)"
  if [ "$rc" = 0 ]; then
    echo "$n: ok, ${runs:-?} runs; $status"
  else
    failed=1
    echo "$n: FAULT (exit $rc); $status"
    grep -E '^(==[0-9]+==ERROR|SUMMARY|artifact_prefix|Test unit written)' "$build/logs/$n.log" || true
  fi
done
exit "$failed"
