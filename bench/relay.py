#!/usr/bin/env python3
"""Relay benchmark: one publisher at about 2 Mbit/s relayed to N targets on loopback.

The server relays the stream to N sink servers (threads of this script that speak just enough
RTMP to accept a publish, then read and count every media message). For each N it reports the
server's CPU use (percent of one core, from /proc) with the cost per target over the publisher
alone, its RSS, and per target the video frames received against the frames the publisher sent
in the same window (a relay client shares the publisher's buffers with the players, so a target
costs one connection and its writes, not a copy per frame). See bench/README.md.

  python3 bench/relay.py --bin build/morvalentix --targets 0,1,10,50
"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))

from fanout import cpu_seconds, free_port, make_clip, rss_kib  # noqa: E402
from fanout import start_server as launch_server  # noqa: E402
from mvtest import _FastClient  # noqa: E402
from rtmp_client import MSG_VIDEO  # noqa: E402
from rtmp_script_server import ScriptedPeer, ScriptedServer  # noqa: E402


class _FastPeer(ScriptedPeer, _FastClient):
    """The scripted server end with the players' copy-free read buffer."""


class Sink(threading.Thread):
    """One relay target: accepts the server's publish and counts the video it receives."""

    def __init__(self):
        super().__init__(daemon=True)
        self.server = ScriptedServer(timeout=30)
        self.port = self.server.port
        self.ready = threading.Event()
        self.video = 0
        self.error = None
        self._stop = threading.Event()

    def run(self):
        try:
            self.server.listener.settimeout(60)
            sock, _ = self.server.listener.accept()
            peer = _FastPeer(sock, 30)
            self.server.peers.append(peer)
            peer.accept_handshake()
            while peer.read_command().amf()[0] != "createStream":
                pass
            peer.send_result(4, None, 1)
            peer.read_messages(2)
            peer.send_status("NetStream.Publish.Start", 1)
            self.ready.set()
            while not self._stop.is_set():
                if peer.read_message(30).type_id == MSG_VIDEO:
                    self.video += 1
        except Exception as e:  # reported by the run
            if not self._stop.is_set():
                self.error = e
        finally:
            self.ready.set()

    def stop(self):
        self._stop.set()
        self.server.close()


def start_server(binary, workdir, port, targets):
    forwards = "".join("<forward>127.0.0.1:%d</forward>" % t for t in targets)
    vhosts = ('<vhosts><vhost name="127.0.0.1:%d"><rewrite>false</rewrite>%s</vhost></vhosts>'
              % (port, forwards)) if targets else ""
    return launch_server(binary, workdir, port, vhosts)


def run_once(args, n, clip, work):
    sinks = [Sink() for _ in range(n)]
    for s in sinks:
        s.start()
    port = free_port()
    server = start_server(args.bin, work, port, [s.port for s in sinks])
    pub = subprocess.Popen(["ffmpeg", "-hide_banner", "-loglevel", "error", "-re",
                            "-stream_loop", "-1", "-i", clip, "-c", "copy", "-f", "flv",
                            "rtmp://127.0.0.1:%d/live/bench" % port], stdin=subprocess.DEVNULL)
    try:
        for s in sinks:
            s.ready.wait(30)
        time.sleep(args.warmup)
        v0 = [s.video for s in sinks]
        t0, c0 = time.time(), cpu_seconds(server.pid)
        time.sleep(args.window)
        t1, c1 = time.time(), cpu_seconds(server.pid)
        v1 = [s.video for s in sinks]
        rss = rss_kib(server.pid)
        errors = sum(1 for s in sinks if s.error is not None or not s.ready.is_set())
    finally:
        pub.kill()
        pub.wait()
        server.send_signal(signal.SIGTERM)
        server.wait(10)
        for s in sinks:
            s.stop()
    cpu = (c1 - c0) / (t1 - t0) * 100
    want = args.fps * (t1 - t0)
    got = [b - a for a, b in zip(v0, v1)]
    share = ("  video frames per target min %d med %d max %d of ~%d  errors %d" % (
        min(got), statistics.median(got), max(got), want, errors)) if n else ""
    return cpu, rss, share


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", help="server binary (default: build/morvalentix)")
    ap.add_argument("--targets", default="0,1,10,50")
    ap.add_argument("--warmup", type=float, default=4.0)
    ap.add_argument("--window", type=float, default=15.0)
    ap.add_argument("--fps", type=float, default=25.0, help="video frame rate of the clip")
    args = ap.parse_args()
    args.bin = args.bin or os.path.join(os.path.dirname(HERE), "build", "morvalentix")
    work = tempfile.mkdtemp(prefix="mv-bench-relay-")
    try:
        clip = os.path.join(work, "clip.flv")
        make_clip(clip, 10)
        base = None
        for n in [int(x) for x in args.targets.split(",")]:
            cpu, rss, share = run_once(args, n, clip, work)
            if n == 0:
                base = cpu
            extra = ("  (+%.3f%% per target)" % ((cpu - base) / n)) if n and base is not None else ""
            print("targets=%3d  cpu %6.2f%% of a core%s  rss %6.1f MiB%s" % (
                n, cpu, extra, rss / 1024.0, share))
            sys.stdout.flush()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
