#!/usr/bin/env python3
"""Fan-out benchmark: one publisher at about 2 Mbit/s and N RTMP viewers on loopback.

For each N it reports the server's CPU use (percent of one core, from /proc), its RSS with the
growth per viewer, each viewer's received rate (min / median / max), and whether every viewer got
the whole stream (the same coded frames as the publisher sent). See bench/README.md.

With --protocol rtsp-tcp or rtsp-udp the viewers play the RTMP-published stream over RTSP instead
(RTP interleaved on the RTSP connection, or over UDP); they join once the stream runs, so instead
of the whole stream the report counts the RTP packets each viewer lost (sequence gaps).

With --protocol http-flv or ws-flv the viewers play it as HTTP-FLV (chunked) or WebSocket-FLV
(flv_viewers). The server answers an FLV request for a stream that is not live with a 404, so
these viewers always join a live stream as with --burst (1000 connections per second unless
--burst says otherwise); give the RTMP run the same --burst to compare.

  python3 bench/fanout.py --bin build/morvalentix --viewers 100,500,1000,2000
  python3 bench/fanout.py --bin build/morvalentix --protocol rtsp-tcp --viewers 100,500,1000
  python3 bench/fanout.py --url rtmp://127.0.0.1:1935/live/bench --pid 1234 --viewers 1000
  python3 bench/fanout.py --viewers 10000 --burst 1000 --server-cpu 1 --viewer-cpus 2-5
  python3 bench/fanout.py --protocol http-flv --viewers 1000 --burst 1000 --server-cpu 1 --viewer-cpus 2-7

With --burst RATE the stream is live first and the viewers join it in a burst of RATE
connections per second; each viewer's time to first video (from its connect to its first coded
video frame) is reported as median, 95th percentile and maximum, and a viewer counts as fed when
it received video at the full frame rate from its first frame to the end.
"""

import argparse
import math
import os
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

import memory_map
from stall_probe import Probe

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from attack_clients import cpu_seconds, rss_kib  # noqa: E402
CLK_TCK = os.sysconf("SC_CLK_TCK")
# The --protocol values played by flv_viewers, and its mode for each.
FLV_MODES = {"http-flv": "http", "ws-flv": "ws"}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# The UDP viewers' RTP and RTCP ports: below the kernel's ephemeral range, where free_port puts the
# server's listeners, and below the RTP pool the server sends from (30000 to 60000 by default).
# The server refuses a SETUP that names one of its own ports, and ephemeral pairs for thousands of
# viewers would now and then cover one. 10000-19999 is left to the end-to-end tests' clients,
# which may run beside a benchmark.
VIEWER_UDP_PORTS = ((20000, 30000), (2000, 10000))


def viewer_port_ranges(shares):
    """A FIRST-LAST range of VIEWER_UDP_PORTS for each viewer process of `shares` viewers: four
    ports a viewer (RTP and RTCP of two media), and an eighth more to step past pairs another
    program holds."""
    ranges, segments = [], list(VIEWER_UDP_PORTS)
    for share in shares:
        need = share * 4 + share // 8 + 8
        while segments and segments[0][1] - segments[0][0] < need:
            segments.pop(0)
        if not segments:
            raise SystemExit("not enough UDP ports below the ephemeral range for %d RTSP viewers"
                             % sum(shares))
        first, end = segments[0]
        ranges.append("%d-%d" % (first, first + need - 1))
        segments[0] = (first + need, end)
    return ranges


def make_clip(path, seconds):
    """720p H.264 at about 1.9 Mbit/s plus 128 kbit/s AAC: about 2 Mbit/s on the wire."""
    if os.path.exists(path):
        return
    subprocess.run(
        ["ffmpeg", "-hide_banner", "-loglevel", "error", "-y",
         "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25",
         "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100",
         "-t", str(seconds), "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "1900k",
         "-maxrate", "1900k", "-bufsize", "1900k", "-g", "50", "-bf", "0", "-pix_fmt", "yuv420p",
         "-c:a", "aac", "-b:a", "128k", "-f", "flv", path], check=True)


def count_frames(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-count_packets", "-show_entries",
                          "stream=codec_type,nb_read_packets", "-of", "csv=p=0", path],
                         check=True, capture_output=True, text=True).stdout
    counts = {}
    for line in out.split():
        kind, n = line.split(",")
        counts[kind] = int(n)
    return counts.get("video", 0), counts.get("audio", 0)


def user_seconds(pid):
    """The user-space part of cpu_seconds: our code and the coroutine library, without the kernel's
    socket work (which on loopback also carries the viewers' receive path)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) / CLK_TCK


def pinned(cpus, argv):
    """argv run on the CPUs given as taskset's list (e.g. "1" or "2-5"), or anywhere if None."""
    return (["taskset", "-c", cpus] + argv) if cpus else argv


def cpu_list(spec):
    """The CPUs of a taskset list such as "2-5,7"."""
    out = []
    for part in spec.split(","):
        lo, _, hi = part.partition("-")
        out.extend(range(int(lo), int(hi or lo) + 1))
    return out


def raise_fd_limit(n):
    """Room for n connections at both ends: the children (server, viewers) inherit the limit."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = n + 4096
    for lim in ((max(hard, want), max(hard, want)), (hard, hard)):
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, lim)
            return lim[0]
        except (ValueError, OSError):
            continue
    return soft


def tcp_ext(name):
    """One of the kernel's TCP counters (TcpExt in /proc/net/netstat), machine-wide."""
    with open("/proc/net/netstat") as f:
        lines = f.read().splitlines()
    for head, vals in zip(lines[::2], lines[1::2]):
        if head.startswith("TcpExt:"):
            return dict(zip(head.split()[1:], map(int, vals.split()[1:]))).get(name, 0)
    return 0


def listen_overflows():
    """The kernel's count of connections dropped for a full accept queue (all listeners)."""
    return tcp_ext("ListenOverflows")


def memory_report(args, pid, n, before):
    """With --memory: where the server's RSS growth per viewer went (heap, anonymous mappings, that
    is coroutine stacks and large blocks), and how deep its coroutine stacks were used."""
    if not args.memory or not pid:
        return
    after = memory_map.breakdown(pid)
    st = memory_map.stacks(pid, args.stack_kib)
    line = "      memory per viewer: heap %+.1f KiB  stacks and large blocks %+.1f KiB  other %+.1f KiB" % (
        (after["heap"] - before["heap"]) / n, (after["anon"] - before["anon"]) / n,
        (after["other"] - before["other"]) / n)
    if st:
        depths = sorted(d * 4 for _, d in st)
        line += "  |  %d stacks, %.1f KiB resident each, depth KiB med %d p99 %d max %d" % (
            len(st), sum(p for p, _ in st) * 4.0 / len(st), depths[len(depths) // 2],
            depths[min(len(depths) - 1, int(len(depths) * 0.99))], depths[-1])
    print(line)


def percentile(values, p):
    if not values:
        return float("nan")
    v = sorted(values)
    return v[min(len(v) - 1, int(math.ceil(p / 100.0 * len(v))) - 1)]


def start_server(binary, workdir, port, extra_config="", cpus=None, rtmp_config="", rtsp_port=0,
                 http_port=0):
    """Starts the server on `port` with HTTP off and RTSP off, or each on its port when one is given
    (plus `extra_config`, more elements of <config>, and `rtmp_config`, more elements of <rtmp>),
    and waits until it accepts connections."""
    # Connecting a thousand viewers can take longer than the default time a connection may stay
    # without playing.
    rtsp = ("<rtsp><enable>true</enable><port>%d</port><roletimeout>600</roletimeout>"
            "<maxclientsessions>0</maxclientsessions></rtsp>" % rtsp_port
            if rtsp_port
            else "<rtsp><enable>false</enable></rtsp>")
    http = ("<http><enable>true</enable><port>%d</port></http>" % http_port
            if http_port
            else "<http><enable>false</enable></http>")
    with open(os.path.join(workdir, "config.xml"), "w") as f:
        f.write("<config><rtmp><port>%d</port>%s</rtmp>%s%s%s</config>"
                % (port, rtmp_config, http, rtsp, extra_config))
    log = open(os.path.join(workdir, "server.log"), "wb")
    proc = subprocess.Popen(pinned(cpus, [os.path.abspath(binary)]), cwd=workdir, stderr=log,
                            stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    if accepting(port, proc):
        return proc
    proc.kill()
    raise SystemExit("server did not start; see %s" % log.name)


def wait_log(log, pattern, pub, what):
    """Waits up to 60 s for a line of the server's log; ends the publisher `pub` and the run when
    none comes."""
    line = re.compile(pattern, re.M)
    deadline = time.time() + 60
    while time.time() < deadline:
        with open(log, "rb") as f:
            if line.search(f.read().decode("utf-8", "replace")):
                return
        time.sleep(0.1)
    pub.kill()
    raise SystemExit("the publisher did not %s within 60 s; see %s" % (what, log))


def accepting(port, proc, seconds=10):
    """Whether `port` on loopback accepts connections within `seconds` while `proc` runs."""
    deadline = time.time() + seconds
    while time.time() < deadline and proc.poll() is None:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def write_nginx_conf(work, port, application=""):
    """The reference's configuration in `work`: nginx-rtmp as one process (no master, one worker),
    live only, chunk size 4096, plus `application`, more directives of its live application."""
    os.makedirs(os.path.join(work, "logs"), exist_ok=True)
    with open(os.path.join(work, "nginx.conf"), "w") as f:
        f.write("load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
                "daemon off; master_process off; worker_processes 1;\n"
                "error_log %s/logs/error.log warn; pid %s/nginx.pid;\n"
                "events { worker_connections 8192; }\n"
                "rtmp { server { listen 127.0.0.1:%d; chunk_size 4096;\n"
                " application live { live on; record off;%s } } }\n"
                % (work, work, port, application))


def start_perf(args, pid):
    """With --perf: a profile of the server over the first 8 s of the window (it costs the server
    some CPU of its own: figures of a profiled run are not for comparison)."""
    if not args.perf or not pid:
        return None
    return subprocess.Popen(["perf", "record", "-e", "cpu-clock", "-g", "-p", str(pid), "-o",
                             args.perf + ".%s.%d" % (args.protocol, pid), "--", "sleep",
                             str(min(8, args.window))],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def run_once(args, n, clip, frames, host, port, app, stream, pid):
    rss0 = rss_kib(pid) if pid else 0  # before any viewer: the server's own baseline
    mem0 = memory_map.breakdown(pid) if args.memory and pid else None
    procs = start_viewers(args, n, host, port, app, stream)
    for p in procs:
        line = p.stdout.readline()
        if not line.startswith("ready"):
            for q in procs:
                q.kill()
            raise SystemExit("viewers did not get ready: %r" % line)
    url = "rtmp://%s:%d/%s/%s" % (host, port, app, stream)
    pub = subprocess.Popen(pinned(args.publisher_cpu or args.viewer_cpus, [
        "ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-stream_loop", str(args.loops - 1),
        "-i", clip, "-c", "copy", "-f", "flv", url]), stdin=subprocess.DEVNULL)
    # Measure the middle of the run: after start-up, before the end.
    time.sleep(args.warmup)
    t0, c0, u0 = time.time(), cpu_seconds(pid) if pid else 0.0, user_seconds(pid) if pid else 0.0
    perf = start_perf(args, pid)
    time.sleep(args.window)
    t1, c1, u1 = time.time(), cpu_seconds(pid) if pid else 0.0, user_seconds(pid) if pid else 0.0
    rss1 = rss_kib(pid) if pid else 0
    if perf:
        perf.wait()
    memory_report(args, pid, n, mem0)
    pub.wait()
    rates, whole, errors = [], 0, 0
    want_v, want_a = frames[0] * args.loops, frames[1] * args.loops
    for f in viewer_lines(procs):
        nbytes, video, audio = int(f[3]), int(f[5]), int(f[7])
        first, last, err = int(f[9]), int(f[11]), int(f[13])
        errors += err
        whole += video == want_v and audio == want_a
        span = max(last - first, 1) / 1000.0
        rates.append(nbytes * 8 / span / 1e6)
    cpu = (c1 - c0) / (t1 - t0) * 100 if pid else float("nan")
    user = (u1 - u0) / (t1 - t0) * 100 if pid else float("nan")
    print("N=%5d  cpu %6.1f%% of a core (user %.1f%%)  (%.3f%% per viewer)  rss %7.1f MiB  "
          "+%.1f KiB/viewer  rate Mbit/s min %.2f med %.2f max %.2f  whole stream %d/%d  errors %d  "
          "(load average %.1f)" % (
              n, cpu, user, cpu / n if pid else float("nan"), rss1 / 1024.0, (rss1 - rss0) / n,
              min(rates), statistics.median(rates), max(rates), whole, n, errors,
              os.getloadavg()[0]))
    sys.stdout.flush()
    return cpu, user


def start_viewers(args, n, host, port, app, stream, rate=None):
    """The viewers, split over --viewer-procs processes pinned round robin to --viewer-cpus."""
    procs = max(1, min(args.viewer_procs or 1, n))
    cpus = cpu_list(args.viewer_cpus) if args.viewer_cpus else [None]
    out = []
    for k in range(procs):
        share = n // procs + (1 if k < n % procs else 0)
        argv = [args.viewer_bin, host, str(port), app, stream, str(share), "3"]
        if args.protocol in FLV_MODES:
            argv = [args.flv_viewer_bin, FLV_MODES[args.protocol], host, str(args.http_port), app,
                    stream, str(share), "3"]
        if rate:
            argv.append("%g" % (rate / procs))
        cpu = cpus[k % len(cpus)]
        out.append(subprocess.Popen(pinned(None if cpu is None else str(cpu), argv),
                                    stdout=subprocess.PIPE, text=True))
    return out


def viewer_lines(procs):
    """Waits for the viewer processes and yields the fields of each "viewer" line."""
    for p in procs:
        out, _ = p.communicate()
        for line in out.splitlines():
            f = line.split()
            if f and f[0] == "viewer":
                yield f


def run_burst(args, n, clip, frames, host, port, app, stream, pid, feed=None):
    """The stream is live first; then n viewers join in a burst of --burst connections/s. `feed`
    (argv tail, stdout) replaces the RTMP publish: the floor reads the FLV from its stdin. Returns
    the server's CPU (percent of one core) over the window."""
    lead = 3.0
    # Room for a server that takes longer than the burst to serve everyone (a saturated one may
    # need several times as long, and viewers give up after 30 s without a play reply).
    need = lead + 3 * n / args.burst + 30 + args.warmup + args.window + 4
    loops = max(args.loops, int(math.ceil(need / 10.0)))
    url = "rtmp://%s:%d/%s/%s" % (host, port, app, stream)
    out, stdout = (["-f", "flv", url], None) if feed is None else feed
    t_pub = time.time()
    pub = subprocess.Popen(pinned(args.publisher_cpu or args.viewer_cpus, [
        "ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-stream_loop", str(loops - 1),
        "-i", clip, "-c", "copy"] + out), stdin=subprocess.DEVNULL, stdout=stdout)
    time.sleep(lead)
    # On a loaded machine ffmpeg may take longer than the lead to publish, and an FLV viewer of a
    # stream that is not live yet gets a 404: with our server's log at hand, the burst waits for
    # the publish.
    log = getattr(args, "server_log", None)
    if log and feed is None:
        wait_log(log, r"\) publish %s$" % re.escape(stream), pub, "publish")
    rss0 = rss_kib(pid) if pid else 0
    mem0 = memory_map.breakdown(pid) if args.memory and pid else None
    overflows0 = listen_overflows()
    t_burst = time.time()
    procs = start_viewers(args, n, host, port, app, stream, rate=args.burst)
    played = failed = 0
    for p in procs:
        f = p.stdout.readline().split()
        if len(f) < 3 or f[0] != "ready":
            for q in procs:
                q.kill()
            pub.kill()
            raise SystemExit("viewers did not get ready: %r" % f)
        played += int(f[1])
        failed += int(f[2])
    t_ready = time.time() - t_burst
    overflows = listen_overflows() - overflows0
    time.sleep(args.warmup)
    t0, c0, u0 = time.time(), cpu_seconds(pid) if pid else 0.0, user_seconds(pid) if pid else 0.0
    # Receive windows that closed during the window: viewers that did not read as fast as they
    # were sent to. Each costs the sender's kernel probes and wake-ups, so a round with many
    # spends more CPU for the same stream; it measures the viewers' machine, not the server.
    zero0 = tcp_ext("TCPToZeroWindowAdv")
    # How long the event thread is held at a time (a flush to every viewer among it); the floor
    # speaks no RTMP and is not probed.
    probe = Probe(port) if args.probe and feed is None else None
    if probe:
        probe.start()
    time.sleep(args.window)
    t1, c1, u1 = time.time(), cpu_seconds(pid) if pid else 0.0, user_seconds(pid) if pid else 0.0
    zero_windows = tcp_ext("TCPToZeroWindowAdv") - zero0
    if probe:
        probe.running = False
        probe.join()
    rss1 = rss_kib(pid) if pid else 0
    memory_report(args, pid, n, mem0)
    pub.wait()
    # The frame rate the publisher really kept (-re on a loaded machine may fall behind 25/s):
    # a viewer is measured against what was sent, not against the clip's nominal rate.
    fps = frames[0] * loops / (time.time() - t_pub)
    ttfv, rates, fed, starved, errors = [], [], 0, 0, 0
    lines = list(viewer_lines(procs))
    # A viewer's rate is taken up to the end of the stream, so one that stalled shows it.
    end = max([int(f[11]) for f in lines] or [0])
    for f in lines:
        nbytes, video = int(f[3]), int(f[5])
        first, last, err = int(f[9]), int(f[11]), int(f[13])
        start, first_video = int(f[15]), int(f[17])
        errors += err
        if first_video < 0:
            starved += 1
            continue
        ttfv.append((first_video - start) / 1000.0)
        span = max(last - first_video, 1) / 1000.0
        rates.append(nbytes * 8 / max(end - first, 1) * 1000.0 / 1e6)
        # Full rate: the frames sent from its first one on, with a little slack for the ends.
        if not err and video >= 0.98 * fps * span - 2:
            fed += 1
        else:
            starved += 1
    cpu = (c1 - c0) / (t1 - t0) * 100 if pid else float("nan")
    user = (u1 - u0) / (t1 - t0) * 100 if pid else float("nan")
    print("N=%5d %s burst %d/s  connected %d failed %d (all in %.1f s, listen overflows %d)  "
          "first video s med %.2f p95 %.2f "
          "max %.2f  cpu %5.1f%% of a core (user %.1f%%)  rss %7.1f MiB  +%.1f KiB/viewer  "
          "rate Mbit/s min %.2f med %.2f max %.2f  fed %d/%d  starved %d  errors %d  "
          "zero windows %d%s  (publisher %.1f fps, load average %.1f)" % (
              n, args.protocol, args.burst, played, failed, t_ready, overflows, percentile(ttfv, 50), percentile(ttfv, 95),
              max(ttfv) if ttfv else float("nan"), cpu, user, rss1 / 1024.0, (rss1 - rss0) / n,
              min(rates) if rates else 0, statistics.median(rates) if rates else 0,
              max(rates) if rates else 0, fed, n, starved, errors, zero_windows,
              "  " + probe.summary() if probe else "", fps, os.getloadavg()[0]))
    sys.stdout.flush()
    return cpu


def run_floor(args, n, clip, frames, work, rounds):
    """Our server and the floor (bench/flv_floor.c) in turn, `rounds` times each, with the same
    HTTP-FLV viewers, pinning and clip: prints each run and the ratio of the mean CPU figures."""
    floor_bin = os.path.join(os.path.dirname(os.path.abspath(args.viewer_bin)), "flv_floor")
    ours, floor = [], []
    for r in range(rounds):
        for kind in ("ours", "floor"):
            port, args.http_port = free_port(), free_port()
            print("round %d: %s" % (r + 1, kind))
            sys.stdout.flush()
            # The floor serves HTTP-FLV; our server is watched as --floor-protocol says.
            args.protocol = args.floor_protocol if kind == "ours" else "http-flv"
            if kind == "ours":
                rtmp_config = "<hashls>false</hashls><hasdash>false</hasdash>"
                if args.waitsleep:
                    rtmp_config += "<waitsleep>%d</waitsleep>" % args.waitsleep
                server = start_server(args.bin, work, port, cpus=args.server_cpu,
                                      rtmp_config=rtmp_config, http_port=args.http_port)
                feed = None
                args.server_log = os.path.join(work, "server.log")
            else:
                server = subprocess.Popen(pinned(args.server_cpu, [
                    floor_bin, str(args.http_port), str(args.waitsleep or 350)]),
                    stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
                feed = (["-f", "flv", "-"], server.stdin)
            try:
                cpu = run_burst(args, n, clip, frames, "127.0.0.1", port, "live", "bench", server.pid,
                                feed=feed)
                (ours if kind == "ours" else floor).append(cpu)
            finally:
                if server.stdin:
                    server.stdin.close()
                server.send_signal(signal.SIGTERM)
                server.wait(10)
    mean_ours, mean_floor = statistics.mean(ours), statistics.mean(floor)
    print("N=%5d  ours %s  floor %s  mean %.1f%% / %.1f%% of a core  ratio %.2f" % (
        n, " ".join("%.1f%%" % c for c in ours), " ".join("%.1f%%" % c for c in floor),
        mean_ours, mean_floor, mean_ours / mean_floor if mean_floor else float("nan")))
    sys.stdout.flush()


def run_rtsp(args, n, clip, port, rtsp_port, pid, feed=None):
    """RTMP publisher, N RTSP viewers that join once the stream runs. `feed` (argv tail, stdout)
    replaces the RTMP publish: the UDP floor reads the FLV from its stdin. Returns the server's CPU
    and its user-space part (percent of one core) over the window."""
    transport = args.protocol.split("-", 1)[1]
    url = "rtmp://127.0.0.1:%d/live/bench" % port
    out, stdout = (["-f", "flv", url], None) if feed is None else feed
    # The viewers can only join a running stream, and connecting many of them takes a while: the
    # stream runs until the window has been measured.
    pub = subprocess.Popen(pinned(args.publisher_cpu or args.viewer_cpus, [
        "ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-stream_loop", "-1", "-i", clip,
        "-c", "copy"] + out), stdin=subprocess.DEVNULL, stdout=stdout)
    # The RTSP output describes the stream from its sequence headers: a viewer that comes before
    # them is refused, which a loaded machine's slow publisher start made of every viewer.
    log = getattr(args, "server_log", None)
    if log and feed is None:
        wait_log(log, r"inital video sps_pps", pub, "send its video sequence header")
        wait_log(log, r"inital acc header", pub, "send its audio sequence header")
    else:
        time.sleep(2.0)  # the UDP floor answers at once; the feed's first frames reach it meanwhile
    rss0 = rss_kib(pid)
    mem0 = memory_map.breakdown(pid) if args.memory and pid else None
    # One viewer process reads about a gigabit a second at most: more viewers, more processes.
    procs = max(1, min(args.viewer_procs or (n + 249) // 250, n))
    cpus = cpu_list(args.viewer_cpus) if args.viewer_cpus else [None]
    viewers = []
    shares = [n // procs + (1 if i < n % procs else 0) for i in range(procs)]
    ports = viewer_port_ranges(shares) if transport == "udp" else [None] * procs
    for i, share in enumerate(shares):
        cpu = cpus[i % len(cpus)]
        argv = [args.rtsp_viewer_bin, "127.0.0.1", str(rtsp_port),
                "rtsp://127.0.0.1:%d/live/bench" % rtsp_port, str(share), "3", transport]
        if ports[i]:
            argv.append(ports[i])
        viewers.append(subprocess.Popen(pinned(None if cpu is None else str(cpu), argv),
                                        stdout=subprocess.PIPE, text=True))
    for v in viewers:
        line = v.stdout.readline()
        if not line.startswith("ready"):
            for w in viewers:
                w.kill()
            pub.kill()
            raise SystemExit("viewers did not get ready: %r" % line)
    time.sleep(args.warmup)
    t0, c0, u0 = time.time(), cpu_seconds(pid), user_seconds(pid)
    perf = start_perf(args, pid)
    probe = Probe(port) if args.probe and feed is None else None
    if probe:
        probe.start()
    time.sleep(args.window)
    t1, c1, u1 = time.time(), cpu_seconds(pid), user_seconds(pid)
    if probe:
        probe.running = False
        probe.join()
    rss1 = rss_kib(pid)
    if perf:
        perf.wait()
    memory_report(args, pid, n, mem0)
    if pub.poll() is not None:
        # A publisher gone before the end leaves the viewers without media: say how it ended (a
        # negative code is the signal that ended it).
        print("publisher ended early with code %d" % pub.returncode)
    pub.terminate()
    pub.wait()
    out = "".join(v.communicate()[0] for v in viewers)
    rates, lost, errors, video = [], [], 0, []
    for line in out.splitlines():
        f = line.split()
        if not f or f[0] != "viewer":
            continue
        nbytes, first, last = int(f[3]), int(f[9]), int(f[11])
        errors += int(f[13])
        lost.append(int(f[15]))
        video.append(int(f[5]))
        rates.append(nbytes * 8 / max((last - first) / 1000.0, 0.001) / 1e6)
    cpu = (c1 - c0) / (t1 - t0) * 100
    user = (u1 - u0) / (t1 - t0) * 100
    print("N=%5d  %s  cpu %6.1f%% of a core (user %.1f%%)  (%.3f%% per viewer)  rss %7.1f MiB  "
          "+%.1f KiB/viewer  rate Mbit/s min %.2f med %.2f max %.2f  video units min %d max %d  "
          "lost packets %d (viewers %d)  errors %d%s  (load average %.1f)" % (
              n, args.protocol, cpu, user, cpu / n, rss1 / 1024.0, (rss1 - rss0) / n, min(rates),
              statistics.median(rates), max(rates), min(video), max(video), sum(lost),
              sum(1 for x in lost if x), errors, "  " + probe.summary() if probe else "",
              os.getloadavg()[0]))
    sys.stdout.flush()
    return cpu, user


def run_rtp_floor(args, n, clip, frames, work, rounds):
    """Per round, each of --rtp-kinds in turn: RTMP viewers of our server, RTSP viewers of it over
    UDP and over TCP, and the UDP floor (bench/rtp_floor.c) in its modes, all with the same
    pinning and clip; prints each run, then the mean CPU of each kind and their ratios."""
    floor_bin = os.path.join(os.path.dirname(os.path.abspath(args.viewer_bin)), "rtp_floor")
    kinds = args.rtp_kinds.split(",")
    figures = {k: [] for k in kinds}
    for r in range(rounds):
        for kind in kinds:
            port, rtsp_port = free_port(), free_port()
            print("round %d: %s (load average %s)" % (
                r + 1, kind, " ".join("%.1f" % x for x in os.getloadavg())))
            sys.stdout.flush()
            feed = None
            if kind.startswith("floor"):
                mode = kind.partition("-")[2] or "gso"
                server = subprocess.Popen(pinned(args.server_cpu, [
                    floor_bin, str(rtsp_port), str(args.waitsleep or 350), mode]),
                    stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
                feed = (["-f", "flv", "-"], server.stdin)
                args.protocol = "rtsp-udp"
                time.sleep(0.2)
            else:
                args.protocol = kind
                rtmp_config = "<hashls>false</hashls><hasdash>false</hasdash>"
                if args.waitsleep:
                    rtmp_config += "<waitsleep>%d</waitsleep>" % args.waitsleep
                server = start_server(args.bin, work, port, cpus=args.server_cpu,
                                      rtmp_config=rtmp_config,
                                      rtsp_port=0 if kind == "rtmp" else rtsp_port)
                args.server_log = os.path.join(work, "server.log")
            try:
                if kind == "rtmp":
                    fig = run_once(args, n, clip, frames, "127.0.0.1", port, "live", "bench",
                                   server.pid)
                else:
                    fig = run_rtsp(args, n, clip, port, rtsp_port, server.pid, feed=feed)
                figures[kind].append(fig)
            finally:
                if server.stdin:
                    server.stdin.close()  # the floor prints its send counts at the end of input
                    try:
                        server.wait(5)
                    except subprocess.TimeoutExpired:
                        pass
                if server.poll() is None:
                    server.send_signal(signal.SIGTERM)
                    server.wait(10)
                if args.keep_logs and not kind.startswith("floor"):
                    os.makedirs(args.keep_logs, exist_ok=True)
                    shutil.copy(os.path.join(work, "server.log"),
                                os.path.join(args.keep_logs, "%s.round%d.log" % (kind, r + 1)))
    mean = {k: statistics.mean(c for c, _ in v) for k, v in figures.items() if v}
    for k in kinds:
        print("N=%5d  %-16s cpu %s  user %s  mean %.1f%% of a core" % (
            n, k, " ".join("%.1f%%" % c for c, _ in figures[k]),
            " ".join("%.1f%%" % u for _, u in figures[k]), mean[k]))
    pairs = [(a, b) for a in kinds for b in kinds
             if a != b and (b == "rtmp" or (b.startswith("floor") and not a.startswith("floor")))]
    for a, b in pairs:
        print("N=%5d  %s / %s = %.2f" % (n, a, b, mean[a] / mean[b] if mean[b] else float("nan")))
    sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", help="server binary to start (default: build/morvalentix)")
    ap.add_argument("--url", help="use a running server instead: rtmp://host:port/app/stream")
    ap.add_argument("--pid", type=int, help="pid of that running server, for CPU and RSS")
    ap.add_argument("--viewers", default="100,500,1000,2000")
    ap.add_argument("--viewer-bin", default=None, help="rtmp_viewers (built in <build>/bench)")
    ap.add_argument("--protocol", default="rtmp", choices=("rtmp", "rtsp-tcp", "rtsp-udp", "http-flv", "ws-flv"),
                    help="how the viewers play the RTMP-published stream (rtsp-*: over RTSP; "
                         "http-flv, ws-flv: as FLV over HTTP or WebSocket, joining it live)")
    ap.add_argument("--loops", type=int, default=3, help="times the 10 s clip is published")
    ap.add_argument("--warmup", type=float, default=4.0)
    ap.add_argument("--window", type=float, default=20.0)
    ap.add_argument("--burst", type=float, default=0,
                    help="viewers join the live stream at this many connections per second")
    ap.add_argument("--server-cpu", help="taskset CPU list for the server (e.g. 1)")
    ap.add_argument("--viewer-cpus", help="taskset CPU list for the viewers and the publisher (e.g. 2-5)")
    ap.add_argument("--publisher-cpu", help="taskset CPU list for the publisher (default: the viewers')")
    ap.add_argument("--gop-cache", action="store_true",
                    help="turn the server's GOP cache on (late viewers start at the last key frame)")
    ap.add_argument("--viewer-procs", type=int, default=0,
                    help="viewer processes sharing the viewers (RTMP default 1, pinned round robin to "
                         "--viewer-cpus; RTSP default one per 250 viewers)")
    ap.add_argument("--waitsleep", type=int, default=0,
                    help="the server's batch interval in ms (its <waitsleep>; default 350): a "
                         "longer one means fewer, larger writes per viewer, and more latency")
    ap.add_argument("--probe", action="store_true",
                    help="an RTMP handshake every 20 ms through the window (a burst or RTSP run); prints its "
                         "round trips (how long the server's thread was held at a time)")
    ap.add_argument("--memory", action="store_true",
                    help="also report where the RSS growth went and how deep the coroutine stacks "
                         "were used (bench/memory_map.py; reads the server's pagemap)")
    ap.add_argument("--floor-protocol", default="http-flv", choices=("http-flv", "rtmp"),
                    help="how our server's viewers watch in --floor runs (the floor's always HTTP-FLV)")
    ap.add_argument("--floor", type=int, default=0, metavar="ROUNDS",
                    help="HTTP-FLV against the floor (bench/flv_floor.c): our server and the floor "
                         "in turn, ROUNDS times each (at least 2), then the CPU ratio")
    ap.add_argument("--rtp-floor", type=int, default=0, metavar="ROUNDS",
                    help="RTSP over UDP against the UDP floor (bench/rtp_floor.c) and RTMP: each of "
                         "--rtp-kinds in turn, ROUNDS times (at least 2), then the CPU ratios")
    ap.add_argument("--rtp-kinds", default="rtmp,rtsp-udp,floor,rtsp-tcp",
                    help="the runs of a --rtp-floor round: rtmp, rtsp-udp, rtsp-tcp (our server) "
                         "and floor, floor-connected, floor-plain (the floor's send modes)")
    ap.add_argument("--perf", metavar="PREFIX",
                    help="record a profile of the server (perf record -g, 8 s of the window) into "
                         "PREFIX.<protocol>.<pid> (RTMP viewers without --burst, and RTSP)")
    ap.add_argument("--keep-logs", metavar="DIR",
                    help="keep our server's log of every run in DIR")
    ap.add_argument("--stack-kib", type=int, default=0,
                    help="with --memory, on a kernel that does not report guard pages: the mapping "
                         "size of one coroutine stack")
    args = ap.parse_args()
    root = os.path.dirname(HERE)
    args.bin = args.bin or os.path.join(root, "build", "morvalentix")
    args.viewer_bin = args.viewer_bin or os.path.join(os.path.dirname(os.path.abspath(args.bin)),
                                                      "bench", "rtmp_viewers")
    args.rtsp_viewer_bin = os.path.join(os.path.dirname(os.path.abspath(args.viewer_bin)), "rtsp_viewers")
    args.flv_viewer_bin = os.path.join(os.path.dirname(os.path.abspath(args.viewer_bin)), "flv_viewers")
    args.http_port = 0
    if args.floor:
        args.protocol = args.floor_protocol
        # The floor's viewers join a live stream (it has no other kind of start).
        args.burst = args.burst or 1000
        args.floor = max(args.floor, 2)
    if args.protocol in FLV_MODES:
        if args.url:
            raise SystemExit("--url is for RTMP viewers only")
        # A viewer of a stream that is not live gets a 404: FLV viewers join a live stream.
        args.burst = args.burst or 1000
    work = tempfile.mkdtemp(prefix="mv-bench-")
    try:
        clip = os.path.join(work, "clip.flv")
        make_clip(clip, 10)
        frames = count_frames(clip)
        if not args.burst:
            args.window = min(args.window, 10 * args.loops - args.warmup - 2)
        counts = [int(x) for x in args.viewers.split(",")]
        raise_fd_limit(max(counts))
        run = run_burst if args.burst else run_once
        for n in counts:
            if args.rtp_floor:
                run_rtp_floor(args, n, clip, frames, work, max(args.rtp_floor, 2))
                continue
            if args.floor:
                run_floor(args, n, clip, frames, work, args.floor)
                continue
            if args.url:
                rest = args.url.split("://", 1)[1]
                hostport, app, stream = rest.split("/", 2)
                host, _, port = hostport.partition(":")
                run(args, n, clip, frames, host, int(port or 1935), app, stream, args.pid)
                continue
            port = free_port()
            rtsp_port = free_port() if args.protocol.startswith("rtsp") else 0
            args.http_port = free_port() if args.protocol in FLV_MODES else 0
            rtmp_config = "<gopenable>true</gopenable>" if args.gop_cache else ""
            if args.waitsleep:
                rtmp_config += "<waitsleep>%d</waitsleep>" % args.waitsleep
            if args.http_port:
                # HTTP on for the FLV viewers, without the HLS and DASH packaging it would also
                # start for the stream: only the viewers differ from an RTMP run.
                rtmp_config += "<hashls>false</hashls><hasdash>false</hasdash>"
            # taskset execs the server, so the child's pid is the server's
            server = start_server(args.bin, work, port, cpus=args.server_cpu, rtmp_config=rtmp_config,
                                  rtsp_port=rtsp_port, http_port=args.http_port)
            args.server_log = os.path.join(work, "server.log")
            try:
                if rtsp_port:
                    run_rtsp(args, n, clip, port, rtsp_port, server.pid)
                else:
                    run(args, n, clip, frames, "127.0.0.1", port, "live", "bench", server.pid)
            finally:
                server.send_signal(signal.SIGTERM)
                server.wait(10)
                if args.keep_logs:
                    os.makedirs(args.keep_logs, exist_ok=True)
                    shutil.copy(os.path.join(work, "server.log"),
                                os.path.join(args.keep_logs, "%s.%d.%d.log"
                                             % (args.protocol, n, int(time.time()))))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
