"""The listener attacks at full size, each against a fresh server while an RTMP viewer watches a
stream published in real time. The server, the load (attackers and publisher) and the viewer run
as separate processes on CPUs of their own (taskset), so no client's pace is set by another's:
the TCP attacks are bench/attackers (C, epoll, one process), the RTSP session and RTP attacks a
Python process of their own, the viewer an ffmpeg.

One row per attack and server: the server's RSS before, at its peak and 5 s after the attackers
were let go, its CPU over the attack (percent of one core), the viewer's pace over the attack's
first 5 s (media seconds per wall-clock second; 1.0 is real time), how long a new HTTP client
waited for its answer, and how long until the server had let every attacker go (--hold at most).

    python3 bench/listener_attacks.py --bin build/morvalentix [--before OLD/morvalentix]
        [--nginx /usr/sbin/nginx] [--only chunk,tls] [--scale 1.0]

With --nginx the HTTP-side attacks that apply to it (chunked body, pipelined GETs, slow TLS
readers, malformed heads, held bodies, unfinished TLS handshakes) also run against nginx serving
the same file, with its RTMP module publishing the viewer's stream. Raise the open-file limit first (ulimit -n 8192).
"""

import argparse
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import mvtest  # noqa: E402
from attack_clients import bytes_read, cpu_seconds, new_client_time, rss_kib  # noqa: E402
from rtsp_client import RtspClient, rtp_packet, sdp  # noqa: E402

# name, attack, listener, connections, what the requests name, applies to nginx
ATTACKS = [
    ("chunk", "1000 HTTP: 1-byte chunks, no last chunk", "http", 1000, "live/x.wms", True),
    ("rtspchunk", "500 RTSP: ANNOUNCE, 1-byte chunks, no last chunk", "rtsp", 500, "live/x",
     False),
    ("wsping", "1 WebSocket: pings, never read", "http", 1, "live/cam", False),
    ("options", "500 RTSP: OPTIONS pipelined, never read", "rtsp", 500, "live/cam", False),
    ("play", "500 RTSP: PLAY over TCP, never read", "rtsp", 500, "live/cam", False),
    ("pipeline", "200 HTTP: GETs of a file pipelined, never read", "http", 200,
     "live/static/1.ts", True),
    ("tls", "200 HTTPS: a 4 MiB file, one TLS record read every 5 s", "https", 200,
     "live/static/4.ts", True),
    ("heads", "200 HTTP: malformed heads (two Hosts), one after another", "http", 200,
     "live/static/1.ts", True),
    ("hdrflood", "100 HTTP: header lines without end, never read, reconnecting", "http", 100,
     "live/static/1.ts", False),
    ("announce", "250 RTSP ANNOUNCE + UDP SETUP, one RTP packet every 5 s", "rtsp", 250, "", False),
    ("spoof", "forged RTP into a UDP publish, 20 000 packets/s", "rtsp", 20000, "", False),
    ("rtspjunk", "100 RTSP publishers: interleaved junk, each back at once when closed", "rtsp",
     100, "live/junk", False),
    ("body", "3000 HTTP: a 64 KiB body declared, all but its last byte sent, held", "http", 3000,
     "live/x.wms", True),
    ("listing", "200 HTTP: recording listings pipelined, never read", "http", 200,
     "vod/%s/rec?cmd=query" % mvtest.DEFAULT_VHOST, False),
    ("hello", "8000 HTTPS: a TLS client hello, the handshake never finished", "https", 8000, "",
     True),
]


def pinned(cpus, argv):
    return (["taskset", "-c", cpus] + argv) if cpus else argv


def wait_port(port, timeout=10):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("nothing listens on %d" % port)


def make_cert(tmp):
    key, cert = os.path.join(tmp, "key.pem"), os.path.join(tmp, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", cert],
                   check=True, capture_output=True)
    return key, cert


class Target:
    """One server (morvalentix of a build, or nginx) in a temporary directory, pinned."""

    def __init__(self, kind, binary, cpu, key, cert):
        self.kind = kind
        self.tmp = tempfile.mkdtemp(prefix="mv-bench-attack-")
        self.ports = {k: mvtest.free_port() for k in ("rtmp", "http", "https", "rtsp")}
        while len(set(self.ports.values())) < 4:
            self.ports = {k: mvtest.free_port() for k in self.ports}
        # One directory per virtual host; older builds named it by address and port.
        static = os.path.join(self.tmp, mvtest.DEFAULT_VHOST, "static")
        os.makedirs(static)
        os.symlink(mvtest.DEFAULT_VHOST, os.path.join(self.tmp, "127.0.0.1-%d" % self.ports["rtmp"]))
        with open(os.path.join(static, "1.ts"), "wb") as f:
            f.write(os.urandom(1 << 20))
        with open(os.path.join(static, "4.ts"), "wb") as f:
            f.write(os.urandom(4 << 20))
        # A stream directory with twenty years of dated recordings: its listing names 7300 days
        # (86 KiB).
        for day in range(7300):
            os.makedirs(os.path.join(self.tmp, mvtest.DEFAULT_VHOST, "rec",
                                     time.strftime("%Y-%m-%d", time.gmtime(day * 86400))))
        p = dict(self.ports, t=self.tmp, key=key, cert=cert, static=static)
        if kind == "nginx":
            conf = os.path.join(self.tmp, "nginx.conf")
            with open(conf, "w") as f:
                f.write("""load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;
daemon off; master_process off; worker_processes 1; pid %(t)s/nginx.pid;
error_log %(t)s/nginx-error.log; worker_rlimit_nofile 16384;
events { worker_connections 8192; }
rtmp { server { listen 127.0.0.1:%(rtmp)d; application live { live on; } } }
http {
  access_log off; sendfile on; client_body_temp_path %(t)s; proxy_temp_path %(t)s;
  fastcgi_temp_path %(t)s; uwsgi_temp_path %(t)s; scgi_temp_path %(t)s;
  server {
    listen 127.0.0.1:%(http)d; listen 127.0.0.1:%(https)d ssl;
    ssl_certificate %(cert)s; ssl_certificate_key %(key)s;
    location /live/static/ { alias %(static)s/; }
  }
}
""" % p)
            argv = [binary, "-c", conf, "-p", self.tmp]
        else:
            with open(os.path.join(self.tmp, "config.xml"), "w") as f:
                f.write("<config><ssl><serverkey>%(key)s</serverkey><servercert>%(cert)s</servercert>"
                        "</ssl><rtmp><port>%(rtmp)d</port></rtmp><http><port>%(http)d</port>"
                        "<ssl>true</ssl><sport>%(https)d</sport></http><rtsp><enable>true</enable>"
                        "<port>%(rtsp)d</port></rtsp></config>" % p)
            argv = [binary]
        self.log = open(os.path.join(self.tmp, "server.log"), "wb")
        self.proc = subprocess.Popen(pinned(cpu, argv), cwd=self.tmp, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self.log)
        for k in ("rtmp", "http", "https") + (("rtsp",) if kind != "nginx" else ()):
            wait_port(self.ports[k])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        shutil.rmtree(self.tmp, ignore_errors=True)


class Viewer:
    """ffmpeg playing the stream over RTMP with stream copy into nothing, its media time read
    from its progress lines (every half second). The same viewer for every server."""

    def __init__(self, cpu, port):
        self.proc = subprocess.Popen(
            pinned(cpu, ["ffmpeg", "-hide_banner", "-loglevel", "error", "-i",
                         "rtmp://127.0.0.1:%d/live/cam" % port, "-c", "copy", "-f", "null", "-",
                         "-stats_period", "0.2", "-progress", "pipe:1"]),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.ts = 0
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            if line.startswith("out_time_us=") and line[12:].strip().lstrip("-").isdigit():
                self.ts = int(line[12:]) // 1000

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def new_rtsp_client_time(port):
    """How long a new RTSP client waits for the answer to its OPTIONS; None without one."""
    start = time.monotonic()
    try:
        with RtspClient(port, timeout=10) as c:
            ok = c.request("OPTIONS", "*", timeout=10).status == 200
    except OSError:
        return None
    return time.monotonic() - start if ok else None


def setup_udp(client, url, track, sock):
    port = sock.getsockname()[1]
    r = client.request("SETUP", "%s/streamid=%d" % (url, track), [(
        "Transport", "RTP/AVP/UDP;unicast;client_port=%d-%d;mode=record" % (port, port + 1))])
    server_port = None
    for part in (r.header("Transport") or "").split(";"):
        if part.startswith("server_port="):
            server_port = int(part.split("=")[1].split("-")[0])
    return r, server_port


def udp_pair(host="127.0.0.1"):
    """An RTP socket on an even port with its RTCP neighbour bound too."""
    while True:
        rtp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        rtp.bind((host, 0))
        port = rtp.getsockname()[1]
        if port % 2 == 0:
            rtcp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                rtcp.bind((host, port + 1))
                return rtp, rtcp
            except OSError:
                rtcp.close()
        rtp.close()


def announce_attack(port, count, seconds):
    """`count` RTSP publishers from one address, each holding a UDP port pair and sending one RTP
    packet every 5 s (enough to keep a publish alive); then a publisher from another address asks
    for a port pair."""
    held = []
    refused = 0
    for i in range(count):
        try:
            c = RtspClient(port)
            url = "rtsp://127.0.0.1:%d/live/a%d" % (port, i)
            c.request("ANNOUNCE", url, [("Content-Type", "application/sdp")], sdp(audio=False))
            rtp, rtcp = udp_pair()
            r, server_port = setup_udp(c, url, 0, rtp)
            if r.status != 200 or server_port is None:
                refused += 1
                c.close()
                continue
            c.request("RECORD", url, [("Session", r.header("Session").split(";")[0])])
            held.append((c, rtp, rtcp, server_port))
        except OSError:
            refused += 1
    print("ready %d %d" % (len(held), refused), flush=True)
    time.sleep(1)
    # A publisher from another address.
    try:
        c = RtspClient(port, host="127.0.0.1")
        c.sock.close()
        c.sock = socket.create_connection(("127.0.0.1", port), timeout=5, source_address=("127.0.0.2", 0))
        url = "rtsp://127.0.0.1:%d/live/legit" % port
        c.request("ANNOUNCE", url, [("Content-Type", "application/sdp")], sdp(audio=False))
        rtp, rtcp = udp_pair("127.0.0.2")
        r, _ = setup_udp(c, url, 0, rtp)
        print("note another address's UDP SETUP: %d" % r.status, flush=True)
    except OSError as e:
        print("note another address's UDP SETUP: %s" % e, flush=True)
    start = time.monotonic()
    seq = 0
    while time.monotonic() - start < seconds:
        seq += 1
        for _, rtp, _, server_port in held:
            rtp.sendto(rtp_packet(96, seq, seq * 3000, b"\x65x"), ("127.0.0.1", server_port))
        alive = sum(1 for c, *_ in held if not c.closed_by_server(0.001))
        print("t %d open %d ended %d" % ((time.monotonic() - start) * 1000, alive, len(held) - alive),
              flush=True)
        time.sleep(5)
    alive = sum(1 for c, *_ in held if not c.closed_by_server(0.001))
    print("done held %d of %d" % (alive, len(held)), flush=True)


def spoof_attack(port, rate, seconds):
    """A UDP publisher sending 25 good packets a second, forgers from other ports of its address
    sending `rate` packets a second to its server port, and a player over TCP counting what it
    gets of each."""
    pub = RtspClient(port)
    url = "rtsp://127.0.0.1:%d/live/udpcam" % port
    pub.request("ANNOUNCE", url, [("Content-Type", "application/sdp")], sdp(audio=False))
    good, good_rtcp = udp_pair()
    r, server_port = setup_udp(pub, url, 0, good)
    pub.request("RECORD", url, [("Session", r.header("Session").split(";")[0])])
    player = RtspClient(port)
    player.request("DESCRIBE", url, [("Accept", "application/sdp")])
    r = player.request("SETUP", url + "/streamid=0",
                       [("Transport", "RTP/AVP/TCP;unicast;interleaved=0-1")])
    player.request("PLAY", url, [("Session", r.header("Session").split(";")[0])])
    forgers = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(8)]
    print("ready %d 0" % len(forgers), flush=True)
    start = time.monotonic()
    seq = sent = 0
    while time.monotonic() - start < seconds:
        seq += 1
        good.sendto(rtp_packet(96, seq, seq * 3600, b"\x65good"), ("127.0.0.1", server_port))
        for i in range(rate // 25):
            forgers[i % len(forgers)].sendto(
                rtp_packet(96, 1000 + seq + i, seq * 3600, b"\x65forged", ssrc=random.getrandbits(32)),
                ("127.0.0.1", server_port))
            sent += 1
        player.read_frames(0.04 - (time.monotonic() - start) % 0.04)
    player.read_frames(0.5)
    forged = sum(1 for _, pkt in player.frames if pkt.endswith(b"forged"))
    goods = sum(1 for _, pkt in player.frames if pkt.endswith(b"good"))
    print("note forged packets sent %d, played: %d forged, %d good" % (sent, forged, goods),
          flush=True)
    print("done", flush=True)


def attack_argv(args, attack, target, count):
    key, _, listener, _, path, _ = attack
    port = target.ports[listener]
    if key in ("announce", "spoof"):
        return [sys.executable, os.path.abspath(__file__), "--" + key, str(port), str(count),
                str(int(args.hold))]
    return [args.attackers, key, "127.0.0.1", str(port), str(count), str(int(args.hold)), path]


def measure(args, kind, binary, attack, key_cert):
    key, name, _, count, _, _ = attack
    count = max(1, int(count * args.scale))
    target = Target(kind, binary, args.server_cpu, *key_cert)
    pid = target.proc.pid
    publisher = subprocess.Popen(
        pinned(args.load_cpus, ["ffmpeg", "-hide_banner", "-loglevel", "error", "-re",
                                "-stream_loop", "-1", "-i", mvtest.clip_path(), "-c", "copy",
                                "-f", "flv", "rtmp://127.0.0.1:%d/live/cam" % target.ports["rtmp"]]),
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    viewer = Viewer(args.viewer_cpu, target.ports["rtmp"])
    notes = []
    try:
        mvtest.wait_until(lambda: viewer.ts > 2000, 30, "the viewer's first frames")
        time.sleep(1)
        rss0, peak = rss_kib(pid), rss_kib(pid)
        proc = subprocess.Popen(pinned(args.load_cpus, attack_argv(args, attack, target, count)),
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        state = {"ready": None, "done": None, "last": ""}

        def read():
            for line in proc.stdout:
                if line.startswith("ready"):
                    state["ready"] = time.monotonic()
                    opened, refused = line.split()[1:3]
                    if int(refused):
                        notes.append("%s of %d refused" % (refused, count))
                elif line.startswith("done"):
                    state["done"] = time.monotonic()
                    state["last"] = line
                elif line.startswith("note"):
                    notes.append(line[5:].strip())
                elif line.startswith("t "):
                    state["last"] = line
                    state["last_t"] = line
                    if " answers " in line:
                        state["answers"] = int(line.split()[-1])
        threading.Thread(target=read, daemon=True).start()
        mvtest.wait_until(lambda: state["ready"] or proc.poll() is not None, 600, "the attackers")
        t0, cpu0, ts0, read0 = time.monotonic(), cpu_seconds(pid), viewer.ts, bytes_read(pid)
        time.sleep(5)
        pace = (viewer.ts - ts0) / 5000.0
        answered = new_client_time(target.ports["http"])
        rtsp_answered = new_rtsp_client_time(target.ports["rtsp"]) if kind != "nginx" else None
        while proc.poll() is None:
            peak = max(peak, rss_kib(pid))
            time.sleep(0.2)
        peak = max(peak, rss_kib(pid))
        wall = time.monotonic() - t0
        notes.append("pace over the whole attack %.2f" % ((viewer.ts - ts0) / 1000.0 / wall))
        cpu = (cpu_seconds(pid) - cpu0) / wall
        last = state["last"]
        let_go = "-"
        if last.startswith("done ended"):
            f = last.split()
            ended, of, last_ms = int(f[2]), int(f[4]), int(f[6])
            let_go = ("%.0f s" % max(0, last_ms / 1000.0) if ended == of else
                      "> %.0f s (%d of %d)" % (args.hold, of - ended, of))
        elif last.startswith("done held"):
            let_go = "> %.0f s (%s held)" % (args.hold, last.split()[2])
        if key == "heads":
            let_go = "-"
            notes.append("%.0f answers read to the close /s" % (state.get("answers", 0) / wall))
        if key == "hdrflood":
            let_go = "-"
            read = bytes_read(pid) - read0
            answers = state.get("answers", 0)
            notes.append("%.0f refusals read /s; server read %.1f GB, %.0f KiB per refusal" % (
                answers / wall, read / 1e9, read / 1024.0 / max(1, answers)))
        if key == "rtspjunk":
            let_go = "-"
            t_line = state.get("last_t", "")
            sent = int(t_line.split()[t_line.split().index("sent") + 1]) if " sent " in t_line else 0
            notes.append("%.1f GB sent, %.0f connections closed /s" % (
                sent / 1e9, state.get("answers", 0) / wall))
            if rtsp_answered is not None:
                notes.append("a new RTSP client answered in %.2f s" % rtsp_answered)
            else:
                notes.append("a new RTSP client got no answer")
        time.sleep(5)
        print("| %s | %s | %.0f MiB | %.0f MiB | %.0f MiB | %.0f %% | %.2f | %s | %s | %s |" % (
            name, kind, rss0 / 1024, peak / 1024, rss_kib(pid) / 1024, cpu * 100, pace,
            "%.2f s" % answered if answered is not None else "none", let_go, "; ".join(notes)),
            flush=True)
    finally:
        viewer.stop()
        publisher.kill()
        publisher.wait()
        target.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", help="the server built from this tree")
    ap.add_argument("--before", help="a server built from the tree before the attack fixes")
    ap.add_argument("--nginx", help="nginx with its RTMP module, e.g. /usr/sbin/nginx")
    ap.add_argument("--attackers", default=os.path.join(HERE, "..", "build", "bench", "attackers"))
    ap.add_argument("--only", help="attack keys, comma-separated (default: all)")
    ap.add_argument("--scale", type=float, default=1.0)
    ap.add_argument("--hold", type=float, default=45.0, help="seconds an attack may last")
    ap.add_argument("--server-cpu", default="1")
    ap.add_argument("--load-cpus", default="2-4", help="attackers and publisher")
    ap.add_argument("--viewer-cpu", default="5")
    ap.add_argument("--announce", nargs=3, type=int, help=argparse.SUPPRESS)
    ap.add_argument("--spoof", nargs=3, type=int, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.announce:
        return announce_attack(*args.announce)
    if args.spoof:
        return spoof_attack(*args.spoof)
    # The clip is made once and kept between runs.
    os.environ.setdefault("MV_E2E_DIR", os.path.join(tempfile.gettempdir(), "mv-bench-attack-clips"))
    targets = [(k, os.path.abspath(b)) for k, b in (("after", args.bin), ("before", args.before),
                                                   ("nginx", args.nginx)) if b]
    only = args.only.split(",") if args.only else None
    tmp = tempfile.mkdtemp(prefix="mv-bench-cert-")
    key_cert = make_cert(tmp)
    print("load: %s" % subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())
    print("| attack | server | RSS before | peak | after | CPU | viewer pace | new client | "
          "all let go | notes |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|---|")
    for attack in ATTACKS:
        if only and attack[0] not in only:
            continue
        # Rounds alternate between the servers, attack by attack.
        for kind, binary in targets:
            if kind == "nginx" and not attack[5]:
                continue
            measure(args, kind, binary, attack, key_cert)
    print("load: %s" % subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())
    shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
