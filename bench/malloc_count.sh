#!/bin/bash
# The server's allocation calls over N RTMP publishers of a clip, HLS and DASH on, RTSP off:
#   cc -O2 -shared -fPIC -o build/bench/malloc_count.so bench/malloc_count.c -ldl
#   bench/malloc_count.sh BIN OUT N CLIP [CPU]
# appends "malloc M calloc C realloc R free F" to OUT once every publisher has ended and the
# server has stopped; the calls per frame are M over N times the clip's frames (ffprobe
# -count_packets). BIN's file name must be morvalentix (the counter writes for that process only).
set -e
bin=$(readlink -f "$1"); out=$(readlink -f "$2"); n=$3; clip=$(readlink -f "$4"); cpu=${5:-4}
lib=$(readlink -f "$(dirname "$0")/../build/bench/malloc_count.so")
w=$(mktemp -d /dev/shm/malloc_count.XXXXXX)
trap 'rm -rf "$w"' EXIT
free_port() { python3 -c "import socket;s=socket.socket();s.bind(('127.0.0.1',0));print(s.getsockname()[1])"; }
rp=$(free_port); hp=$(free_port)
mkdir -p "$w/media"
cat > "$w/config.xml" <<EOC
<config><rtmp><port>$rp</port></rtmp><http><enable>true</enable><port>$hp</port><hlspath>$w/media</hlspath></http><rtsp><enable>false</enable></rtsp></config>
EOC
cd "$w"
MALLOC_COUNT_OUT=$out LD_PRELOAD=$lib taskset -c "$cpu" "$bin" > server.out 2> server.log &
spid=$!
sleep 1
pubs=()
for i in $(seq 0 $((n - 1))); do
  taskset -c "$cpu" ffmpeg -hide_banner -loglevel error -nostdin -re -i "$clip" -c copy -f flv \
      "rtmp://127.0.0.1:$rp/live/s$i" < /dev/null > /dev/null 2>&1 &
  pubs+=($!)
done
wait "${pubs[@]}"
sleep 3
kill -INT $spid
wait $spid || true
