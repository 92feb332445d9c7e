"""Players of a live stream that never read, against one build of the server: what the server holds
for them in its own memory (RSS) and in the kernel (the send and receive buffers of its side of
their connections), over time, until it has let them go.

    python3 bench/stuck_players.py --bin build/morvalentix [--players 500] [--kind rtmp|rtsp]

RTMP players handshake, connect, create a stream and play, then stop reading; RTSP players
(interleaved over TCP) are the attackers of tests/e2e/test_listener_attacks.py, which send a
GET_PARAMETER a second and never read. Every player comes from one process and one address (the
RTSP per-address cap is lifted). Prints one row every --step seconds: players the server still
holds, its RSS, the kernel memory of its side of those connections (the sum of `ss -tm`'s
rmem_alloc and wmem_queued over the listener's port), and the machine's TCP memory
(/proc/net/sockstat `TCP: mem`, pages, taken as the growth since before the players came; other
programs on a shared machine move it too). Ends with the peaks and the machine's load.
"""

import argparse
import os
import re
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import mvtest  # noqa: E402
import test_listener_attacks as T  # noqa: E402
from attack_clients import rss_kib  # noqa: E402
from rtmp_client import RtmpClient  # noqa: E402

SKMEM = re.compile(r"skmem:\(r(\d+),rb\d+,t\d+,tb\d+,f\d+,w(\d+)")


def server_socket_kib(port):
    """Kernel memory of the server's side of the connections to `port` (received and queued
    for sending), and how many such connections there are."""
    out = subprocess.run(["ss", "-tmnH", "state", "established", "( sport = :%d )" % port],
                         capture_output=True, text=True).stdout
    found = SKMEM.findall(out)
    return sum(int(r) + int(w) for r, w in found) // 1024, len(found)


def tcp_mem_kib():
    with open("/proc/net/sockstat") as f:
        for line in f:
            if line.startswith("TCP:"):
                return int(line.split()[-1]) * os.sysconf("SC_PAGE_SIZE") // 1024
    return 0


def rtmp_players(port, name, count):
    players = []
    for _ in range(count):
        c = RtmpClient("127.0.0.1", port, timeout=10.0)
        c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        c.connect()
        c.create_stream()
        c.play(name)
        players.append(c)
    return players


def rtsp_players(port, count):
    players = []
    for _ in range(count):
        a = T.Attacker(port, *T.rtsp_player_never_reads(port))
        a.start()
        players.append(a)
    return players


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--players", type=int, default=500)
    ap.add_argument("--kind", choices=("rtmp", "rtsp"), default="rtmp")
    ap.add_argument("--seconds", type=float, default=60.0)
    ap.add_argument("--step", type=float, default=5.0)
    args = ap.parse_args()
    mvtest.BIN = os.path.abspath(args.bin)
    server = mvtest.Server(extra_rtsp="<maxclientsessions>0</maxclientsessions>")
    pub = mvtest.Publisher(server.url("cam"), loops=-1)
    try:
        probe = mvtest.Player(server.port, "cam", idle=30.0, limit=600.0)
        probe.start()
        mvtest.wait_until(lambda: len(probe.video) > 10, 30, "the stream")
        probe.stop()
        pid = server.proc.pid
        port = server.port if args.kind == "rtmp" else server.rtsp_port
        rss0, sock0, mem0 = rss_kib(pid), server_socket_kib(port)[0], tcp_mem_kib()
        t0 = time.monotonic()
        players = (rtmp_players(port, "cam", args.players) if args.kind == "rtmp"
                   else rtsp_players(port, args.players))
        print("%d %s players that never read, connected in %.1f s; before: RSS %.1f MiB, "
              "machine TCP mem %.1f MiB" % (len(players), args.kind, time.monotonic() - t0,
                                            rss0 / 1024, mem0 / 1024))
        print("| s | players held | RSS MiB | server sockets MiB | machine TCP mem growth MiB |")
        print("|---:|---:|---:|---:|---:|")
        peak = [0, 0, 0]
        end = t0 + args.seconds
        while True:
            rss = rss_kib(pid)
            sock, held = server_socket_kib(port)
            mem = tcp_mem_kib() - mem0
            peak = [max(peak[0], rss), max(peak[1], sock), max(peak[2], mem)]
            print("| %.0f | %d | %.1f | %.1f | %.1f |" % (time.monotonic() - t0, held, rss / 1024,
                                                           sock / 1024, mem / 1024), flush=True)
            if time.monotonic() >= end or held == 0:
                break
            time.sleep(args.step)
        print("peaks: RSS %.1f MiB (+%.1f), server sockets %.1f MiB, machine TCP mem +%.1f MiB; "
              "load: %s" % (peak[0] / 1024, (peak[0] - rss0) / 1024, peak[1] / 1024,
                            peak[2] / 1024, open("/proc/loadavg").read().strip()))
        for p in players:
            (p.close if args.kind == "rtmp" else p.stop)()
    finally:
        pub.stop()
        server.stop()


if __name__ == "__main__":
    main()
