#!/usr/bin/env python3
"""Ingest benchmark: N RTMP or RTSP publishers of the 30 fps B-frame clip with HLS and DASH on.

For each N it reports the server's CPU (percent of one core over a window in the middle of the
run) and its RSS growth per stream, how long the event thread was unresponsive (the round trip of
an RTMP handshake probe sent every 20 ms from its own connection), the packaging worker's
complaints in the log (refused frames, slow phases), and, for every segment the live playlists
and manifests list at the end of the window, whether it holds every frame the publisher sent
(ffprobe of each HLS segment, and of each DASH set's listed segments behind its initialisation
segment; a gap in the decoding times of one track is a lost frame).

  python3 bench/ingest.py --bin build/morvalentix --publishers 200
  python3 bench/ingest.py --bin build/morvalentix --nginx /usr/sbin/nginx --publishers 200
  python3 bench/ingest.py --bin build/morvalentix --ingest rtmp,rtsp --burst --publishers 200

With --nginx the same load runs against nginx-rtmp (its `hls on`, 5 s fragments, 15 s playlist;
`--nginx-dash` adds `dash on`) in turn with ours, --rounds times, and the CPU ratio is printed.
With --ingest rtmp,rtsp ours takes the same load once per protocol, the RTSP publishers pushing
with interleaved TCP (ffmpeg -f rtsp -rtsp_transport tcp), and the RTSP / RTMP ratios of CPU and
RSS growth are printed. --burst adds the RSS once every stream has ended: the publishers' clip
runs out, the server holds no publisher and its file writer nothing, and the RSS has stopped
falling (the heap's trim). With --floor build/bench/ingest_floor the floor program takes the
same publishers' bytes (over RTMP, or FLV over TCP with --floor-over flv) on the server's CPU and
writes the packagers' files with the fewest system calls, each round: the CPU of the kernel's own
work, and our ratio to it. See bench/README.md.
"""

import argparse
import collections
import concurrent.futures
import os
import threading
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import fanout  # noqa: E402  (free_port, cpu_seconds, rss_kib, pinned, raise_fd_limit)
import memory_map  # noqa: E402  (the RSS by kind of mapping)
from stall_probe import Probe  # noqa: E402
import mvtest  # noqa: E402  (the clip kinds the tests use)

# ["nice", "-n", N] in front of the server with --server-nice (a shared machine).
NICE = []
FPS = 30.0
AUDIO_FRAME_MS = 1024 * 1000.0 / 48000  # AAC at 48 kHz


def user_system_s(pid):
    """(user, system) CPU seconds of the whole process: what its own code costs against what the
    kernel does for it (reads, writes, wake-ups)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = float(os.sysconf("SC_CLK_TCK"))
    return int(fields[11]) / ticks, int(fields[12]) / ticks


def sched_ms(pid):
    """(ms on a CPU, ms runnable but waiting for one) of the server's event thread, from
    /proc/PID/task/PID/schedstat: the second says whether a stall was the machine's (other work
    on the CPU) or the server's own."""
    try:
        with open("/proc/%d/task/%d/schedstat" % (pid, pid)) as f:
            run_ns, wait_ns = f.read().split()[:2]
        return int(run_ns) / 1e6, int(wait_ns) / 1e6
    except OSError:
        return 0.0, 0.0


# The event thread's own file system calls (perf's syscall tracepoints, counted on that thread
# only, not the file writer's): any count over the window is file work on the event thread.
FILE_SYSCALLS = ["openat", "open", "creat", "unlink", "unlinkat", "rename", "renameat",
                 "renameat2", "mkdir", "mkdirat", "newfstatat", "newstat", "access",
                 "faccessat", "faccessat2", "ftruncate", "fsync", "fdatasync"]


# The whole process's system calls by kind (every thread: the event thread, the file writer),
# counted with perf's syscall tracepoints over the window: figures that do not depend on how busy
# the machine is, for ours and nginx-rtmp alike.
PROCESS_SYSCALLS = ["read", "readv", "recvfrom", "write", "writev", "pwrite64", "pread64",
                    "sendto", "sendmsg", "openat", "close", "rename", "renameat", "renameat2",
                    "unlink", "unlinkat", "ftruncate", "lseek", "newfstatat", "fstat", "statx",
                    "epoll_wait", "epoll_pwait",
                    "epoll_ctl", "futex", "copy_file_range", "fsync", "clock_gettime"]


class SyscallCount:
    """perf stat over the window, on the event thread alone (`events` = the file system calls) or
    on every thread of the process; None when perf or the tracepoints are not there."""

    def __init__(self, pid, events, whole_process):
        events = [e for e in events
                  if os.path.exists("/sys/kernel/tracing/events/syscalls/sys_enter_" + e)]
        self.proc = None
        if not events or not shutil.which("perf"):
            return
        target = ["-p", str(pid)] if whole_process else ["--no-inherit", "-t", str(pid)]
        self.proc = subprocess.Popen(
            ["perf", "stat", "-x", ","] + target +
            sum((["-e", "syscalls:sys_enter_" + e] for e in events), []),
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def stop(self):
        """{syscall: count} over the window, or None."""
        if self.proc is None:
            return None
        self.proc.send_signal(2)
        _, err = self.proc.communicate(timeout=30)
        counts = {}
        for line in err.decode("utf-8", "replace").splitlines():
            fields = line.split(",")
            if len(fields) > 2 and fields[2].startswith("syscalls:sys_enter_"):
                try:
                    counts[fields[2][len("syscalls:sys_enter_"):]] = int(fields[0])
                except ValueError:
                    pass
        return counts


def cpu_ticks(cpus):
    """(busy, all) clock ticks of the given CPUs so far (/proc/stat), or None when the load is not
    pinned (a list of None)."""
    cpus = set(cpus) - {None}
    if not cpus:
        return None
    busy = total = 0
    with open("/proc/stat") as f:
        for line in f:
            name, *fields = line.split()
            if name.startswith("cpu") and name[3:].isdigit() and int(name[3:]) in cpus:
                ticks = [int(x) for x in fields]
                total += sum(ticks[:8])
                busy += sum(ticks[:8]) - ticks[3] - ticks[4]  # not idle, not iowait
    return busy, total


def publishers_busy(t0, t1):
    """The publishers' CPUs' line: at or near 100 % busy, the load itself is starved (its sends
    come late and in bursts), and no server's figure is the load's cost any more."""
    if not t0 or t1[1] == t0[1]:
        return ""
    return "\n      the publishers' CPUs: %.0f %% busy" % (
        100.0 * (t1[0] - t0[0]) / (t1[1] - t0[1]))


def proc_io(pid):
    """(bytes read, bytes written) by the process's system calls so far (/proc/PID/io: sockets
    and files alike; with publishers only, the writes are the files')."""
    fields = {}
    try:
        with open("/proc/%d/io" % pid) as f:
            for line in f:
                k, _, v = line.partition(":")
                fields[k.strip()] = int(v)
    except (OSError, ValueError):
        pass
    return fields.get("rchar", 0), fields.get("wchar", 0)


def file_jobs_done(http_port):
    """The file writer's finished jobs so far (the statistics API), or None."""
    if not http_port:
        return None
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d/api/statistics" % http_port,
                                    timeout=5) as r:
            m = re.search(r"file writer : .*?(\d+) done", r.read().decode("utf-8", "replace"))
        return int(m.group(1)) if m else None
    except OSError:
        return None


class PeakRss(threading.Thread):
    """The highest RSS of the process, sampled every 0.2 s until stopped."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.peak, self.running = pid, 0, True

    def run(self):
        while self.running:
            self.peak = max(self.peak, fanout.rss_kib(self.pid))
            time.sleep(0.2)

    def stop(self):
        self.running = False
        self.join()
        return self.peak


def server_idle(http_port):
    """True when the statistics API counts no RTMP or RTSP connection and no queued file job (the
    streams and their packagers are gone), None without the API."""
    if not http_port:
        return None
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d/api/statistics" % http_port,
                                    timeout=5) as r:
            text = r.read().decode("utf-8", "replace")
    except OSError:
        return False
    counts = re.findall(r"(?:rtmp server|rtsp-server) socket count is : (\d+)", text)
    queued = re.search(r"file writer : (\d+) jobs queued", text)
    return bool(counts) and all(c == "0" for c in counts) and queued and queued.group(1) == "0"


def rss_after_end(pid, http_port, bound=90.0):
    """The RSS once every stream has ended: waits (within `bound` seconds) for the server to hold
    no connection and no file job, then for the RSS to stop falling for 5 s (the heap is trimmed
    every 2 s). Returns (KiB, seconds it took, whether the server reported idle)."""
    t0 = time.time()
    idle = server_idle(http_port)
    while idle is False and time.time() - t0 < bound:
        time.sleep(0.25)
        idle = server_idle(http_port)
    low, since = fanout.rss_kib(pid), time.time()
    while time.time() - since < 5.0 and time.time() - t0 < bound:
        time.sleep(0.25)
        now = fanout.rss_kib(pid)
        if now < low:
            low, since = now, time.time()
    return low, time.time() - t0, idle is not False


def make_clip(path, seconds, video_rate="2M"):
    """The tests' "b30" clip (720p30 H.264 Main with B-frames, AAC 48 kHz), `seconds` long, its
    video at `video_rate`."""
    if os.path.exists(path):
        return
    args = list(mvtest.CLIP_KINDS["b30"][1])
    args[args.index("-t") + 1] = str(seconds)
    args[args.index("-b:v") + 1] = video_rate
    tmp = path + ".part.flv"
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y"] + args + [tmp],
                   check=True)
    os.rename(tmp, path)


# ---------------------------------------------------------------------------------------------
# what the playlists list, copied away before it is deleted

def snapshot(play_dir, names, hls_path, dash_dir, out):
    """Copies, for every stream, the HLS segments its live playlist lists and the DASH segments
    its live manifest lists (with the initialisation segments). Returns {stream: lists}."""
    found = {}
    for name in names:
        d = os.path.join(out, name)
        os.makedirs(d, exist_ok=True)
        entry = {"hls": [], "dash": {}}
        m3u8, base = hls_path(name)
        text = mvtest.read_text(m3u8)
        lines = text.split("\n")
        brk = False  # a marked break: the segment does not continue the one before
        for i, line in enumerate(lines):
            if line.startswith("#EXT-X-DISCONTINUITY") and not line.startswith(
                    "#EXT-X-DISCONTINUITY-SEQUENCE"):
                brk = True
            if line.startswith("#EXTINF:") and i + 1 < len(lines):
                dur = float(line[8:].split(",")[0])
                src = os.path.join(base, lines[i + 1])
                dst = os.path.join(d, "hls-%d.ts" % len(entry["hls"]))
                try:
                    shutil.copyfile(src, dst)
                    entry["hls"].append((dur, dst, brk))
                except OSError:
                    entry["hls"].append((dur, None, brk))  # listed but not there: a fault
                brk = False
        if dash_dir:
            # The manifest, and the directory its templates' names are relative to.
            mpd_path, base = dash_dir(name)
            mpd = mvtest.read_text(mpd_path)
            for suffix in (".m4v", ".m4a"):
                at = mpd.find("$Time$" + suffix)
                if at < 0:
                    continue
                media = re.search(r'media="([^"]*\$Time\$%s)"' % re.escape(suffix), mpd)
                init = re.search(r'initialization="([^"]*)"', mpd[media.start():])
                block = mpd[at:mpd.find("</SegmentTimeline>", at)]
                # (start, duration) of every listed segment; an S without t follows the one before.
                spans, t = [], 0
                for st, dur, rep in re.findall(
                        r'<S(?: t="(-?\d+)")? d="(\d+)"(?: r="(\d+)")?\s*/>', block):
                    t, dur = (int(st) if st else t), int(dur)
                    for _ in range(int(rep or 0) + 1):
                        spans.append((t, dur))
                        t += dur
                try:
                    with open(os.path.join(base, init.group(1)), "rb") as i:
                        head = i.read()
                except OSError:
                    head = None
                # Each listed segment behind the initialisation segment, probed on its own.
                segs = []
                for t, dur in spans:
                    path = os.path.join(d, "dash-%d%s" % (t, suffix))
                    try:
                        with open(os.path.join(base, media.group(1).replace("$Time$", str(t))),
                                  "rb") as src:
                            body = src.read()
                        if head is None:
                            raise OSError
                        with open(path, "wb") as f:
                            f.write(head + body)
                        segs.append((t, dur, path))
                    except OSError:
                        segs.append((t, dur, None))  # listed but not there: a fault
                entry["dash"][suffix] = segs
        found[name] = entry
    return found


def packet_times(path, cpus=None):
    """{"video": [dts ms], "audio": [dts ms]} of a media file (ffprobe on `cpus`, a taskset list)."""
    out = subprocess.run(fanout.pinned(cpus, [
        "ffprobe", "-v", "error", "-show_entries", "packet=codec_type,dts_time", "-of", "csv=p=0",
        path]), capture_output=True, text=True,
                         timeout=120).stdout
    times = {"video": [], "audio": []}
    for line in out.split():
        parts = line.split(",")
        if len(parts) >= 2 and parts[0] in times:
            try:
                times[parts[0]].append(float(parts[1]) * 1000.0)
            except ValueError:
                pass  # N/A
    return times


def gaps(times, step):
    """Frames missing between consecutive decoding times `step` ms apart."""
    lost = 0
    for a, b in zip(times, times[1:]):
        n = int(round((b - a) / step))
        if n > 1:
            lost += n - 1
    return lost


def check_frames(found, workers, cpus=None):
    """Per-segment and per-track accounting of the snapshot, every listed segment of every stream
    probed on its own (ffprobe on `cpus`, a taskset list). A segment is short when it holds fewer
    frames than its listed duration at the clip's rate; frames are lost where the decoding times
    of a track jump inside a segment or at its join with the segment before, unless the list marks
    the join as a break (HLS #EXT-X-DISCONTINUITY, a DASH timeline that skips the time between).
    Returns a dict of totals."""
    jobs = {}
    probe = packet_times
    if cpus:
        def probe(path):
            return packet_times(path, cpus)
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        for name, e in found.items():
            for k, (_, path, _) in enumerate(e["hls"]):
                if path:
                    jobs[(name, "hls", k)] = pool.submit(probe, path)
            for suffix, segs in e["dash"].items():
                for k, (_, _, path) in enumerate(segs):
                    if path:
                        jobs[(name, "dash" + suffix, k)] = pool.submit(probe, path)
    t = dict(hls_segments=0, hls_absent=0, hls_short=0, hls_breaks=0, hls_video_lost=0,
             hls_audio_lost=0, dash_segments=0, dash_absent=0, dash_short=0, dash_breaks=0,
             dash_video_lost=0, dash_audio_lost=0, streams=0, streams_lossy=0)
    faults = ("hls_video_lost", "hls_audio_lost", "hls_absent", "hls_short", "dash_video_lost",
              "dash_audio_lost", "dash_absent", "dash_short")
    for name, e in found.items():
        t["streams"] += 1
        before = sum(t[k] for k in faults)
        prev = None
        for k, (dur, path, brk) in enumerate(e["hls"]):
            t["hls_segments"] += 1
            t["hls_breaks"] += 1 if brk else 0
            if not path:
                t["hls_absent"] += 1
                prev = None
                continue
            p = jobs[(name, "hls", k)].result()
            v, a = p["video"], p["audio"]
            # A segment runs from one cut to the next: its duration at 30 fps is its frame count.
            if len(v) < int(round(dur * FPS)):
                t["hls_short"] += 1
            # Gaps inside, and at the join with the segment listed before it.
            if prev and not brk:
                v = [prev["video"][-1]] + v if prev["video"] else v
                a = [prev["audio"][-1]] + a if prev["audio"] else a
            t["hls_video_lost"] += gaps(sorted(v), 1000.0 / FPS)
            t["hls_audio_lost"] += gaps(sorted(a), AUDIO_FRAME_MS)
            prev = p
        for suffix, segs in e["dash"].items():
            kind, step = ("video", 1000.0 / FPS) if suffix == ".m4v" else ("audio", AUDIO_FRAME_MS)
            prev_end, prev_last = None, None
            for k, (start, dur, path) in enumerate(segs):
                t["dash_segments"] += 1
                joined = prev_end is not None and start <= prev_end
                if prev_end is not None and not joined:
                    t["dash_breaks"] += 1
                prev_end = start + dur
                if not path:
                    t["dash_absent"] += 1
                    prev_last = None
                    continue
                times = sorted(jobs[(name, "dash" + suffix, k)].result()[kind])
                # The segment lasts its listed duration: one frame step short at most.
                if len(times) * step < dur - step:
                    t["dash_short"] += 1
                if joined and prev_last is not None:
                    times = [prev_last] + times
                t["dash_%s_lost" % kind] += gaps(times, step)
                prev_last = times[-1] if times else None
        if sum(t[k] for k in faults) > before:
            t["streams_lossy"] += 1
    return t


# ---------------------------------------------------------------------------------------------
# servers

def start_ours(binary, work, port, http_port, cpus, dash=True, vod=None, rtsp_port=0):
    os.makedirs(os.path.join(work, "media"), exist_ok=True)
    # --vod: the recordings are kept by HLS ("hls") or DASH ("dash") and backed up once a minute
    # (the shortest period), so a window from 50 s to 75 s of a longer clip holds every stream's
    # first backup.
    recordings = ("" if not vod else "<vodduration>1</vodduration><vodmode>%d</vodmode>"
                  % (1 if vod == "hls" else 0))
    # RTSP pushes: one connection per publisher from one address (no cap), and each pushed
    # stream handed to the RTMP side, where the HLS and DASH packagers take it.
    rtsp = ("<rtsp><enable>true</enable><port>%d</port><maxclientsessions>0</maxclientsessions>"
            "<hasrtmp>true</hasrtmp></rtsp>" % rtsp_port
            if rtsp_port else "<rtsp><enable>false</enable></rtsp>")
    with open(os.path.join(work, "config.xml"), "w") as f:
        f.write("<config><rtmp><port>%d</port>%s</rtmp>"
                "<http><enable>true</enable><port>%d</port><hlspath>%s</hlspath>%s</http>"
                "%s</config>"
                % (port, "" if dash else "<hasdash>false</hasdash>", http_port,
                   os.path.join(work, "media"), recordings, rtsp))
    log = open(os.path.join(work, "server.log"), "wb")
    proc = subprocess.Popen(fanout.pinned(cpus, NICE + [os.path.abspath(binary)]), cwd=work,
                            stderr=log,
                            stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    return proc, log.name


def start_nginx(binary, work, port, cpus, dash):
    media = os.path.join(work, "media")
    os.makedirs(media, exist_ok=True)
    fanout.write_nginx_conf(work, port, (
        "\n  hls on; hls_path %s/hls; hls_fragment 5s; hls_playlist_length 15s;\n" % media
        + ("  dash on; dash_path %s/dash; dash_fragment 5s; dash_playlist_length 15s;\n" % media
           if dash else "")))
    log = open(os.path.join(work, "logs", "stderr.log"), "wb")
    proc = subprocess.Popen(fanout.pinned(cpus, NICE + [binary, "-p", work, "-c", "nginx.conf"]),
                            cwd=work, stderr=log, stdout=subprocess.DEVNULL,
                            stdin=subprocess.DEVNULL)
    return proc, os.path.join(work, "logs", "error.log")


def wait_listening(port, proc):
    if not fanout.accepting(port, proc):
        raise SystemExit("server did not start")


def publisher_log(work, name):
    """Where a publisher's ffmpeg says why it stopped (its errors only)."""
    os.makedirs(os.path.join(work, "publishers"), exist_ok=True)
    return open(os.path.join(work, "publishers", name + ".err"), "wb")


def early_ends(work, names, pubs):
    """The publishers that have already exited, counted by their exit code and last error line."""
    said = collections.Counter()
    for name, p in zip(names, pubs):
        if p.poll() is None:
            continue
        with open(os.path.join(work, "publishers", name + ".err"), "rb") as f:
            lines = f.read().decode("utf-8", "replace").strip().splitlines()
        last = re.sub(r"\d+", "N", lines[-1]) if lines else "(nothing)"
        said["exit %d: %s" % (p.returncode, last)] += 1
    return "; ".join("%d x %s" % (count, what) for what, count in said.most_common())


def publisher_argv(kind, clip, port, rtsp_port, app, name):
    """ffmpeg pushing the clip once, in real time: over RTMP, or over RTSP with interleaved TCP."""
    argv = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-i", clip,
            "-c", "copy"]
    if kind == "rtsp":
        return argv + ["-f", "rtsp", "-rtsp_transport", "tcp",
                       "rtsp://127.0.0.1:%d/%s/%s" % (rtsp_port, app, name)]
    return argv + ["-f", "flv", "rtmp://127.0.0.1:%d/%s/%s" % (port, app, name)]


def run(args, kind, clip, n):
    """One run of `kind` ("rtmp" or "rtsp": ours, taking that protocol's publishers; "nginx":
    nginx-rtmp). Returns (CPU %, RSS growth KiB per stream)."""
    work = tempfile.mkdtemp(prefix="mv-ingest-")
    port = fanout.free_port()
    http_port = None
    rtsp_port = fanout.free_port() if kind == "rtsp" else 0
    label = {"rtmp": "ours", "rtsp": "ours-rtsp"}.get(kind, kind)
    if kind != "nginx":
        http_port = fanout.free_port()
        proc, log = start_ours(args.bin, work, port, http_port, args.server_cpu,
                               not args.no_dash, args.vod, rtsp_port)
        media = os.path.join(work, "media", mvtest.DEFAULT_VHOST)
        # The playlist names its segments as "<stream>/<n>.ts", from the virtual host's directory.
        hls_path = lambda s: (os.path.join(media, s, "live.m3u8"), media)  # noqa: E731
        # "<stream>/<t>.m4v", from the virtual host's directory, as the playlist's.
        dash_dir = None if args.no_dash else (  # noqa: E731
            lambda s: (os.path.join(media, s, "live.mpd"), media))
    else:
        proc, log = start_nginx(args.nginx, work, port, args.server_cpu, args.nginx_dash)
        hls_path = lambda s: (os.path.join(work, "media", "hls", s + ".m3u8"),  # noqa: E731
                              os.path.join(work, "media", "hls"))
        dash_dir = None if not args.nginx_dash else (  # noqa: E731
            lambda s: (os.path.join(work, "media", "dash", s + ".mpd"),
                       os.path.join(work, "media", "dash")))
    pubs = []
    peak = None
    # The probes run where the publishers ran, once they are done: off the server's CPU.
    probe_cpus = fanout.cpu_list(args.publisher_cpus) if args.publisher_cpus else [None] * 4
    try:
        wait_listening(port, proc)
        time.sleep(1.0)
        rss0 = fanout.rss_kib(proc.pid)
        map0 = memory_map.breakdown(proc.pid) if args.memory else None
        peak = PeakRss(proc.pid)
        peak.start()
        names = ["s%d" % i for i in range(n)]
        cpus = fanout.cpu_list(args.publisher_cpus) if args.publisher_cpus else [None]
        joining = time.time()
        for i, name in enumerate(names):
            cpu = cpus[i % len(cpus)]
            argv = publisher_argv("rtsp" if kind == "rtsp" else "rtmp", clip, port, rtsp_port,
                                  "vod" if args.vod and kind != "nginx" else "live", name)
            with publisher_log(work, name) as err:
                pubs.append(subprocess.Popen(
                    fanout.pinned(str(cpu) if cpu is not None else None, argv),
                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err))
            time.sleep(1.0 / args.join_rate)
        joining = time.time() - joining
        probe = Probe(port)
        time.sleep(args.warmup)
        c0, t0 = fanout.cpu_seconds(proc.pid), time.time()
        s0, us0 = sched_ms(proc.pid), user_system_s(proc.pid)
        fs_calls = (SyscallCount(proc.pid, FILE_SYSCALLS, False)
                    if args.file_syscalls and kind != "nginx" else None)
        all_calls = SyscallCount(proc.pid, PROCESS_SYSCALLS, True) if args.syscalls else None
        io0, jobs0 = proc_io(proc.pid), file_jobs_done(http_port)
        pub0 = cpu_ticks(cpus)
        # A profiled run's figures are not for comparison: perf costs the server CPU of its own.
        perf = subprocess.Popen(
            ["perf", "record", "-e", "cpu-clock", "-g", "-F", "999", "-p", str(proc.pid), "-o",
             "%s.%s.data" % (args.perf, label), "--", "sleep", str(min(12, args.window))],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) if args.perf else None
        probe.start()
        time.sleep(args.window)
        c1, t1 = fanout.cpu_seconds(proc.pid), time.time()
        s1, us1 = sched_ms(proc.pid), user_system_s(proc.pid)
        io1, jobs1 = proc_io(proc.pid), file_jobs_done(http_port)
        pub1 = cpu_ticks(cpus)
        probe.running = False
        fs_counts = fs_calls.stop() if fs_calls else None
        all_counts = all_calls.stop() if all_calls else None
        rss1 = fanout.rss_kib(proc.pid)
        map1 = memory_map.breakdown(proc.pid) if args.memory else None
        if perf:
            perf.wait()
        found = snapshot(work, names, hls_path, dash_dir, os.path.join(work, "snapshot"))
        cpu = (c1 - c0) / (t1 - t0) * 100.0
        alive = sum(1 for p in pubs if p.poll() is None)
        ended = early_ends(work, names, pubs)
        for p in pubs:
            p.wait()
        # Every publisher's clip has run out: the burst is over.
        after = rss_after_end(proc.pid, http_port) if args.burst else None
        rss_peak = peak.stop()
        frames = check_frames(found, args.probe_workers or len(probe_cpus), args.publisher_cpus)
        with open(log, "rb") as f:
            text = f.read().decode("utf-8", "replace")
        drops = len(re.findall(r"queue drop frame", text))
        slow = [int(x) for x in re.findall(r"delay time (\d+) ms", text)]
        print("%-9s N=%d  CPU %.1f %% of a core (%.3f %% per stream)  RSS %.1f MiB, +%.0f KiB per "
              "stream  publishers live at the end of the window: %d" % (
                  label, n, cpu, cpu / n, rss1 / 1024.0, (rss1 - rss0) / n, alive))
        if joining + args.warmup + args.window + 2 > args.clip_seconds:
            # Starting a publisher takes time of its own on a busy machine: the first ones'
            # clip then runs out inside the window, and the load falls before it ends.
            print("      the publishers took %.1f s to join (%.1f s planned): the first ones' clip "
                  "ran out in the window; --clip-seconds %d covers it" % (
                      joining, n / args.join_rate,
                      int(joining + args.warmup + args.window + 2) + 1))
        if ended:
            print("      publishers that ended before the window's end, by what they said last: %s"
                  % ended)
        if after:
            print("      burst: RSS before %.1f MiB, at peak %.1f MiB (+%.0f KiB per stream), after "
                  "every stream ended %.1f MiB (%.2fx before; settled %.0f s after the last "
                  "publisher%s)" % (
                      rss0 / 1024.0, rss_peak / 1024.0, (rss_peak - rss0) / n, after[0] / 1024.0,
                      after[0] / float(rss0), after[1],
                      "" if after[2] else ", the server still reported connections or file jobs"))
        else:
            print("      RSS at peak %.1f MiB (+%.0f KiB per stream)" % (
                rss_peak / 1024.0, (rss_peak - rss0) / n))
        if map1:
            # The malloc heap's main arena ([heap]), the other anonymous mappings (the worker
            # threads' arenas, large blocks, coroutine stacks), the rest (binary, libraries).
            print("      RSS growth per stream at the window's end: heap %+.0f KiB, other anonymous "
                  "%+.0f KiB, the rest %+.0f KiB" % tuple(
                      (map1[k] - map0[k]) / float(n) for k in ("heap", "anon", "other")))
        print("      %s" % probe.summary())
        print("      event thread: on a CPU %.1f %%, runnable but waiting for a CPU %.1f %% of the "
              "window" % ((s1[0] - s0[0]) / (t1 - t0) / 10.0, (s1[1] - s0[1]) / (t1 - t0) / 10.0))
        print("      the process's CPU: user %.1f %%, system %.1f %%%s" % (
            (us1[0] - us0[0]) / (t1 - t0) * 100.0, (us1[1] - us0[1]) / (t1 - t0) * 100.0,
            publishers_busy(pub0, pub1)))
        if fs_counts is not None:
            busy = ", ".join("%s %d" % kv for kv in sorted(fs_counts.items()) if kv[1])
            print("      event thread's file system calls in the window: %d%s" % (
                sum(fs_counts.values()), " (%s)" % busy if busy else ""))
        elif args.file_syscalls and kind != "nginx":
            print("      event thread's file system calls: not counted (no perf tracepoints)")
        span = t1 - t0
        if all_counts:
            busy = ", ".join("%s %.0f" % (k, v / span)
                             for k, v in sorted(all_counts.items(), key=lambda kv: -kv[1]) if v)
            print("      system calls per second, all threads: %.0f (%s)" % (
                sum(all_counts.values()) / span, busy))
        elif args.syscalls:
            print("      system calls: not counted (no perf tracepoints)")
        print("      bytes per second: read %.1f MiB, written %.1f MiB%s" % (
            (io1[0] - io0[0]) / span / 2**20, (io1[1] - io0[1]) / span / 2**20,
            ", file jobs %.0f" % ((jobs1 - jobs0) / span)
            if jobs0 is not None and jobs1 is not None else ""))
        print("      log: %d \"queue drop frame\" lines, %d slow phases (max %s ms)" % (
            drops, len(slow), max(slow) if slow else "-"))
        given_up = re.findall(r"(\d+) segments given up", text)
        if given_up:
            print("      segments given up (the packagers' totals at the stream's end): %d" %
                  sum(int(x) for x in given_up))
        print("      HLS: %(hls_segments)d listed segments, %(hls_absent)d absent, %(hls_short)d "
              "with fewer frames than their duration, %(hls_breaks)d marked breaks, lost video "
              "%(hls_video_lost)d / audio %(hls_audio_lost)d frames" % frames)
        if dash_dir:
            print("      DASH: %(dash_segments)d listed segments, %(dash_absent)d absent, "
                  "%(dash_short)d short, %(dash_breaks)d timeline gaps, lost video "
                  "%(dash_video_lost)d / audio %(dash_audio_lost)d frames" % frames)
        print("      streams with any loss: %(streams_lossy)d of %(streams)d" % frames)
        sys.stdout.flush()
        return cpu, (rss1 - rss0) / n
    finally:
        if peak is not None and peak.running:
            peak.stop()
        for p in pubs:
            if p.poll() is None:
                p.kill()
                p.wait()
        proc.terminate()
        try:
            proc.wait(30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print("      kept %s" % work)


def floor_name(over, gather):
    return over + (", gathering %d us" % gather if gather else "")


def run_floor(args, clip, n, over, gather):
    """The floor program (bench/ingest_floor.c) on the server's CPU, the same publishers sending
    it RTMP as they send ours (or FLV over TCP with --floor-over flv), its wakes gathering `gather`
    microseconds of arrivals (0: none). Returns its CPU %."""
    work = tempfile.mkdtemp(prefix="mv-ingest-floor-")
    port = fanout.free_port()
    err = open(os.path.join(work, "floor.log"), "wb")
    over_rtmp = over == "rtmp"
    proc = subprocess.Popen(fanout.pinned(args.server_cpu, NICE + [
        os.path.abspath(args.floor)] + (["--rtmp"] if over_rtmp else []) + (
        ["--gather", str(gather)] if gather else []) + [
        str(port), os.path.join(work, "media"),
        str(args.floor_chunk_kib)]), stderr=err, stdout=subprocess.DEVNULL,
        stdin=subprocess.DEVNULL)
    pubs = []
    try:
        wait_listening(port, proc)
        rss0 = fanout.rss_kib(proc.pid)
        cpus = fanout.cpu_list(args.publisher_cpus) if args.publisher_cpus else [None]
        for i in range(n):
            cpu = cpus[i % len(cpus)]
            if over_rtmp:
                argv = publisher_argv("rtmp", clip, port, 0, "live", "s%d" % i)
            else:
                argv = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-i",
                        clip, "-c", "copy", "-f", "flv", "tcp://127.0.0.1:%d" % port]
            pubs.append(subprocess.Popen(fanout.pinned(str(cpu) if cpu is not None else None,
                                                       argv),
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL))
            time.sleep(1.0 / args.join_rate)
        time.sleep(args.warmup)
        c0, t0, us0 = fanout.cpu_seconds(proc.pid), time.time(), user_system_s(proc.pid)
        io0, pub0 = proc_io(proc.pid), cpu_ticks(cpus)
        time.sleep(args.window)
        c1, t1, us1 = fanout.cpu_seconds(proc.pid), time.time(), user_system_s(proc.pid)
        io1, pub1 = proc_io(proc.pid), cpu_ticks(cpus)
        rss1 = fanout.rss_kib(proc.pid)
        alive = sum(1 for p in pubs if p.poll() is None)
        cpu = (c1 - c0) / (t1 - t0) * 100.0
        span = t1 - t0
        print("floor (%s) N=%d  CPU %.1f %% of a core (%.3f %% per stream)  RSS %.1f MiB, +%.0f KiB "
              "per stream  publishers live at the end of the window: %d" % (
                  floor_name(over, gather), n, cpu, cpu / n, rss1 / 1024.0, (rss1 - rss0) / n, alive))
        print("      user %.1f %%, system %.1f %%; bytes per second: read %.1f MiB, written %.1f "
              "MiB%s" % ((us1[0] - us0[0]) / span * 100.0, (us1[1] - us0[1]) / span * 100.0,
                         (io1[0] - io0[0]) / span / 2**20, (io1[1] - io0[1]) / span / 2**20,
                         publishers_busy(pub0, pub1)))
        sys.stdout.flush()
        return cpu
    finally:
        for p in pubs:
            if p.poll() is None:
                p.kill()
                p.wait()
        proc.terminate()
        try:
            proc.wait(30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        err.close()
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print("      kept %s" % work)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--bin", default=os.path.join(HERE, "..", "build", "morvalentix"))
    ap.add_argument("--nginx", help="also run nginx-rtmp (this binary) with hls on, in turn")
    ap.add_argument("--nginx-dash", action="store_true", help="nginx-rtmp with dash on as well")
    ap.add_argument("--ingest", default="rtmp",
                    help="comma-separated protocols our server takes the publishers over, in turn: "
                         "rtmp, rtsp (interleaved TCP)")
    ap.add_argument("--floor", help="also run the floor program (build/bench/ingest_floor) in turn")
    ap.add_argument("--floor-over", default="rtmp",
                    help="what the publishers send the floor, comma-separated, each in turn: rtmp "
                         "(chunk by chunk as to a server; the default), flv (FLV over TCP, in "
                         "larger writes and fewer segments)")
    ap.add_argument("--floor-gather", default="0",
                    help="the floor's wakes gather this many microseconds of arrivals, as our event "
                         "loop's do (500); comma-separated, each in turn; 0 (the default): none")
    ap.add_argument("--floor-chunk-kib", type=int, default=64,
                    help="the floor's appends to an open segment file, KiB")
    ap.add_argument("--perf", metavar="PREFIX",
                    help="ours and nginx-rtmp: perf record -g of the first 12 s of the window into "
                         "PREFIX.<run>.data (build with -fno-omit-frame-pointer)")
    ap.add_argument("--memory", action="store_true",
                    help="the RSS growth per stream by kind of mapping (/proc/PID/smaps)")
    ap.add_argument("--burst", action="store_true",
                    help="also the RSS once every stream has ended (before, at peak, after)")
    ap.add_argument("--no-dash", action="store_true",
                    help="our server with HLS only (what DASH costs is the difference)")
    ap.add_argument("--publishers", default="200", help="comma-separated N")
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--clip-seconds", type=int, default=60)
    ap.add_argument("--warmup", type=float, default=12.0, help="seconds after the last join")
    ap.add_argument("--window", type=float, default=25.0)
    ap.add_argument("--join-rate", type=float, default=50.0, help="publishers started per second")
    ap.add_argument("--server-cpu", default=None)
    ap.add_argument("--publisher-cpus", default=None)
    ap.add_argument("--server-nice", type=int, default=None,
                    help="run the server at this nice value (root may go below 0), so that other "
                         "work on a shared machine does not starve it")
    ap.add_argument("--probe-workers", type=int, default=0,
                    help="ffprobe workers (default: one per publisher CPU, or 4)")
    ap.add_argument("--video-rate", default="2M",
                    help="the clip's video bit rate (ffmpeg's -b:v), e.g. 1M or 2M")
    ap.add_argument("--vod", choices=["hls", "dash"],
                    help="ours: publish to the VOD application, recordings kept by HLS or DASH "
                         "and backed up every minute (with --clip-seconds 120 --warmup 50)")
    ap.add_argument("--file-syscalls", action="store_true",
                    help="count the event thread's file system calls in the window (perf)")
    ap.add_argument("--syscalls", action="store_true",
                    help="count every thread's system calls by kind in the window (perf), ours "
                         "and nginx-rtmp's")
    ap.add_argument("--clip-dir", default=os.path.join(tempfile.gettempdir(), "mv-ingest-clip"))
    ap.add_argument("--keep", action="store_true", help="keep the work directories")
    args = ap.parse_args()
    fanout.raise_fd_limit(4096)
    if args.server_nice is not None:
        NICE.extend(["nice", "-n", str(args.server_nice)])
    os.makedirs(args.clip_dir, exist_ok=True)
    clip = os.path.join(args.clip_dir, "b30-%ds%s.flv" % (
        args.clip_seconds, "" if args.video_rate == "2M" else "-" + args.video_rate))
    make_clip(clip, args.clip_seconds, args.video_rate)
    most = max(int(x) for x in args.publishers.split(","))
    if args.clip_seconds < 2 + most / args.join_rate + args.warmup + args.window:
        raise SystemExit("the clip must outlast the joins, the warm-up and the window")
    print("load before: %s" % open("/proc/loadavg").read().strip())
    kinds = [k.strip() for k in args.ingest.split(",") if k.strip()]
    if not kinds or any(k not in ("rtmp", "rtsp") for k in kinds):
        raise SystemExit("--ingest takes rtmp, rtsp or both")
    floors = [k.strip() for k in args.floor_over.split(",") if k.strip()]
    if not floors or any(k not in ("rtmp", "flv") for k in floors):
        raise SystemExit("--floor-over takes rtmp, flv or both")
    gathers = [int(g) for g in args.floor_gather.split(",") if g.strip()]
    if not gathers or any(g < 0 or g >= 1000000 for g in gathers):
        raise SystemExit("--floor-gather takes microseconds below a second")
    for n in [int(x) for x in args.publishers.split(",")]:
        ours, theirs = {k: [] for k in kinds}, []
        floor = {(f, g): [] for f in floors for g in gathers} if args.floor else {}
        for _ in range(args.rounds):
            for k in kinds:
                ours[k].append(run(args, k, clip, n))
            if args.nginx:
                theirs.append(run(args, "nginx", clip, n))
            for f, g in floor:
                floor[(f, g)].append(run_floor(args, clip, n, f, g))
        cpu = {k: statistics.median(c for c, _ in v) for k, v in ours.items()}
        rss = {k: statistics.median(r for _, r in v) for k, v in ours.items()}
        if theirs:
            for k in kinds:
                print("N=%d  CPU ours (%s) / nginx-rtmp: %.2f (medians of %d rounds: %.1f / %.1f "
                      "%%)" % (n, k, cpu[k] / statistics.median(c for c, _ in theirs), args.rounds,
                               cpu[k], statistics.median(c for c, _ in theirs)))
        for (f, g), runs in floor.items():
            f = floor_name(f, g)
            for k in kinds:
                print("N=%d  CPU ours (%s) / the floor (%s): %.2f (medians of %d rounds: %.1f / "
                      "%.1f %%)" % (n, k, f, cpu[k] / statistics.median(runs), args.rounds, cpu[k],
                                    statistics.median(runs)))
            if theirs:
                print("N=%d  CPU nginx-rtmp / the floor (%s): %.2f" % (
                    n, f, statistics.median(c for c, _ in theirs) / statistics.median(runs)))
        if "rtmp" in ours and "rtsp" in ours:
            print("N=%d  RTSP / RTMP ingest: CPU %.2f (%.1f / %.1f %%), RSS growth per stream %.2f "
                  "(%.0f / %.0f KiB), medians of %d rounds" % (
                      n, cpu["rtsp"] / cpu["rtmp"], cpu["rtsp"], cpu["rtmp"],
                      rss["rtsp"] / rss["rtmp"] if rss["rtmp"] > 0 else float("nan"),
                      rss["rtsp"], rss["rtmp"], args.rounds))
    print("load after: %s" % open("/proc/loadavg").read().strip())


if __name__ == "__main__":
    main()
