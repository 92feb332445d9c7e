#!/usr/bin/env python3
"""HTTP file serving, side by side with nginx: wrk with many connections against a live playlist
and a 1 MiB segment, served by morvalentix from its HLS root and by nginx (one process, no
master) from the same directory. Reports requests/s, transfer rate and the server's CPU per
request (utime + stime of the server process over the run, from /proc/PID/stat).

    python3 bench/http_files.py --bin build/morvalentix [--connections 100] [--seconds 10]

wrk and nginx are needed (apt-get install wrk nginx-light); they are not test dependencies.
"""

import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

PLAYLIST = ("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-ALLOW-CACHE:NO\n#EXT-X-TARGETDURATION:5\n"
            "#EXT-X-MEDIA-SEQUENCE:10\n#EXTINF:5,\ncam/10.ts\n#EXTINF:5,\ncam/11.ts\n"
            "#EXTINF:5,\ncam/12.ts\n")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("nothing listens on %d" % port)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks


def wrk(url, connections, seconds):
    out = subprocess.run(["wrk", "-t2", "-c%d" % connections, "-d%ds" % seconds, url],
                         capture_output=True, text=True, timeout=seconds + 60).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    rate = re.search(r"Transfer/sec:\s+([\d.]+\w+)", out).group(1)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    socket_errors = re.search(r"Socket errors: (.*)", out)
    return rps, rate, (errors.group(1) if errors else "0"), (socket_errors.group(1) if socket_errors else "")


def http_load(tool, port, path, connections, seconds):
    out = subprocess.run([tool, "127.0.0.1", str(port), path, str(connections), str(seconds)],
                         capture_output=True, text=True, timeout=seconds + 60).stdout
    m = re.search(r"requests (\d+) bytes (\d+) errors (\d+) reconnects (\d+)", out)
    n, body = int(m.group(1)), int(m.group(2))
    return n / seconds, "%.1fMB" % (body / seconds / 1e6), m.group(3), "reconnects " + m.group(4)


def measure(name, pid, port, path, connections, seconds, load):
    before = cpu_seconds(pid)
    if load == "wrk":
        rps, rate, errors, note = wrk("http://127.0.0.1:%d%s" % (port, path), connections, seconds)
    else:
        rps, rate, errors, note = http_load(load, port, path, connections, seconds)
    cpu = cpu_seconds(pid) - before
    per_request_us = cpu / (rps * seconds) * 1e6 if rps else 0
    print("| %s | %s | %s | %.0f | %s | %.0f %% | %.1f µs | %s %s |" % (
        os.path.basename(load), name, path.rsplit("/", 1)[-1], rps, rate, 100 * cpu / seconds,
        per_request_us, errors, note), flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--nginx", default="/usr/sbin/nginx")
    ap.add_argument("--connections", type=int, default=100)
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--load", default=os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                   "..", "build", "bench", "http_load"),
                    help="the large-read load client (built with the project)")
    args = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="mv-bench-http-")
    procs = []
    try:
        rtmp_port, http_port, nginx_port = free_port(), free_port(), free_port()
        # A host the configuration names no virtual host for serves from "_default_".
        stream = os.path.join(tmp, "_default_", "cam")
        os.makedirs(stream)
        with open(os.path.join(stream, "live.m3u8"), "w") as f:
            f.write(PLAYLIST)
        with open(os.path.join(stream, "12.ts"), "wb") as f:
            f.write(os.urandom(1 << 20))
        with open(os.path.join(tmp, "config.xml"), "w") as f:
            f.write("<config><rtmp><port>%d</port></rtmp><http><port>%d</port></http>"
                    "<rtsp><enable>false</enable></rtsp></config>" % (rtmp_port, http_port))
        log = open(os.path.join(tmp, "server.log"), "wb")
        server = subprocess.Popen([os.path.abspath(args.bin)], cwd=tmp, stdout=subprocess.DEVNULL,
                                  stderr=log)
        procs.append(server)
        # The same files under the same URLs, from nginx's defaults for static files.
        conf = os.path.join(tmp, "nginx.conf")
        with open(conf, "w") as f:
            f.write("""daemon off; master_process off; worker_processes 1; pid %(t)s/nginx.pid;
error_log %(t)s/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off; sendfile on; tcp_nopush on; keepalive_requests 1000000;
  client_body_temp_path %(t)s; proxy_temp_path %(t)s; fastcgi_temp_path %(t)s;
  uwsgi_temp_path %(t)s; scgi_temp_path %(t)s;
  types { application/vnd.apple.mpegurl m3u8; video/MP2T ts; }
  server {
    listen 127.0.0.1:%(port)d;
    location = /live/cam.m3u8 { alias %(s)s/live.m3u8; }
    location /live/cam/ { alias %(s)s/; }
  }
}
""" % {"t": tmp, "port": nginx_port, "s": stream})
        nginx = subprocess.Popen([args.nginx, "-c", conf, "-p", tmp], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        procs.append(nginx)
        wait_port(http_port)
        wait_port(nginx_port)

        print("| client | server | file | requests/s | transfer/s | server CPU | CPU per request | errors |")
        print("|---|---|---|---:|---:|---:|---:|---|")
        for load, path in (("wrk", "/live/cam.m3u8"), (args.load, "/live/cam.m3u8"),
                           (args.load, "/live/cam/12.ts")):
            for name, pid, port in (("morvalentix", server.pid, http_port),
                                    ("nginx", nginx.pid, nginx_port)):
                measure(name, pid, port, path, args.connections, args.seconds, load)
    finally:
        for p in procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
