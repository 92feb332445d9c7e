#!/usr/bin/env python3
"""Latency benchmark: how long a frame takes from the publisher to a player.

One process publishes the clip over RTMP in real time (its FLV tags, paced by their timestamps) and
plays the same stream back over RTMP and, from our server, over HTTP-FLV. Every frame is matched
by the hash of its body, so the figure is the time from handing a frame to the publisher's socket
to reading its last byte on the player's socket, on loopback. `--viewers N` adds N idle RTMP
players (bench/rtmp_viewers) so that the latency can be read with the server under load. The
window (--seconds, and the server's CPU over it) starts a second after every idle viewer plays.

  python3 bench/latency.py --bin build/morvalentix
  python3 bench/latency.py --bin build/morvalentix --viewers 1000 --server-cpu 1 --viewer-cpus 2-5
  python3 bench/latency.py --url rtmp://127.0.0.1:1935/live/lat     # another server, RTMP only
  python3 bench/latency.py --bin build/morvalentix --nginx /usr/sbin/nginx --rounds 2 \
      --viewers 1000 --server-cpu 7 --viewer-cpus 4-6      # nginx-rtmp in turn with ours

It prints, per protocol, the median, 95th percentile and maximum latency in milliseconds and how
many frames arrived; with --nginx, nginx-rtmp (live only, one process, chunk_size 4096, its CPU
read like ours) runs in turn with ours, and the ratio of their mean CPU closes the run.
"""

import argparse
import hashlib
import os
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))

from fanout import (accepting, cpu_seconds, free_port, make_clip, pinned,  # noqa: E402
                    start_server, write_nginx_conf)
from mvtest import _FastClient  # noqa: E402
from rtmp_client import MSG_AUDIO, MSG_COMMAND, MSG_VIDEO  # noqa: E402


def flv_tags(path):
    """(type id, timestamp ms, body) of every audio and video tag of an FLV file."""
    with open(path, "rb") as f:
        data = f.read()
    pos = struct.unpack(">I", data[5:9])[0] + 4
    tags = []
    while pos + 11 <= len(data):
        kind = data[pos]
        size = int.from_bytes(data[pos + 1:pos + 4], "big")
        ts = int.from_bytes(data[pos + 4:pos + 7], "big") | (data[pos + 7] << 24)
        body = data[pos + 11:pos + 11 + size]
        if kind in (MSG_AUDIO, MSG_VIDEO):
            tags.append((kind, ts, body))
        pos += 11 + size + 4
    return tags


def key(ts, body):
    # Tone audio repeats its frames and the clip loops: the timestamp makes each frame unique.
    return (ts, hashlib.blake2b(body, digest_size=12).digest())


class Meter:
    """Send times by frame hash, and the latency of every frame a player received."""

    def __init__(self):
        self.sent = {}
        self.lock = threading.Lock()
        self.latency = {}
        # Frames sent before this (the idle viewers still joining) are not measured.
        self.since = float("inf")

    def mark(self, ts, body):
        with self.lock:
            self.sent[key(ts, body)] = time.monotonic()

    def got(self, who, ts, body):
        t = time.monotonic()
        with self.lock:
            sent = self.sent.get(key(ts, body))
        if sent is not None and sent >= self.since:
            self.latency.setdefault(who, []).append((t - sent) * 1000.0)


def connect(c, app):
    """Sends "connect" and waits for its own result: servers differ in what follows it (ours
    sends onBWDone, nginx-rtmp does not), and createStream's reader passes over the rest."""
    tid = c.tid()
    c.send_command("connect", tid, {"app": app, "tcUrl": "rtmp://%s:%d/%s" % (c.host, c.port, app)})
    c.read_until(lambda m: m.type_id == MSG_COMMAND and m.amf()[:2] == ["_result", tid])


def rtmp_player(host, port, app, name, meter, stop):
    c = _FastClient(host, port, timeout=5.0)
    connect(c, app)
    sid = c.create_stream()
    c.play(name, stream_id=sid)
    while not stop.is_set():
        try:
            m = c.read_message(1.0)
        except socket.timeout:
            continue
        except OSError:
            break
        if m.type_id in (MSG_AUDIO, MSG_VIDEO):
            meter.got("rtmp", m.timestamp, m.payload)
    c.close()


def http_flv_player(host, port, path, meter, stop):
    """HTTP-FLV over chunked transfer: the FLV tags are parsed out of the de-chunked bytes."""
    s = socket.create_connection((host, port), 5)
    s.sendall(("GET %s HTTP/1.1\r\nHost: %s:%d\r\n\r\n" % (path, host, port)).encode())
    s.settimeout(1.0)
    raw = bytearray()
    flv = bytearray()
    head_done = False
    flv_pos = 13
    while not stop.is_set():
        try:
            got = s.recv(1 << 16)
        except socket.timeout:
            continue
        if not got:
            break
        raw += got
        if not head_done:
            end = raw.find(b"\r\n\r\n")
            if end < 0:
                continue
            del raw[:end + 4]
            head_done = True
        while True:  # chunks
            line = raw.find(b"\r\n")
            if line < 0:
                break
            size = int(raw[:line].split(b";")[0], 16)
            if len(raw) < line + 2 + size + 2:
                break
            flv += raw[line + 2:line + 2 + size]
            del raw[:line + 2 + size + 2]
        while flv_pos + 11 <= len(flv):  # tags
            size = int.from_bytes(flv[flv_pos + 1:flv_pos + 4], "big")
            if flv_pos + 11 + size + 4 > len(flv):
                break
            if flv[flv_pos] in (MSG_AUDIO, MSG_VIDEO):
                ts = int.from_bytes(flv[flv_pos + 4:flv_pos + 7], "big") | (flv[flv_pos + 7] << 24)
                meter.got("http-flv", ts, bytes(flv[flv_pos + 11:flv_pos + 11 + size]))
            flv_pos += 11 + size + 4
    s.close()


def publish(host, port, app, name, tags, done, meter):
    c = _FastClient(host, port, timeout=5.0)
    connect(c, app)
    sid = c.create_stream()
    # Servers answer a publish differently: with onStatus NetStream.Publish.Start (nginx-rtmp) or
    # with a result first (ours); either says the publish was taken.
    c.send_command("publish", c.tid(), None, name, "live", stream_id=sid, csid=8)
    c.read_until(lambda m: m.type_id == MSG_COMMAND and (
        m.amf()[0] == "_result" or (m.amf()[0] == "onStatus" and "Publish.Start" in repr(m.amf()))))
    c.set_chunk_size(60000)
    start = time.monotonic()
    span = tags[-1][1] + 40
    loop = 0
    while not done.is_set():
        for kind, ts, body in tags:
            at = start + (loop * span + ts) / 1000.0
            delay = at - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            # Headers repeat every loop: only coded frames are measured.
            if not (len(body) > 1 and body[1] == 0):
                meter.mark(loop * span + ts, body)
            c.send_message(kind, body, stream_id=sid, csid=6 if kind == MSG_AUDIO else 7,
                           timestamp=loop * span + ts)
            if done.is_set():
                break
        loop += 1
    c.close()


def summary(values):
    v = sorted(values)
    return "median %.1f ms, p95 %.1f ms, max %.1f ms (%d frames)" % (
        statistics.median(v), v[int(len(v) * 0.95) - 1], v[-1], len(v))


def start_nginx(binary, work, port, cpus):
    """nginx-rtmp as the reference: one process (no master, one worker), live only, pinned like
    ours."""
    write_nginx_conf(work, port)
    log = open(os.path.join(work, "logs", "stderr.log"), "wb")
    proc = subprocess.Popen(pinned(cpus, [binary, "-p", work, "-c", "nginx.conf"]), cwd=work,
                            stderr=log, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    if accepting(port, proc):
        return proc
    proc.kill()
    raise SystemExit("nginx did not start; see %s" % log.name)


def run(args, kind, tags):
    """One measurement against ours, nginx-rtmp (`kind` "nginx") or the server at --url. Prints
    the server's CPU (when it runs here) and each player's latency; returns the CPU share."""
    work = tempfile.mkdtemp(prefix="mv-latency-")
    proc = None
    viewers = None
    cpu = None
    try:
        if kind == "url":
            rest = args.url.split("://", 1)[1]
            hostport, app, name = rest.split("/", 2)
            host, port = hostport.split(":")
            port, http_port = int(port), 0
        else:
            host, app, name = "127.0.0.1", "live", "lat"
            port = free_port()
            http_port = 0
            if kind == "nginx":
                proc = start_nginx(args.nginx, work, port, args.server_cpu)
            else:
                http_port = free_port()
                rtmp_config = ("<waitsleep>%d</waitsleep>" % args.waitsleep
                               if args.waitsleep else "")
                proc = start_server(args.bin, work, port, cpus=args.server_cpu,
                                    http_port=http_port, rtmp_config=rtmp_config)
        print("%s, load %s" % ("nginx-rtmp" if kind == "nginx" else kind,
                               " ".join(open("/proc/loadavg").read().split()[:3])))
        meter = Meter()
        stop = threading.Event()
        done = threading.Event()
        pub = threading.Thread(target=publish, args=(host, port, app, name, tags, done, meter))
        pub.start()
        time.sleep(1.0)
        players = [threading.Thread(target=rtmp_player, args=(host, port, app, name, meter, stop),
                                    daemon=True)]
        if http_port:
            players.append(threading.Thread(
                target=http_flv_player, args=(host, http_port, "/%s/%s.flv" % (app, name), meter,
                                              stop), daemon=True))
        for p in players:
            p.start()
        if args.viewers:
            # The viewers must outlast the window; they stop once media stops.
            viewers = subprocess.Popen(
                pinned(args.viewer_cpus, [args.viewer_bin, host, str(port), app, name,
                                          str(args.viewers), "5"]),
                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            # Idle viewers are measured once they all play: their joins (handshakes, stacks) are
            # another cost, and at 1000 blocking connects they can take much of the run.
            joined = time.monotonic()
            line = viewers.stdout.readline()
            if not line.startswith("ready"):
                raise SystemExit("the idle viewers did not all join")
            print("%d idle viewers joined in %.1f s" % (args.viewers, time.monotonic() - joined))
            threading.Thread(target=viewers.stdout.read, daemon=True).start()
        # A second for the players' own join (their first key frame), then the window.
        time.sleep(1.0)
        meter.since = time.monotonic()
        cpu0 = cpu_seconds(proc.pid) if proc else 0
        time.sleep(args.seconds)
        if proc:
            cpu = 100.0 * (cpu_seconds(proc.pid) - cpu0) / (time.monotonic() - meter.since)
            print("server CPU %.1f %% of one core" % cpu)
        done.set()
        pub.join()
        time.sleep(1.0)
        stop.set()
        for p in players:
            p.join(5)
        for who in sorted(meter.latency):
            print("%-9s %s" % (who, summary(meter.latency[who])))
    finally:
        if viewers and viewers.poll() is None:
            viewers.kill()
        if proc:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
        shutil.rmtree(work, ignore_errors=True)
    return cpu


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--bin", default="build/morvalentix")
    ap.add_argument("--url", help="measure a running server instead: rtmp://host:port/app/name")
    ap.add_argument("--nginx", help="also run nginx-rtmp (this binary, live only) in turn with "
                                    "ours, pinned and loaded alike, --rounds times")
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--seconds", type=float, default=20.0)
    ap.add_argument("--viewers", type=int, default=0, help="idle RTMP viewers to load the server")
    ap.add_argument("--viewer-bin", default=os.path.join("build", "bench", "rtmp_viewers"))
    ap.add_argument("--server-cpu")
    ap.add_argument("--viewer-cpus")
    ap.add_argument("--waitsleep", type=int, default=0, help="the server's <waitsleep> in ms")
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="mv-latency-clip-")
    try:
        clip = os.path.join(work, "clip.flv")
        make_clip(clip, 10)
        tags = flv_tags(clip)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if args.url:
        run(args, "url", tags)
        return
    ours, theirs = [], []
    for _ in range(args.rounds):
        ours.append(run(args, "ours", tags))
        if args.nginx:
            theirs.append(run(args, "nginx", tags))
    if theirs:
        print("CPU ours / nginx-rtmp: %.2f (means of %d rounds: %.1f / %.1f %%)" % (
            statistics.mean(ours) / statistics.mean(theirs), args.rounds,
            statistics.mean(ours), statistics.mean(theirs)))


if __name__ == "__main__":
    main()
