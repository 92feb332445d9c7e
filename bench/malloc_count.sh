#!/bin/bash
# The server's allocation calls over N RTMP publishers of a clip, HLS and DASH on, RTSP off (or,
# with KIND rtsp, N RTSP pushes over interleaved TCP, RTSP on and its pushes handed to the hub):
#   cc -O2 -shared -fPIC -o build/bench/malloc_count.so bench/malloc_count.c -ldl
#   bench/malloc_count.sh BIN OUT N CLIP [CPU [KIND]]
# appends "malloc M calloc C realloc R free F" to OUT once every publisher has ended and the
# server has stopped; the calls per frame are M over N times the clip's frames (ffprobe
# -count_packets). BIN's file name must be morvalentix (the counter writes for that process only).
set -e
bin=$(readlink -f "$1"); out=$(readlink -f "$2"); n=$3; clip=$(readlink -f "$4"); cpu=${5:-4}
kind=${6:-rtmp}
lib=$(readlink -f "$(dirname "$0")/../build/bench/malloc_count.so")
w=$(mktemp -d /dev/shm/malloc_count.XXXXXX)
trap 'rm -rf "$w"' EXIT
free_port() { python3 -c "import socket;s=socket.socket();s.bind(('127.0.0.1',0));print(s.getsockname()[1])"; }
rp=$(free_port); hp=$(free_port); sp=$(free_port)
rtsp="<rtsp><enable>false</enable></rtsp>"
[ "$kind" = rtsp ] && rtsp="<rtsp><enable>true</enable><port>$sp</port><maxclientsessions>0</maxclientsessions><hasrtmp>true</hasrtmp></rtsp>"
mkdir -p "$w/media"
cat > "$w/config.xml" <<EOC
<config><rtmp><port>$rp</port></rtmp><http><enable>true</enable><port>$hp</port><hlspath>$w/media</hlspath></http>$rtsp</config>
EOC
cd "$w"
MALLOC_COUNT_OUT=$out LD_PRELOAD=$lib taskset -c "$cpu" "$bin" > server.out 2> server.log &
spid=$!
sleep 1
pubs=()
for i in $(seq 0 $((n - 1))); do
  if [ "$kind" = rtsp ]; then
    to=(-f rtsp -rtsp_transport tcp "rtsp://127.0.0.1:$sp/live/s$i")
  else
    to=(-f flv "rtmp://127.0.0.1:$rp/live/s$i")
  fi
  taskset -c "$cpu" ffmpeg -hide_banner -loglevel error -nostdin -re -i "$clip" -c copy "${to[@]}" \
      < /dev/null > /dev/null 2>&1 &
  pubs+=($!)
done
wait "${pubs[@]}"
sleep 3
kill -INT $spid
wait $spid || true
