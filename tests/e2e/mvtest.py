"""Shared helpers of the end-to-end tests: a server on free loopback ports in its own temporary
directory, the test clip (made once per test run with ffmpeg), publishers and lightweight players.

Every helper cleans up what it starts: use them as context managers or through addCleanup.
"""

import atexit
import fcntl
import functools
import http.server
import json
import os
import random
import re
import resource
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from rtmp_client import MSG_AUDIO, MSG_DATA, MSG_VIDEO, RtmpClient

# Set to a file: each test process appends one line there when it ends, with the processor time
# it and every process it waited for used, and its wall time. What a test costs the machine is what
# its share of the cores in tests/CMakeLists.txt must say (a test's own report, not a guess).
_CPU_LOG = os.environ.get("MV_TEST_CPU_LOG", "")
_STARTED = time.monotonic()


def _log_cpu():
    # A helper process of a test (multiprocessing) is counted by the test that waited for it.
    import multiprocessing
    if multiprocessing.parent_process() is not None:
        return
    own, children = resource.getrusage(resource.RUSAGE_SELF), resource.getrusage(
        resource.RUSAGE_CHILDREN)
    name = os.path.basename(sys.argv[-1]) if len(sys.argv) > 1 else "?"
    with open(_CPU_LOG, "a") as f:
        f.write("%s user %.1f sys %.1f wall %.1f\n" % (
            name, own.ru_utime + children.ru_utime, own.ru_stime + children.ru_stime,
            time.monotonic() - _STARTED))


if _CPU_LOG:
    atexit.register(_log_cpu)

BIN = os.environ.get("MORVALENTIX_BIN", "")
# Set when BIN is the AddressSanitizer/UndefinedBehaviorSanitizer build: every server's standard
# error is then checked for sanitizer reports when it stops, and stopping it runs a leak check.
SANITIZED = os.environ.get("MORVALENTIX_SANITIZED", "") not in ("", "0")
SANITIZER_REPORT = re.compile(r"ERROR: AddressSanitizer|runtime error:|LeakSanitizer")

# The clip: 25 fps H.264 with a key frame every 2 s (so a late joiner lands mid-GOP), and AAC.
CLIP_SECONDS = 6
CLIP_FPS = 25
CLIP_GOP = 50
# The line a server prints once every listener it was asked for is up: a test may use it from then.
READY_LINE = re.compile(r"(?m)^ready: ")


def need_binary(test):
    if not BIN or not os.path.exists(BIN):
        raise unittest.SkipTest("MORVALENTIX_BIN is not set to the server binary")
    if shutil.which("ffmpeg") is None or shutil.which("ffprobe") is None:
        raise unittest.SkipTest("ffmpeg/ffprobe not installed")


# How long a client process (ffmpeg, GStreamer, a browser) may take to start and reach the
# server when the machine is loaded: more than ten seconds have been seen at a load of 6 per CPU.
START_S = 30


# Ports this process has handed out: the kernel may offer a port it just gave back to the next
# bind, and a server given the same port for two listeners cannot start.
_handed_out = set()


def _ephemeral_low():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 0


# Ports for test servers come from below the kernel's ephemeral range: a port there is never given
# to a client's connection or to another probe's bind(0) between our probe and the server's bind
# (on a busy machine, thousands of client connections a second draw from that range).
_PORTS_FROM = 20000
_PORTS_TO = _ephemeral_low()


# Tests run side by side in many processes that each draw ports from the same range: a port free
# when one process probes it may be drawn by another before either server binds it. Each port
# handed out is claimed with a lock on a file of its own, held until this process ends (the kernel
# drops it then, however the process ends), and no other process hands out a claimed port.
_CLAIMS = os.path.join(tempfile.gettempdir(), "mv-e2e-ports")
_claims = []


def _claim(port):
    try:
        os.makedirs(_CLAIMS, exist_ok=True)
        fd = os.open(os.path.join(_CLAIMS, str(port)), os.O_RDWR | os.O_CREAT, 0o666)
    except OSError:
        return True
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return False
    _claims.append(fd)
    return True


def free_port():
    while True:
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            if _PORTS_TO - _PORTS_FROM >= 1000:
                try:
                    s.bind(("0.0.0.0", random.randrange(_PORTS_FROM, _PORTS_TO)))
                except OSError:
                    continue
            else:
                s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if port not in _handed_out and _claim(port):
            _handed_out.add(port)
            return port


# UDP ports of RTP clients (RTSP players and publishers over UDP) come from a range of their own,
# below the test servers' and away from both the kernel's ephemeral range and the servers' RTP
# pool (30000 to 60000). A client left to choose (ffmpeg takes any port from 5000 to 65000, a
# bind to port 0 one of the ephemeral range) lands where servers of the tests beside it bind their
# RTP pairs, or on a port a server still sends an earlier client's media to, and reads another
# test's packets.
_CLIENT_PORTS_FROM = 10000
_CLIENT_PORTS_TO = 20000


def _udp_free(port):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.bind(("0.0.0.0", port))
            return True
        except OSError:
            return False


def client_ports(count):
    """The first of `count` consecutive UDP ports (the first one even, as RTP wants) from the
    clients' range, each free now and claimed for this process as free_port's are."""
    while True:
        first = random.randrange(_CLIENT_PORTS_FROM, _CLIENT_PORTS_TO - count) & ~1
        ports = range(first, first + count)
        if any(p in _handed_out or not _udp_free(p) for p in ports):
            continue
        claimed = []
        for p in ports:
            if not _claim(p):
                break
            claimed.append(p)
        _handed_out.update(claimed)
        if len(claimed) == count:
            return first


def rtp_port_options(tracks=2):
    """ffmpeg's options that keep its RTSP client's RTP and RTCP sockets (a pair per track) in a
    range of the clients' own. It starts at an even port in the first half of the range and
    steps on by two past a port it cannot bind; the room beyond the pairs it needs lets it."""
    first = client_ports(4 * tracks + 2)
    return ["-min_port", str(first), "-max_port", str(first + 4 * tracks)]


def rtsp_transport_options(transport, tracks=2):
    """ffmpeg's options for an RTSP client (player or publisher) over `transport` ("tcp" or
    "udp"); over UDP its RTP ports come from the clients' range."""
    return ["-rtsp_transport", transport] + (rtp_port_options(tracks) if transport == "udp" else [])


def rtp_port_range(tracks=2):
    """GStreamer rtspsrc's `port-range` value for a range of the clients' own (a pair per
    track, and room to step past a port taken meanwhile)."""
    first = client_ports(4 * tracks)
    return "%d-%d" % (first, first + 4 * tracks - 1)


def udp_sockets(count, host="127.0.0.1"):
    """`count` UDP sockets bound on consecutive ports of the clients' range, the first even: an
    RTP socket and its RTCP socket, as a player or publisher that declares client_port=P-(P+1)
    holds them (count 2), or a lone socket (count 1)."""
    for _ in range(50):
        first = client_ports(count)
        socks = []
        try:
            for port in range(first, first + count):
                socks.append(socket.socket(socket.AF_INET, socket.SOCK_DGRAM))
                socks[-1].bind((host, port))
            return socks
        except OSError:
            for s in socks:
                s.close()
    raise AssertionError("no %d free UDP ports in the clients' range" % count)


def udp_socket(host="127.0.0.1"):
    """One UDP socket on a port of the clients' range."""
    return udp_sockets(1, host)[0]


def udp_pair(host="127.0.0.1"):
    """(RTP socket, RTCP socket) on an even port of the clients' range and the next one."""
    return tuple(udp_sockets(2, host))


def wait_until(predicate, timeout, what="condition", interval=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError("timed out after %.1fs waiting for %s" % (timeout, what))


def udp_receive_drops():
    """Datagrams the kernel dropped on their way into a socket (a full receive buffer, mostly), in
    this network namespace, since it began: a player over UDP on a loaded machine loses what its
    process did not read in time, whatever the sender did."""
    with open("/proc/net/snmp") as f:
        rows = [l.split() for l in f if l.startswith("Udp:")]
    return int(rows[1][rows[0].index("InErrors")])


# ---------------------------------------------------------------------------------------------
# The clip

def _pid_alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


# What encoders really send, made once per test run. Each kind: (file name, ffmpeg arguments after the
# inputs). "default" is the small clip most tests use; "b30" is 30 fps 720p H.264 Main with B-frames
# and AAC, as OBS and ffmpeg send by default; "b30-gop4" the same with a key frame every 4 s (a
# late joiner lands far from one), in 8 s; "video" and "audio" carry one medium only; "hevc" is
# H.265 + AAC in Matroska (FLV has no H.265), for RTSP publishers.
CLIP_KINDS = {
    "default": ("clip.flv", [
        "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=%d" % CLIP_FPS,
        "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100",
        "-t", str(CLIP_SECONDS), "-c:v", "libx264", "-preset", "ultrafast",
        "-tune", "zerolatency", "-g", str(CLIP_GOP), "-keyint_min", str(CLIP_GOP),
        "-sc_threshold", "0", "-bf", "0", "-pix_fmt", "yuv420p",
        "-c:a", "aac", "-b:a", "64k", "-ac", "2", "-f", "flv"]),
    "b30": ("clip-b30.flv", [
        "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30",
        "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
        "-t", str(CLIP_SECONDS), "-c:v", "libx264", "-preset", "veryfast", "-profile:v", "main",
        "-bf", "2", "-g", "60", "-keyint_min", "60", "-sc_threshold", "0", "-b:v", "2M",
        "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k", "-ac", "2", "-f", "flv"]),
    "b30-gop4": ("clip-b30-gop4.flv", [
        "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30",
        "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
        "-t", "8", "-c:v", "libx264", "-preset", "veryfast", "-profile:v", "main",
        "-bf", "2", "-g", "120", "-keyint_min", "120", "-sc_threshold", "0", "-b:v", "1M",
        "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k", "-ac", "2", "-f", "flv"]),
    "video": ("clip-video.flv", [
        "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30",
        "-t", str(CLIP_SECONDS), "-c:v", "libx264", "-preset", "veryfast", "-profile:v", "main",
        "-bf", "2", "-g", "60", "-keyint_min", "60", "-sc_threshold", "0", "-b:v", "2M",
        "-pix_fmt", "yuv420p", "-f", "flv"]),
    "audio": ("clip-audio.flv", [
        "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
        "-t", str(CLIP_SECONDS), "-c:a", "aac", "-b:a", "128k", "-ac", "2", "-f", "flv"]),
    "hevc": ("clip-hevc.mkv", [
        "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30",
        "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
        "-t", str(CLIP_SECONDS), "-c:v", "libx265", "-preset", "ultrafast",
        "-x265-params", "keyint=60:min-keyint=60:scenecut=0:bframes=2:log-level=error",
        "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k", "-ac", "2", "-f", "matroska"]),
}


# The virtual host of every host name and address not named in the settings' vhosts.
DEFAULT_VHOST = "_default_"


def tls_files(test, alt_name=False):
    """A self-signed key and certificate for 127.0.0.1, in a directory removed after the test
    (after the class when `test` is a test class): (key path, certificate path). With `alt_name`
    the certificate also names the address as a subjectAltName, as clients that verify the peer
    want it."""
    keys = tempfile.mkdtemp(prefix="mv-tls-")
    if isinstance(test, type):
        test.addClassCleanup(shutil.rmtree, keys, True)
    else:
        test.addCleanup(shutil.rmtree, keys, True)
    key, cert = os.path.join(keys, "key.pem"), os.path.join(keys, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                    "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1"] +
                   (["-addext", "subjectAltName=IP:127.0.0.1"] if alt_name else []),
                   check=True, capture_output=True, timeout=60)
    return key, cert


def spawn(test, cmd, err_path):
    """`cmd` as a peer process, its stderr in the file `err_path`; killed at the test's cleanup
    if it is still running."""
    err = open(err_path, "wb")
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)

    def end():
        if proc.poll() is None:
            proc.kill()
        proc.wait(5)
        err.close()
    test.addCleanup(end)
    return proc


def clip_path(kind="default"):
    """A test clip of the given kind (see CLIP_KINDS), made once per test run (the run is the
    parent process: ctest or the shell) and shared by every test process of that run through a
    file lock. Directories of runs that have ended are removed here."""
    # The test script hands every test of one run a directory it removes when the run ends.
    rundir = os.environ.get("MV_E2E_DIR")
    if not rundir:
        root = os.path.join(tempfile.gettempdir(), "morvalentix-e2e")
        os.makedirs(root, exist_ok=True)
        run = os.getppid()
        for name in os.listdir(root):
            m = re.fullmatch(r"run-(\d+)", name)
            if m and int(m.group(1)) != run and not _pid_alive(int(m.group(1))):
                shutil.rmtree(os.path.join(root, name), ignore_errors=True)
        rundir = os.path.join(root, "run-%d" % run)
    os.makedirs(rundir, exist_ok=True)
    name, args = CLIP_KINDS[kind]
    path = os.path.join(rundir, name)
    with open(os.path.join(rundir, "lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.exists(path):
            base, ext = os.path.splitext(name)
            tmp = os.path.join(rundir, base + ".part" + ext)
            subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y"] + args + [tmp],
                           check=True, timeout=120)
            os.rename(tmp, path)
    return path


def decode_errors(path_or_url):
    """What ffmpeg says while decoding the whole file or stream ("" when it decodes cleanly)."""
    r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path_or_url, "-f", "null", "-"],
                       capture_output=True, timeout=120)
    return r.stderr.decode("utf-8", "replace") + ("" if r.returncode == 0 else
                                                  "exit %d" % r.returncode)


def read_bytes(path):
    """A file's bytes, or None while it is not there."""
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def read_text(path):
    """A file's text, or "" while it is not there (a live server writes and removes files)."""
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def m3u8_uris(text):
    """The segment URIs a playlist lists, in order."""
    lines = text.split("\n")
    return [lines[i + 1] for i, l in enumerate(lines) if l.startswith("#EXTINF:")]


def probe(path):
    """Streams of a media file with their codec parameters and packet counts."""
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-count_packets", "-show_entries",
         "stream=codec_type,codec_name,profile,width,height,sample_rate,channels,nb_read_packets",
         "-of", "json", path], check=True, capture_output=True, timeout=60).stdout
    streams = {}
    for s in json.loads(out)["streams"]:
        streams[s["codec_type"]] = s
    return streams


_clip_counts = {}


def clip_frame_counts(kind="default"):
    """(video frames, audio frames) of a clip, as the coded frames a player must receive; 0 for a
    medium the clip does not carry."""
    if kind not in _clip_counts:
        s = probe(clip_path(kind))
        _clip_counts[kind] = tuple(int(s[m]["nb_read_packets"]) if m in s else 0
                                   for m in ("video", "audio"))
    return _clip_counts[kind]


# ---------------------------------------------------------------------------------------------
# The server

class Server:
    """The server binary in its own temporary directory with a config.xml on free ports.

    http/rtsp: False turns that side off; True enables it on a free port (never 8080/554).
    extra_rtmp/extra_http: more elements of those sections.
    wrap: a command the binary is started under (its words, the binary's path and arguments
    follow); it must exec the binary, so that the process started is the server.
    home: the directory of an earlier server stopped with keep_files, to start again in (with
    what it left there) instead of a fresh one.
    A stream ends as its publisher leaves (<http><livehold>0</livehold>, where the server holds it
    30 s by default), as most tests expect; the tests of the hold name theirs in extra_http."""

    def __init__(self, gop=False, http=True, rtsp=True, extra_rtmp="", extra_top="", args=(),
                 write_port=True, config=None, extra_http="", extra_rtsp="", wrap=(), home=None):
        self.dir = home or tempfile.mkdtemp(prefix="mv-e2e-")
        self.port = free_port()
        self.http_port = free_port()
        self.rtsp_port = free_port()
        if config is None:
            if "<livehold>" not in extra_http:
                extra_http = "<livehold>0</livehold>" + extra_http
            config = (
                "<config>%s\n"
                " <rtmp>%s<gopenable>%s</gopenable>%s</rtmp>\n"
                " <http><enable>%s</enable><port>%d</port>%s</http>\n"
                " <rtsp><enable>%s</enable><port>%d</port>%s</rtsp>\n"
                "</config>\n" % (
                    extra_top,
                    "<port>%d</port>" % self.port if write_port else "",
                    "true" if gop else "false", extra_rtmp,
                    "true" if http else "false", self.http_port, extra_http,
                    "true" if rtsp else "false", self.rtsp_port, extra_rtsp))
        with open(os.path.join(self.dir, "config.xml"), "w") as f:
            f.write(config)
        self.log_path = os.path.join(self.dir, "stderr.log")
        # A server started again reads only its own lines.
        self._log_from = os.path.getsize(self.log_path) if home and os.path.exists(
            self.log_path) else 0
        self._log = open(self.log_path, "ab" if home else "wb")
        self.proc = subprocess.Popen(list(wrap) + [BIN] + list(args), cwd=self.dir,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=self._log)
        try:
            # A server's start is seconds under the sanitizers on a loaded machine: the wait ends
            # at its ready line (or its exit), so only a server that never starts pays for it.
            wait_until(lambda: READY_LINE.search(self.log()) or self.proc.poll() is not None,
                       START_S, "the server's ready line")
            if self.proc.poll() is not None:
                raise AssertionError("server exited (%s):\n%s" % (self.proc.returncode, self.log()))
        except Exception:
            self.stop()
            raise

    def url(self, name, app="live"):
        return "rtmp://127.0.0.1:%d/%s/%s" % (self.port, app, name)

    def rtsp_url(self, name, app="live"):
        return "rtsp://127.0.0.1:%d/%s/%s" % (self.rtsp_port, app, name)

    @staticmethod
    def key(name, app="live", vhost=None, scheme="rtmp"):
        """A stream's registry key: its identity, whatever address a client used for it."""
        return "%s://%s/%s/%s" % (scheme, vhost or DEFAULT_VHOST, app, name)

    def stream_dir(self, name, vhost=None):
        """Where the stream's HLS and DASH files are written: one directory per virtual host."""
        return os.path.join(self.dir, vhost or DEFAULT_VHOST, name)

    def log(self):
        with open(self.log_path, "rb") as f:
            f.seek(self._log_from)
            return f.read().decode("utf-8", "replace")

    def lines(self):
        return self.log().splitlines()

    def wait_log(self, pattern, timeout=None, count=1):
        """Waits for `count` lines matching `pattern`. The default wait covers what most of them
        wait for, an encoder's or a player's start, on a loaded machine: a wait that holds is
        over at once, so only a failing run pays for it."""
        timeout = START_S if timeout is None else timeout
        rx = re.compile(pattern)
        return wait_until(lambda: len(rx.findall(self.log())) >= count, timeout,
                          "%r in the server log" % pattern)

    def wait_video_header(self, name, timeout=None):
        """Waits until the hub of the stream live/`name` has its publisher's first video header:
        from then on an RTSP player is described its tracks. The line names no stream, so the
        publisher's registration leads to the hub's lines."""
        def said():
            log = self.log()
            for pub in re.findall(r"rtmp-manager add publisher\((0x[0-9a-f]+), rtmp://\S+/live/%s\)"
                                  % re.escape(name), log):
                for app in re.findall(r"rtmp-app\((0x[0-9a-f]+)\) add publisher\(%s\)" % pub, log):
                    if re.search(r"rtmp-app\(%s\) inital video sps_pps" % app, log):
                        return True
            return False

        wait_until(said, START_S if timeout is None else timeout,
                   "the first video header of live/%s" % name)

    def alive(self):
        return self.proc.poll() is None

    def stop(self, keep_files=False):
        """Ends the server and removes its directory (unless keep_files: a server started with
        home= goes on there, and removes it). Under the sanitizers, fails (AssertionError) when
        the server's standard error holds a sanitizer report, the leak check included."""
        if self._log.closed:
            return
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                # The sanitizer build checks for leaks before it exits.
                self.proc.wait(60 if SANITIZED else 5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        self._log.close()
        report = None
        if SANITIZED:
            log = self.log()
            found = SANITIZER_REPORT.search(log)
            if found:
                report = log[max(0, found.start() - 2000):found.start() + 20000]
        # MV_TEST_LOGS=DIR keeps every server's log there (a failure seen only under load can be
        # read afterwards).
        keep = os.environ.get("MV_TEST_LOGS")
        if keep:
            os.makedirs(keep, exist_ok=True)
            shutil.copy(self.log_path, os.path.join(keep, os.path.basename(self.dir) + ".log"))
        if not keep_files:
            shutil.rmtree(self.dir, ignore_errors=True)
        if report is not None:
            raise AssertionError("sanitizer report in the server's standard error:\n" + report)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


# ---------------------------------------------------------------------------------------------
# Publisher and players

class Publisher:
    """ffmpeg publishing a clip (see CLIP_KINDS) in real time with stream copy, as FLV over RTMP or,
    for an rtsp:// URL, over RTSP (interleaved TCP unless `transport` says "udp"). `options` go
    before the output (e.g. "-rtmp_playpath" for a name ffmpeg would not take from a URL)."""

    def __init__(self, url, loops=0, kind="default", transport="tcp", options=()):
        cmd = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-re"]
        if loops:
            cmd += ["-stream_loop", str(loops)]
        cmd += ["-i", clip_path(kind), "-c", "copy"] + list(options)
        if url.startswith("rtsp"):
            cmd += ["-f", "rtsp"] + rtsp_transport_options(transport) + [url]
        else:
            cmd += ["-f", "flv", url]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)

    def wait(self, timeout=60):
        _, err = self.proc.communicate(timeout=timeout)
        return self.proc.returncode, err.decode("utf-8", "replace")

    def interrupt(self, timeout=30):
        """Ends the publish as an operator ends ffmpeg (Ctrl-C): it closes the stream in order.
        Returns what wait() does (ffmpeg's exit code after an interrupt is its own, not 0)."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        return self.wait(timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        if self.proc.stderr and not self.proc.stderr.closed:
            self.proc.communicate()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class _FastClient(RtmpClient):
    """RtmpClient with a read buffer that does not copy its whole tail for every chunk, so that
    dozens of players fit in one test process."""

    def _fill(self, deadline):
        if not isinstance(self.rbuf, bytearray):
            self.rbuf = bytearray(self.rbuf)
            self.rpos = 0
        super()._fill(deadline)

    def _read_exact(self, n, deadline):
        if not isinstance(self.rbuf, bytearray):
            self.rbuf = bytearray(self.rbuf)
            self.rpos = 0
        while len(self.rbuf) - self.rpos < n:
            self._fill(deadline)
        out = bytes(self.rbuf[self.rpos:self.rpos + n])
        self.rpos += n
        if self.rpos > (1 << 20):
            del self.rbuf[:self.rpos]
            self.rpos = 0
        return out


class Player(threading.Thread):
    """A lightweight RTMP player: connects, plays, and records every media message it receives
    until the stream has been silent for `idle` seconds after media started (or `limit`)."""

    def __init__(self, port, name, idle=2.0, limit=60.0):
        super().__init__(daemon=True)
        self.port = port
        self.name = name
        self.idle = idle
        self.limit = limit
        self.video = []       # (timestamp, frame type, packet type) of every video message
        self.video_at = []    # when each of them arrived (time.monotonic())
        self.composition = []  # the composition offset (ms) of each of them (0 without one)
        self.audio = []       # (timestamp, packet type) of every audio message
        self.order = []       # ("v"|"a"|"m", packet type) in arrival order
        self.first_media_at = None
        self.started_at = None
        self.error = None
        self.chunk_size = None
        self.playing = threading.Event()
        self._halt = threading.Event()
        self.client = None

    def run(self):
        try:
            self.client = _FastClient("127.0.0.1", self.port, timeout=5.0)
            self.client.connect()
            sid = self.client.create_stream()
            self.client.play(self.name, stream_id=sid)
            self.chunk_size = self.client.in_chunk_size
            self.started_at = time.monotonic()
            self.playing.set()
            deadline = time.monotonic() + self.limit
            while not self._halt.is_set() and time.monotonic() < deadline:
                wait = self.idle if self.first_media_at else min(self.limit, 30.0)
                try:
                    msg = self.client.read_message(wait)
                except socket.timeout:
                    if self.first_media_at:
                        break
                    continue
                p = msg.payload
                if msg.type_id == MSG_VIDEO and len(p) >= 2:
                    self.first_media_at = self.first_media_at or time.monotonic()
                    self.video.append((msg.timestamp, p[0] >> 4, p[1]))
                    self.video_at.append(time.monotonic())
                    cts = int.from_bytes(p[2:5], "big") if len(p) >= 5 else 0
                    self.composition.append(cts - (1 << 24) if cts & 0x800000 else cts)
                    self.order.append(("v", p[1]))
                elif msg.type_id == MSG_AUDIO and len(p) >= 2:
                    self.first_media_at = self.first_media_at or time.monotonic()
                    self.audio.append((msg.timestamp, p[1]))
                    self.order.append(("a", p[1]))
                elif msg.type_id == MSG_DATA:
                    self.order.append(("m", 0))
        except Exception as e:  # recorded for the test to report
            self.error = e
        finally:
            self.playing.set()
            if self.client:
                self.client.close()

    def stop(self):
        self._halt.set()
        if self.client:
            try:
                self.client.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self.join(10)

    # Coded frames only: sequence headers (packet type 0) may arrive twice by design (once as the
    # header a consumer needs, once as the message itself).
    def video_frames(self):
        return [v for v in self.video if v[2] == 1]

    def audio_frames(self):
        return [a for a in self.audio if a[1] == 1]

    def last_video_ts(self):
        return self.video[-1][0] if self.video else -1


def start_players(port, name, n, **kw):
    players = [Player(port, name, **kw) for _ in range(n)]
    for p in players:
        p.start()
    for p in players:
        p.playing.wait(15)
    return players


def play_to_file(url, path, seconds, idle=3):
    """ffmpeg as a player, copying what it receives into an FLV file. It gives up after `idle`
    seconds without data, before the stream starts too: a player that waits for a publisher
    still to come needs an idle time that covers the publisher's start on a loaded machine."""
    return subprocess.Popen(
        ["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-rw_timeout", str(int(idle * 1e6)),
         "-i", url, "-t", str(seconds), "-c", "copy", "-f", "flv", path],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


BROWSER_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "browser")


class _QuietFiles(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def browser_page_port(test, page, player):
    """Serves tests/e2e/browser's `page` and the player script `player` (a path below its
    node_modules) from a web server of its own, so the page fetches the stream cross-origin as a
    page on another site would. Returns the web server's port; skips the test when node,
    Chromium or the npm packages are missing. All of it ends with the test."""
    player_js = os.path.join(BROWSER_DIR, "node_modules", player)
    chromium = os.environ.get("CHROMIUM_BIN", "/usr/bin/chromium")
    if not (shutil.which("node") and os.path.exists(chromium) and os.path.exists(player_js)
            and os.path.isdir(os.path.join(BROWSER_DIR, "node_modules", "playwright-core"))):
        test.skipTest("node, chromium or the npm packages of tests/e2e/browser are missing")
    home = tempfile.mkdtemp(prefix="mv-e2e-home-")
    test.addCleanup(shutil.rmtree, home, True)
    shutil.copy(os.path.join(BROWSER_DIR, page), home)
    shutil.copy(player_js, home)
    web = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                          functools.partial(_QuietFiles, directory=home))
    threading.Thread(target=web.serve_forever, daemon=True).start()
    test.addCleanup(web.server_close)
    test.addCleanup(web.shutdown)
    return web.server_address[1]


def play_in_browser(browser_dir, page, min_seconds=5, limit=45, timeout=120):
    """Plays `page` with headless Chromium through browser_dir's play.js, which prints the
    player's state as JSON lines. The player gets `limit` seconds from the page's load, however
    long the browser took to start (the state says both: launchMs, pageMs). Returns (exit code,
    stdout, stderr); the driver and its browser are killed if they outlive `timeout`."""
    proc = subprocess.Popen(["node", "play.js", page, str(min_seconds), str(limit)],
                            cwd=browser_dir, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            start_new_session=True)
    try:
        out, err = proc.communicate(timeout=timeout)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)  # the driver and its browser
            out, err = proc.communicate()
    return proc.returncode, out, err


def browser_played(test, rc, out, err, seconds=5):
    """The player's last state from play_in_browser's output, after failing `test` unless the
    driver ended cleanly with the page played past `seconds` and no fatal error."""
    lines = out.decode().strip().splitlines()
    test.assertTrue(lines, err.decode("utf-8", "replace"))
    state = json.loads(lines[-1])
    test.assertEqual(0, rc, state)
    test.assertGreater(state["currentTime"], seconds, state)
    test.assertIsNone(state["fatal"], state)
    return state


def hls_js_slow_loads(state, limit_ms):
    """The fragment loads of a tests/e2e/browser/hls_play.html state ([sn, start ms, end ms], an
    aborted one marked so) that could have made hls.js abort a load: those that began before its
    last abort and took limit_ms or more while the page itself was running.

    hls.js aborts a fragment load of its own ("aborted") when it finds its playhead behind the
    live window and jumps forward. A server that answers each fragment in less than the media it
    carries (limit_ms: the playlist's target duration) keeps a player up with the live stream, so
    when every load was that quick, hls.js fell behind because the browser itself sat on media it
    held (a loaded machine can starve it for seconds between fetching a fragment and appending
    it, and its network process too, before the page sees an answer). A load that began after the
    last abort cannot have caused it. A load ends in the page, so a page starved meanwhile (its
    own tick late: the state's lags) measures the starvation too; that part of a load is the
    machine's, not the server's."""
    lags = state.get("lags", [])
    last_abort = max((e[0] for e in state.get("trace", []) if e[2].startswith("error aborted")),
                     default=None)
    slow = []
    for load in state.get("loads", []):
        sn, start, end = load[:3]
        if last_abort is not None and start >= last_abort:
            continue
        starved = sum(max(0, min(end, b) - max(start, a)) for a, b in lags)
        if end - start - starved >= limit_ms:
            slow.append([sn, start, end, starved] + load[3:])
    return slow


def hls_js_late_stalls(state, ahead_s=1.0, slack_s=0.1):
    """The stalls of a tests/e2e/browser/hls_play.html state ([currentTime, seconds buffered ahead,
    buffered ranges]) that say the media came late.

    hls.js reports a stall whenever the playhead has not moved for a quarter of a second; on a
    loaded machine the browser itself can be that slow to start playing seconds of media it
    already holds (ahead_s or more buffered ahead). With less ahead, the media came late, unless
    more is buffered beyond a hole hls.js made itself: when it finds its playhead behind the live
    window it skips the fragments in between, leaving the playhead to run out its range and then
    jump. Such a hole lies over no fragment it loaded (the trace's "frag N start+duration"); a hole
    inside loaded fragments is a gap in the stream, and the server's."""
    loaded = []
    for _, _, what in state.get("trace", []):
        m = re.match(r"frag \d+ ([\d.]+)\+([\d.]+) in ", what)
        if m:
            loaded.append((float(m.group(1)), float(m.group(1)) + float(m.group(2))))
    late = []
    for at, ahead, spans in state.get("stalls", []):
        if ahead >= ahead_s:
            continue
        here = max((b for a, b in spans if a - slack_s <= at <= b + slack_s), default=at)
        beyond = min((a for a, _ in spans if a > here + slack_s), default=None)
        if beyond is not None and not any(min(b, beyond) - max(a, here) > slack_s
                                          for a, b in loaded):
            continue
        late.append([at, ahead, spans])
    return late


def hls_js_start_skips(trace):
    """The seeks over a hole hls.js may make on its own before playback begins, from the trace
    of tests/e2e/browser/hls_play.html ([ms, currentTime, what] entries): at most one.

    hls.js moves the playhead to its start position only once the first fragment is wholly
    buffered. Its hole check polls meanwhile, and when a loaded machine appends that fragment in
    parts it may find the playhead still at 0, in front of the first picture (a B-frame stream's
    composition offset after the fragment's first decode time, hls.js's zero; or, where its start
    is a later fragment of the list, that fragment's beginning), and skip that gap first. Such a
    skip lands within a fifth of a second of where the media buffered so far begins (the error's
    own "buffered A-B", or 0) and comes before any fragment is buffered; any other seek over a
    hole is a fault."""
    first_buffered = next((i for i, e in enumerate(trace) if e[2].startswith("frag buffered")),
                          len(trace))

    def media_begins(what):
        m = re.search(r"buffered ([\d.]+)-", what)
        return float(m.group(1)) if m else 0.0
    return [e for i, e in enumerate(trace) if e[2].startswith("error bufferSeekOverHole")
            and i < first_buffered and abs(e[1] - media_begins(e[2])) <= 0.2][:1]
