#!/usr/bin/env bash
# Installs every system package the build and the tests need, and builds State Threads with epoll
# into .deps/st (Debian's binary libst-dev is built without epoll). Idempotent: skips what is present.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

pkgs=(g++ cmake ninja-build pkg-config make patch libssl-dev openssl libavutil-dev libpugixml-dev
      libgtest-dev ffmpeg python3 dpkg-dev)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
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

# State Threads 1.9 from Debian's source package, built with the epoll event system.
# MV_ST_OUT builds into another directory (to try a patch without touching the shared tree).
st_dir="${MV_ST_OUT:-$here/.deps/st}"
# The assembler flag keeps the context-switch object from asking for an executable stack.
st_flags="-DMD_HAVE_EPOLL -O2 -Wa,--noexecstack"
st_stamp="$st_flags patches:$(st_patch_sum)"
if [ ! -f "$st_dir/lib/libst.a" ] || [ ! -f "$st_dir/include/st.h" ] ||
   [ "$(cat "$st_dir/BUILD_FLAGS" 2>/dev/null)" != "$st_stamp" ]; then
  work="$st_dir-build"
  rm -rf "$work" && mkdir -p "$work/lists/partial" "$work/src"
  src_list="$work/sources"
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources > "$src_list.sources"
    list_opt=(-o Dir::Etc::sourcelist=/dev/null -o "Dir::Etc::sourceparts=$work/parts")
    mkdir -p "$work/parts" && mv "$src_list.sources" "$work/parts/debian.sources"
  else
    grep -h '^deb ' /etc/apt/sources.list 2>/dev/null | sed 's/^deb /deb-src /' > "$src_list.list"
    list_opt=(-o "Dir::Etc::sourcelist=$src_list.list" -o Dir::Etc::sourceparts=-)
  fi
  apt_opts=("${list_opt[@]}" -o "Dir::State::Lists=$work/lists" -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=)
  $SUDO apt-get "${apt_opts[@]}" update -qq
  (cd "$work/src" && apt-get "${apt_opts[@]}" source --download-only st)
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
  make -C "$srcdir" linux-optimized EXTRA_CFLAGS="$st_flags" >/dev/null 2>&1
  objdir="$(find "$srcdir" -maxdepth 1 -type d -name 'LINUX_*_OPT' | head -n1)"
  mkdir -p "$st_dir/lib" "$st_dir/include"
  cp "$objdir/libst.a" "$st_dir/lib/libst.a.new" && mv "$st_dir/lib/libst.a.new" "$st_dir/lib/libst.a"
  cp "$objdir/st.h" "$st_dir/include/st.h.new" && mv "$st_dir/include/st.h.new" "$st_dir/include/st.h"
  echo "$st_stamp" > "$st_dir/BUILD_FLAGS"
  rm -rf "$work"
  echo "State Threads built with epoll into $st_dir"
fi
