#!/usr/bin/env bash
# Installs what is missing, for one purpose: scripts/install-deps.sh [run|test]
#   run   what building and running the server needs: the compiler, cmake, ninja, the libraries,
#         and State Threads built with epoll into .deps/st (Debian's binary libst-dev is built
#         without epoll)
#   test  (the default) all of that, plus the tools the tests drive (ffmpeg, GStreamer, VLC headless, rtmpdump,
#         Chromium and the browser players from npm), clang and llvm for the sanitizer and fuzzing
#         builds, and State Threads again into .deps/st-asan, with
#         scripts/st-sanitizer-fibers.patch applied so that AddressSanitizer is told about every
#         coroutine stack switch
# Idempotent: skips what is present. When another program holds the package manager (a fresh
# machine runs its first automatic upgrade), it says so and waits instead of failing.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
purpose="${1:-test}"
case "$purpose" in
  run|test) ;;
  *) echo "usage: $0 [run|test]" >&2; exit 2 ;;
esac
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

# How long to wait for the package manager's lock before giving up, in seconds.
lock_wait="${MV_APT_LOCK_WAIT:-1800}"

# apt-get, waiting for the package manager while another program holds it (at most $lock_wait
# seconds, with a line now and then): the first try does not wait, so that a held lock is seen
# and told; later tries let apt wait up to a minute each. A try that failed on a lock changed
# nothing, so trying again is safe.
apt_get() {
  local start=$SECONDS wait=0 rc log
  log="$(mktemp -t mv-apt.XXXXXX)"
  while :; do
    rc=0
    # Errors are shown once it is clear they are not about a lock.
    $SUDO apt-get -o DPkg::Lock::Timeout="$wait" "$@" 2>"$log" || rc=$?
    if [ "$rc" != 0 ] && grep -q 'Could not get lock\|Unable to lock\|Unable to acquire' "$log" &&
       [ $((SECONDS - start)) -lt "$lock_wait" ]; then
      echo "waiting for the package manager: another program holds its lock (an automatic" \
           "upgrade?); $((SECONDS - start)) s so far, at most ${lock_wait} s"
      [ "$wait" = 0 ] || sleep 5
      wait=60
      continue
    fi
    cat "$log" >&2
    rm -f "$log"
    return "$rc"
  done
}

run_pkgs=(g++ cmake ninja-build pkg-config make patch dpkg-dev libssl-dev libavutil-dev libpugixml-dev)
# clang with the libFuzzer runtime builds the fuzz targets (scripts/fuzz.sh); llvm brings the
# symbolizer that turns sanitizer reports into file and line; clang-tidy checks member names
# (scripts/naming.sh).
test_pkgs=(libgtest-dev openssl ffmpeg python3 libxml2-utils curl clang libclang-rt-14-dev llvm
           clang-tidy
           chromium nodejs rtmpdump gstreamer1.0-tools gstreamer1.0-plugins-base
           gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav
           vlc-bin vlc-plugin-base)
pkgs=("${run_pkgs[@]}")
if [ "$purpose" = test ]; then pkgs+=("${test_pkgs[@]}"); fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt_get update -qq
  apt_get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Our own patches to State Threads, scripts/st-patches/*.patch, applied in name order after
# Debian's. Their checksum goes into a build's stamp, so a changed patch rebuilds every tree.
st_patch_dir="$here/scripts/st-patches"
st_patch_sum() {
  cat "$st_patch_dir"/*.patch 2>/dev/null | sha256sum | cut -c1-16
}
st_apply_patches() {  # $1: the unpacked source tree
  local p
  for p in "$st_patch_dir"/*.patch; do
    [ -f "$p" ] || continue
    patch -d "$1" -p1 --forward --quiet < "$p"
  done
}

# build_st DEST FLAGS [PATCH]: State Threads 1.9 from Debian's source package, Debian's patches and
# then PATCH applied, built with FLAGS into DEST/lib/libst.a and DEST/include/st.h. DEST/BUILD_FLAGS
# records what it was built from, so a change of flags or patch builds it again.
build_st() {
  local st_dir="$1" st_flags="$2" our_patch="${3:-}"
  local stamp="$st_flags patches:$(st_patch_sum)"
  if [ -n "$our_patch" ]; then stamp="$stamp $(sha256sum "$our_patch" | cut -c1-16)"; fi
  if [ -f "$st_dir/lib/libst.a" ] && [ -f "$st_dir/include/st.h" ] &&
     [ "$(cat "$st_dir/BUILD_FLAGS" 2>/dev/null)" = "$stamp" ]; then
    return 0
  fi
  local work
  work="$(mktemp -d -t st-build.XXXXXX)"
  mkdir -p "$work/lists/partial" "$work/src"
  local src_list="$work/sources" list_opt
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    mkdir -p "$work/parts"
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources > "$work/parts/debian.sources"
    list_opt=(-o Dir::Etc::sourcelist=/dev/null -o "Dir::Etc::sourceparts=$work/parts")
  else
    grep -h '^deb ' /etc/apt/sources.list 2>/dev/null | sed 's/^deb /deb-src /' > "$src_list.list"
    list_opt=(-o "Dir::Etc::sourcelist=$src_list.list" -o Dir::Etc::sourceparts=-)
  fi
  local apt_opts=("${list_opt[@]}" -o "Dir::State::Lists=$work/lists" -o Dir::Cache::pkgcache=
                  -o Dir::Cache::srcpkgcache=)
  apt_get "${apt_opts[@]}" update -qq
  (cd "$work/src" && apt-get "${apt_opts[@]}" source --download-only st)
  (
    cd "$work/src"
    tar xzf st_1.9.orig.tar.gz
    srcdir="$(find . -maxdepth 1 -type d -name 'st-1.9*' | head -n1)"
    deb_tar="$(ls st_1.9-*.debian.tar.* | head -n1)"
    tar xf "$deb_tar" -C "$srcdir"
    if [ -f "$srcdir/debian/patches/series" ]; then
      while read -r p; do
        case "$p" in ""|\#*) continue ;; esac
        patch -d "$srcdir" -p1 --forward < "$srcdir/debian/patches/${p%% *}"
      done < "$srcdir/debian/patches/series"
    fi
    st_apply_patches "$srcdir"
    if [ -n "$our_patch" ]; then patch -d "$srcdir" -p1 --forward < "$our_patch"; fi
    # Only the library: the examples are not ours to link.
    make -C "$srcdir" linux-optimized EXAMPLES= EXTRA_CFLAGS="$st_flags" >/dev/null 2>&1
    objdir="$(find "$srcdir" -maxdepth 1 -type d -name 'LINUX_*_OPT' | head -n1)"
    mkdir -p "$st_dir/lib" "$st_dir/include"
    cp "$objdir/libst.a" "$st_dir/lib/libst.a.new" && mv "$st_dir/lib/libst.a.new" "$st_dir/lib/libst.a"
    cp "$objdir/st.h" "$st_dir/include/st.h.new" && mv "$st_dir/include/st.h.new" "$st_dir/include/st.h"
    echo "$stamp" > "$st_dir/BUILD_FLAGS"
  )
  rm -rf "$work"
  echo "State Threads built into $st_dir"
}

# The assembler flag keeps the context-switch object from asking for an executable stack.
build_st "$here/.deps/st" "-DMD_HAVE_EPOLL -O2 -Wa,--noexecstack"
[ "$purpose" = test ] || exit 0

# The sanitizer build is not instrumented itself; it calls the sanitizer's fiber-switch, poisoning
# and leak-check root interfaces, which the sanitized program that links it provides.
build_st "$here/.deps/st-asan" \
  "-DMD_HAVE_EPOLL -DST_SANITIZER_FIBERS -O2 -g -fno-omit-frame-pointer -Wa,--noexecstack" \
  "$here/scripts/st-sanitizer-fibers.patch"

# The browser tests' drivers and players from npm (tests/e2e/browser: hls.js, tests/e2e/dashjs:
# dash.js; playwright-core drives Debian's Chromium), at the versions of their locks.
for browser in "$here/tests/e2e/browser" "$here/tests/e2e/dashjs"; do
  [ -f "$browser/package-lock.json" ] || continue
  if ! command -v npm >/dev/null; then
    apt_get install -y -qq --no-install-recommends npm
  fi
  if [ ! -d "$browser/node_modules" ] || [ "$browser/package-lock.json" -nt "$browser/node_modules" ]; then
    (cd "$browser" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    touch "$browser/node_modules"
  fi
done
