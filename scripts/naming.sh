#!/usr/bin/env bash
# Member naming of the server's code, the rule in the repository's .clang-tidy:
#   scripts/naming.sh --check   lists every data member of the server's code (not the tests' own
#                               helpers) whose name breaks the rule; exits 1 if there is one
#   scripts/naming.sh --fix     renames them, in the server's code and in the tests and benchmark
#                               tools that use them, then formats the files it changed
# clang-tidy finds the members and every place each is used; scripts/naming_rule.py judges their
# names by the rule, which clang-tidy alone cannot state in full (see .clang-tidy).
# Only C++ identifiers change: the texts of logs, files and the wire are string literals, which
# neither mode touches. --fix leaves alone, and lists, a member it cannot rename safely: one named
# inside a macro, or one whose new name the files that use it already know (a parameter, a local, a
# method), which could quietly change what a line means; rename those by hand, then run it again.
#   MV_NAMING_JOBS   clang-tidy processes at once (default 3)
#   MV_NAMING_BUILD  where the compile databases live (default build-naming/ in the repository)
# Needs clang-tidy 14 or later and python3; --fix also clang-apply-replacements, clang-format and
# python3-yaml.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
mode="${1:-}"
jobs="${MV_NAMING_JOBS:-3}"
dir="${MV_NAMING_BUILD:-$here/build-naming}"
config="$here/.clang-tidy"
# The folders of the server's code; tests/ and bench/ are only rewritten where they use its members.
folders='runtime|protocol_text|config|stream_model|pacing|media|net|hub_ports|rtmp|hub|containers|mpd|storage|packaging|http|hls|dash|rtsp|output_kinds|unused'

case "$mode" in
  --check | --fix) ;;
  *)
    echo "usage: $0 --check | --fix" >&2
    exit 2
    ;;
esac
for tool in clang-tidy; do
  command -v "$tool" >/dev/null || { echo "naming: $tool not found" >&2; exit 2; }
done

# The four kinds of member share one list of names that keep their form; a list edited in one
# place only would let a kept name be renamed through another kind.
if [ "$(grep -c 'IgnoredRegexp' "$config")" -ne 4 ] ||
  [ "$(grep 'IgnoredRegexp' "$config" | sed 's/.*value://' | sort -u | wc -l)" -ne 1 ]; then
  echo "naming: the four IgnoredRegexp lists of .clang-tidy differ" >&2
  exit 1
fi

# clang-tidy reports every data member, with its kind and the places it is used, when each kind
# must carry a prefix no name has; the rule itself is applied afterwards.
every_member="{Checks: '-*,readability-identifier-naming', CheckOptions: ["
every_member+="{key: readability-identifier-naming.AggressiveDependentMemberLookup, value: true}"
for kind in PrivateMember ProtectedMember PublicMember ClassMember ClassConstant; do
  every_member+=", {key: readability-identifier-naming.${kind}Prefix, value: zzqnaming}"
done
every_member+="]}"

regex_path="$(printf '%s' "$here" | sed 's/[.[\*^$()+?{|]/\\&/g')"
tmp="$(mktemp -d -t morvalentix-naming.XXXXXX)"
trap 'rm -rf "$tmp"' EXIT

# configure DIR CMAKE-ARGS...: a compile database without building anything.
configure() {
  local d="$1"
  shift
  local gen=()
  command -v ninja >/dev/null && gen=(-G Ninja)
  cmake -S "$here" -B "$d" "${gen[@]}" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON "$@" >"$tmp/cmake.log" ||
    { cat "$tmp/cmake.log" >&2; exit 2; }
}

if [ "$mode" = --check ]; then
  # One translation unit per library (the unity build with a single batch, which the build itself
  # compiles cleanly): the shared headers are parsed once per library rather than once per file,
  # about a quarter of the CPU time. Declarations are all a check needs to see.
  configure "$dir/check" -DMV_TESTS=OFF -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=0
  python3 - "$dir/check/compile_commands.json" "$dir/check" >"$tmp/units" <<'EOF'
import json, sys
db, root = sys.argv[1], sys.argv[2] + "/CMakeFiles/"
for entry in json.load(open(db)):
    # The libraries and the server; not the benchmark tools.
    if entry["file"].startswith(root):
        print(entry["file"])
EOF
  xargs -P "$jobs" -n 1 clang-tidy -p "$dir/check" --quiet --config="$every_member" \
    --header-filter="^$regex_path/($folders)/[^/]*\.(h|cpp)\$" <"$tmp/units" \
    >"$tmp/out" 2>"$tmp/err" || true
  if grep -q 'error:' "$tmp/out" "$tmp/err"; then
    grep -h 'error:' "$tmp/out" "$tmp/err" | sort -u >&2
    echo "naming: clang-tidy could not read the code" >&2
    exit 2
  fi
  if python3 "$here/scripts/naming_rule.py" check "$here" "$config" "$tmp/out" >"$tmp/found"; then
    echo "naming: every member name follows the rule"
    exit 0
  fi
  cat "$tmp/found"
  echo "naming: $(wc -l <"$tmp/found") member names break the rule in .clang-tidy" \
    "(scripts/naming.sh --fix renames them)" >&2
  exit 1
fi

for tool in clang-apply-replacements clang-format; do
  command -v "$tool" >/dev/null || { echo "naming: $tool not found" >&2; exit 2; }
done
# File by file, the tests included: a member is renamed wherever a translation unit uses it, and
# each file must be seen as the compiler sees it on its own.
configure "$dir/fix" -DMV_TESTS=ON -DCMAKE_UNITY_BUILD=OFF
python3 -c 'import json, sys
for e in json.load(open(sys.argv[1])): print(e["file"])' "$dir/fix/compile_commands.json" |
  sort -u >"$tmp/units"
mkdir "$tmp/fixes"
n=0
while read -r unit; do
  n=$((n + 1))
  printf '%s\0%s\0' "$unit" "$tmp/fixes/$n.yaml"
done <"$tmp/units" >"$tmp/jobs"
xargs -0 -P "$jobs" -n 2 sh -c 'clang-tidy -p "$0" --quiet --config="$1" \
    --header-filter="$2" --export-fixes="$4" "$3" >"$4.out" 2>&1 || true' \
  "$dir/fix" "$every_member" "^$regex_path/($folders|tests|bench)/.*\.h\$" <"$tmp/jobs"
cat "$tmp/fixes"/*.out >"$tmp/out"
if grep -q 'error:' "$tmp/out"; then
  grep 'error:' "$tmp/out" | sort -u >&2
  echo "naming: clang-tidy could not read the code" >&2
  exit 2
fi
python3 "$here/scripts/naming_rule.py" merge "$here" "$config" "$folders" "$tmp/fixes" "$tmp/apply" \
  "$tmp/renames.json" "$tmp/touched"
if [ -s "$tmp/touched" ]; then
  # One set of replacements, each once however many translation units saw the header it is in.
  clang-apply-replacements "$tmp/apply"
  python3 "$here/scripts/naming_rule.py" comments "$here" "$tmp/renames.json" "$tmp/touched"
  (cd "$here" && xargs clang-format -i <"$tmp/touched")
fi
