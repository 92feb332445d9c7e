"""The attacks of tests/e2e/test_listener_attacks.py at full size, against one build of the server,
while an RTMP viewer watches a stream published in real time. Prints one row per attack: server
RSS before, at its peak and 5 s after the attackers were let go, the server's CPU over the attack,
the viewer's pace (media seconds per wall-clock second; 1.0 is real time), how long a new client
waited for its answer, and how long until every attacker had been let go.

    python3 bench/listener_attacks.py --bin build/morvalentix [--scale 1.0]
"""

import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import mvtest  # noqa: E402
import test_listener_attacks as T  # noqa: E402
from attack_clients import cpu_seconds, rss_kib  # noqa: E402
from http_util import write_file  # noqa: E402
from mvtest import Player, Publisher, Server  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--scale", type=float, default=1.0)
    ap.add_argument("--hold", type=float, default=45.0, help="seconds an attack may last")
    args = ap.parse_args()
    mvtest.BIN = os.path.abspath(args.bin)
    server = Server()
    d = os.path.join(server.dir, "127.0.0.1-%d" % server.port, "static")
    write_file(os.path.join(d, "1.ts"), os.urandom(1 << 20))
    pub = Publisher(server.url("cam"), loops=50)
    viewer = Player(server.port, "cam", idle=60.0, limit=3600.0)
    viewer.start()
    mvtest.wait_until(lambda: len(viewer.video) > 10, 30, "the viewer")
    http, rtsp = server.http_port, server.rtsp_port
    cases = [
        ("1000 HTTP: 1-byte chunks, no last chunk", T.chunk_bomb, http, 1000),
        ("1 WebSocket: pings, never reads", T.ws_ping_flood, http, 1),
        ("500 RTSP: OPTIONS pipelined, never read", T.rtsp_options_flood, rtsp, 500),
        ("200 HTTP: GETs pipelined, never read", T.pipeline_flood, http, 200),
    ]
    pid = server.proc.pid
    print("| attack | RSS before | peak | after | CPU | viewer pace | new client | all let go |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    for name, attack, port, count in cases:
        count = max(1, int(count * args.scale))
        rss0, cpu0, t0 = rss_kib(pid), cpu_seconds(pid), time.monotonic()
        prelude, block = attack(port)
        attackers = []
        for _ in range(count):
            try:
                a = T.Attacker(port, prelude, block)
            except OSError:
                break
            a.start()
            attackers.append(a)
        peak = rss0
        ts0 = viewer.last_video_ts()
        time.sleep(3)
        pace = (viewer.last_video_ts() - ts0) / 3000.0
        answered = T.new_client_time(http)
        while (time.monotonic() - t0 < args.hold and
               not all(a.ended.is_set() for a in attackers)):
            peak = max(peak, rss_kib(pid))
            time.sleep(0.2)
        peak = max(peak, rss_kib(pid))
        let_go = time.monotonic() - t0 if all(a.ended.is_set() for a in attackers) else None
        cpu = (cpu_seconds(pid) - cpu0) / (time.monotonic() - t0)
        for a in attackers:
            a.stop()
        time.sleep(5)
        print("| %s | %.0f MiB | %.0f MiB | %.0f MiB | %.0f %% | %.2f | %s | %s |" % (
            name, rss0 / 1024, peak / 1024, rss_kib(pid) / 1024, cpu * 100, pace,
            "%.2f s" % answered if answered is not None else "none",
            "%.0f s" % let_go if let_go is not None else "> %.0f s" % args.hold), flush=True)
    viewer.stop()
    pub.stop()
    server.stop()


if __name__ == "__main__":
    main()
