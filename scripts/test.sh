#!/usr/bin/env bash
# Installs what is missing, builds, runs every test (unit, end-to-end, fuzz corpus replays), then
# again under AddressSanitizer + UndefinedBehaviorSanitizer: the unit tests, the corpus replays, and
# the end-to-end tests that attack the server plus one live publish/play against the sanitizer
# build of the server (any sanitizer report, leaks included, fails them).
#
# Every stage runs even when an earlier one failed (the tests of a build that failed cannot), and
# each prints its wall time. One summary closes the run: each stage with its passed and failed
# counts and the names of what failed. Exits non-zero when anything failed.
#   MV_TEST_JOBS  tests run at once (default: twice the cores; the end-to-end tests mostly wait on
#                 real-time streams)
#   MV_TEST_LOGS  a directory where the end-to-end tests keep every server's log (to read a failure
#                 seen only under load afterwards)
#   MV_TEST_CPU_LOG  a file where each end-to-end test appends the processor and wall time it took,
#                 its clients' included (what the shares declared in tests/CMakeLists.txt follow)
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="${MV_TEST_JOBS:-$(($(nproc) * 2))}"
logs="$(mktemp -d -t morvalentix-test.XXXXXX)"
# Files the end-to-end tests share within this run (the test clips); removed when the run ends.
MV_E2E_DIR="$(mktemp -d -t morvalentix-e2e.XXXXXX)"
export MV_E2E_DIR
# The unit tests' encoded clips, kept for both builds' tests: the sanitizer stage does not encode
# them again.
export MV_CLIP_CACHE="$MV_E2E_DIR/clip-cache"
trap 'rm -rf "$MV_E2E_DIR" "$logs"' EXIT

stages=()   # "name|result|passed|failed|seconds|failed names"
any_failed=0

# stage NAME COMMAND...: runs one stage that passes or fails as a whole.
stage() {
  local name="$1" start=$SECONDS rc=0
  shift
  echo "==== $name"
  "$@" || rc=$?
  local took=$((SECONDS - start))
  echo "==== $name: $([ $rc = 0 ] && echo ok || echo "FAILED (exit $rc)") in ${took} s"
  if [ $rc = 0 ]; then
    stages+=("$name|ok|1|0|$took|")
  else
    stages+=("$name|failed|0|1|$took|$name")
    any_failed=1
  fi
  return $rc
}

# test_stage NAME DIR CTEST-ARGS...: runs ctest in DIR and records its counts and failures.
test_stage() {
  local name="$1" dir="$2" start=$SECONDS rc=0
  shift 2
  local log="$logs/$(echo "$name" | tr ' ' '-').log"
  echo "==== $name"
  (cd "$dir" && ctest --output-on-failure -j"$jobs" "$@") 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  local took=$((SECONDS - start))
  local total failed passed names=""
  total="$(sed -n 's/.*tests passed, [0-9]* tests\{0,1\} failed out of \([0-9]*\).*/\1/p' "$log" | tail -n1)"
  failed="$(sed -n 's/.*tests passed, \([0-9]*\) tests\{0,1\} failed out of.*/\1/p' "$log" | tail -n1)"
  if [ -z "$total" ]; then
    # ctest did not get as far as its summary.
    total=0
    failed=1
    names="$name (no test summary, exit $rc)"
  else
    if [ "$failed" != 0 ] && [ -f "$dir/Testing/Temporary/LastTestsFailed.log" ]; then
      names="$(cut -d: -f2- "$dir/Testing/Temporary/LastTestsFailed.log" | tr '\n' ' ')"
      why_failed "$log" "$dir/Testing/Temporary/LastTestsFailed.log" >>"$logs/why"
    fi
    if [ "$rc" != 0 ] && [ "$failed" = 0 ]; then
      failed=1
      names="$name (exit $rc)"
    fi
  fi
  passed=$((total - failed < 0 ? 0 : total - failed))
  echo "==== $name: $passed passed, $failed failed in ${took} s"
  stages+=("$name|$([ "$failed" = 0 ] && echo ok || echo failed)|$passed|$failed|$took|$names")
  [ "$failed" = 0 ] || any_failed=1
}

# why_failed LOG FAILED-LIST: the end of what each failed test printed (its assertion, its traceback),
# for the close of the run: a run's log is often read from its end alone, far from where ctest
# printed the failure.
why_failed() {
  local log="$1" id name
  # The part of a log that is kept is often its last forty lines or so: every failed test gets its
  # share of them, cut to what says why (assertions and messages, not passing lines, separators or
  # traceback frames), each line shortened.
  local count lines
  count="$(grep -c . "$2")"
  lines=$((30 / (count > 0 ? count : 1)))
  [ "$lines" -ge 6 ] || lines=6
  while IFS=: read -r id name; do
    echo "---- $name"
    # The test's output follows its ***Failed line, up to the next line ctest prints itself.
    awk -v id="$id" '
      $0 ~ "Test +#" id ": " { inside = 1; next }
      inside && /^ *(Start +[0-9]+:|[0-9]+\/[0-9]+ Test +#|[0-9]+% tests passed)/ { inside = 0 }
      inside { print }' "$log" |
      grep -Ev '(\.\.\. ok$|^ *(-{10,}|={10,})$|^ *Traceback |^ *File "|^Ran [0-9]+ tests? in|^ *$|^\[ +(RUN|OK) +\])' |
      tail -n "$lines" | cut -c1-600
  done <"$2"
}

skip() {
  echo "==== $1: skipped ($2)"
  stages+=("$1|skipped|0|1|0|$1 ($2)")
  any_failed=1
}

stage "install" bash "$here/scripts/install-deps.sh" test

# What the tests run: the server, the unit-test binaries and the corpus replays (not the benchmark
# tools, which bench/ builds by hand).
targets=(morvalentix)
for d in "$here"/tests/unit/*/; do targets+=("unit_$(basename "$d")"); done
for f in "$here"/tests/fuzz/fuzz_*.cpp; do
  [ -e "$f" ] || continue
  name="$(basename "$f" .cpp)"
  targets+=("replay_${name#fuzz_}")
done

# On a small machine each library compiles as one file: the common headers are then parsed once
# per library, not once per batch of eight (a fifth less CPU time for the libraries), and a few
# cores have enough targets to keep busy. A bigger machine keeps the batches, whose parallelism
# shortens the build more than the headers cost. (The test binaries keep their batches.)
unity=()
if [ "$(nproc)" -le 4 ]; then unity=(-DCMAKE_UNITY_BUILD_BATCH_SIZE=0); fi

# The code the tests run is optimised as a release is; line tables instead of full debug
# information name the file and line of a crash at about two thirds of the compile time.
if MV_BUILD_TARGETS="${targets[*]}" stage "build" bash "$here/scripts/build.sh" "$here/build" \
     -DMV_TESTS=ON "${unity[@]}" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
     "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"; then
  test_stage "tests" "$here/build"
else
  skip "tests" "the build failed"
fi

# Member names follow the rule in .clang-tidy (declarations only: seconds, not a build).
MV_NAMING_JOBS="$(nproc)" stage "naming" bash "$here/scripts/naming.sh" --check

# From the sanitizer build: the same targets.
# -O1 with line tables only: the sanitizers still report file and line, and the second build of the
# whole tree takes much less time on a small CI machine. The tests' own code takes -O0, which
# halves the instrumented build of the test binaries (most of this build's time).
if MV_BUILD_TARGETS="${targets[*]}" stage "sanitizer build" bash "$here/scripts/build.sh" \
     "$here/build-asan" -DMV_SANITIZE=ON -DMV_TESTS=ON -DCMAKE_BUILD_TYPE=Debug "${unity[@]}" \
     "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" "-DCMAKE_C_FLAGS_DEBUG=-O1 -g1" "-DMV_TEST_CODE_FLAGS=-O0"; then
  ASAN_OPTIONS=detect_leaks=1 test_stage "sanitizer tests" "$here/build-asan" \
    -L 'unit|fuzz|e2e_sanitized|clips'
else
  skip "sanitizer tests" "the sanitizer build failed"
fi

echo
echo "==== summary"
printf '%-16s %-8s %7s %7s %8s  %s\n' stage result passed failed seconds "failures"
all_passed=0
all_failed=0
for row in "${stages[@]}"; do
  IFS='|' read -r name result passed failed took names <<< "$row"
  printf '%-16s %-8s %7s %7s %8s  %s\n' "$name" "$result" "$passed" "$failed" "$took" "$names"
  case "$name" in
    tests|"sanitizer tests") all_passed=$((all_passed + passed)); all_failed=$((all_failed + failed)) ;;
    *) [ "$result" = ok ] || all_failed=$((all_failed + 1)) ;;
  esac
done
if [ -s "$logs/why" ]; then
  echo
  echo "==== why they failed (the end of each failed test's output)"
  cat "$logs/why"
  echo
fi
echo "tests: $all_passed passed, $all_failed failed"
# What the times above were taken on: a run's length means little without the machine's size.
echo "machine: $(nproc) cores, $jobs tests at once; whole run $SECONDS s"
exit "$any_failed"
