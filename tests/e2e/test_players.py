"""The players people use, against every output: ffmpeg, GStreamer (named elements and playbin),
VLC, rtmpdump and the browser players (hls.js, dash.js, mpegts.js in Chromium) each play at least
15 s of a live stream, joining it at whatever moment their turn comes. What each one received is
checked against what the encoder sends: every frame there (counted against the frame rate over the
span played), decode times that never go back, no hole longer than one frame, no error from the
client. One server (and one RTMPS server) with one publish per clip kind serves every row.

The 30 fps clip with B-frames plays in every client that has the protocol; the video-only and
audio-only clips in ffmpeg on every output and in mpegts.js over WebSocket-FLV.
"""

import concurrent.futures
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import mvtest
from mvtest import Publisher, Server, wait_until
from test_http_flv import parse_tag

HERE = os.path.dirname(os.path.abspath(__file__))
BROWSER_DIR = os.path.join(HERE, "browser")
PLAY_SECONDS = 15.0
# Wall time a client may take to join and play its seconds before it counts as stuck.
CLIENT_LIMIT = 50
VIDEO_STEP = 1.0 / 30
AUDIO_STEP = 1024.0 / 48000
KINDS = {"b30": ("video", "audio"), "video": ("video",), "audio": ("audio",)}
# Seconds buffered ahead under which a browser's stall means the media came late: three frames.
STARVED_AHEAD = 3 * VIDEO_STEP

# (output, client, clip kinds). Outputs a client has no protocol for are left out: ffmpeg and
# GStreamer have no WebSocket client, VLC 3 in Debian has no RTSP client (live555 is not
# packaged) and none for WebSocket, rtmpdump speaks RTMP only. playbin over RTMPS is left out
# because it cannot be told from the command line to accept the test's own certificate.
ALL = ("b30", "video", "audio")
ROWS = [
    ("rtmp", "ffmpeg", ALL), ("rtmp", "gst", ("b30",)), ("rtmp", "playbin", ("b30",)),
    ("rtmp", "vlc", ("b30",)), ("rtmp", "rtmpdump", ("b30",)),
    ("rtmps", "ffmpeg", ALL), ("rtmps", "gst", ("b30",)), ("rtmps", "vlc", ("b30",)),
    ("rtmps", "rtmpdump", ("b30",)),
    ("http-flv", "ffmpeg", ALL), ("http-flv", "gst", ("b30",)), ("http-flv", "playbin", ("b30",)),
    ("http-flv", "vlc", ("b30",)), ("http-flv", "mpegts.js", ("b30",)),
    ("ws-flv", "mpegts.js", ALL),
    ("hls", "ffmpeg", ALL), ("hls", "gst", ("b30",)), ("hls", "playbin", ("b30",)),
    ("hls", "vlc", ("b30",)), ("hls", "hls.js", ("b30",)),
    ("dash", "ffmpeg", ALL), ("dash", "gst", ("b30",)), ("dash", "playbin", ("b30",)),
    ("dash", "vlc", ("b30",)), ("dash", "dash.js", ("b30",)),
    ("rtsp-tcp", "ffmpeg", ALL), ("rtsp-tcp", "gst", ("b30",)), ("rtsp-tcp", "playbin", ("b30",)),
    ("rtsp-udp", "ffmpeg", ALL), ("rtsp-udp", "gst", ("b30",)), ("rtsp-udp", "playbin", ("b30",)),
]
BROWSERS = ("hls.js", "dash.js", "mpegts.js")
# Rows the client itself cannot play, with the reason.
CANNOT = {
    # GStreamer 1.22's DASH reader (dashdemux, and dashdemux2 of playbin3 alike) joins a live
    # timeline in two steps (its debug lines "Looking at fragment sequence chunk" and "Loading
    # chunk with URL"): it picks the listed segment that holds T = now - availabilityStartTime -
    # suggestedPresentationDelay, right, and then a repeat count inside that entry from T plus
    # the presentation time of the first listed segment. It asks for S@t + k * S@d with k about
    # that start over S@d: a segment as far in the future as the window's start is from 0 (with
    # the window at 44 s it asked for 94203.m4v while 50203.m4v held T, and waited 44 s for it).
    # Period@start and presentationTimeOffset move nothing: it counts the segment's time on the
    # presentation timeline. Only a window whose first segment starts near 0 escapes, which a
    # fixed availabilityStartTime allows for a stream's first seconds only; moving it with the
    # window would shift the timeline it re-seeks on every manifest update. A template of
    # numbered segments of one fixed duration would escape too, but the segments here start at
    # the encoder's key frames, whose spacing the encoder chooses.
    ("dash", "gst"): "GStreamer 1.22 DASH live seek adds the first segment's start",
    # playbin types the manifest as DASH (its start tag ends within the first 512 bytes), tries
    # dashdemux2, which refuses to run outside playbin3 ("Element requires a streams-aware
    # context"), and then meets the same seek in dashdemux.
    ("dash", "playbin"): "GStreamer 1.22 DASH live seek adds the first segment's start",
}
# Faults found and not fixed yet, by (output, client) or, for one clip kind only, (output, client,
# kind): such a row still runs; when it fails it is reported as skipped with the fault named, and
# the day it passes it counts as any other row.
KNOWN = {
    # At the end of its manifest ffmpeg polls for the next segment at the time its list ends,
    # without a manifest that lists it; when the segment appears between its reload and its
    # request it reads it unlisted, and its next reload finds the same time again for the entry
    # after it (any entry past its list starts where the list ends), so it reads that segment
    # twice. The server renames a segment into place just before the manifest that lists it;
    # no manifest of ours can keep a reader from guessing (test_dash counts the reads). It is
    # frequent, not a rare race: the packaging worker answers manifest requests from the file at
    # the end of a pass and the file writer puts the next pass's segment in place a moment later,
    # so ffmpeg's turnaround (old manifest, then the segment) straddles it; a client polling
    # manifest-then-next-segment saw every new segment 0.3 to 6 ms before any manifest listed
    # it, and ffmpeg read 13 of 18 video-only segments twice. Placing segment and manifest in one
    # writer job does not change that; waiting for the writer before answering halved it.
    ("dash", "ffmpeg"): "ffmpeg's DASH reader reads a segment twice when it fetched it by "
                        "guessing past its manifest",
    # Its stalls come with 0.14 s or more still buffered (the browser decoding 720p too slowly on
    # a loaded machine, with no audio clock to drop late pictures against). Now and then Chrome
    # also starts playing at 0.02 s, inside the gap before the first picture (which a B-frame
    # stream presents two frames after its first decode time, mpegts.js's 0), and mpegts.js's
    # start-up jumper then seeks onto that picture: counted as a jump after the start. Nothing
    # the FLV can carry moves that picture to mpegts.js's zero: it counts from the first decode
    # time, and shifting decode times by the first composition offset would give B-frames
    # negative offsets, which it writes unsigned (trun version 0) and the browser misreads.
    ("ws-flv", "mpegts.js"): "mpegts.js on a video-only stream under load: decoder-late stalls, "
                             "and a start-up seek onto the first picture when Chrome began "
                             "playing before it",
    # Now and then (one matrix run in four; once in 180 runs of this row alone, 2 to 12 at once
    # beside a build) playbin stops handing audio to its sink about 10 s in while its video plays
    # on. A capture of what the server sent that player held every audio frame past that point,
    # evenly paced, and the very messages (types, times, bytes) another playbin got that joined at
    # the same frame and played all of its audio. Twice in those runs gst-launch set the pipeline
    # PLAYING at the end of buffering while playbin's sinks were still prerolling: they stayed
    # paused with one frame each, on a stream the server went on sending.
    ("rtmp", "playbin"): "GStreamer's playbin over RTMP now and then stops rendering audio about "
                         "10 s in (or stays prerolled) while the server goes on sending it",
    # rtpbin lines the tracks up at the sender reports; at a later report it moved the video by
    # about two frames (ts-offset 83 ms at the first pair, 145 ms at the next), as its jitter
    # buffer's skew estimate for the video followed B-frames arriving out of timestamp order.
    ("rtsp-tcp", "gst"): "GStreamer's rtpbin shifts the video by about two frames when it lines "
                         "the tracks up again at a later sender report",
    ("rtsp-udp", "gst"): "GStreamer's rtpbin shifts the video by about two frames when it lines "
                         "the tracks up again at a later sender report",
    ("rtsp-tcp", "playbin"): "GStreamer's rtpbin shifts the video by about two frames when it "
                             "lines the tracks up again at a later sender report",
    ("rtsp-udp", "playbin"): "GStreamer's rtpbin shifts the video by about two frames when it "
                             "lines the tracks up again at a later sender report",
    # Its parser takes no timestamp from a packet without a byte position for the first frame it
    # puts together, and every RTP packet is one: on a B-frame stream the first picture (the key
    # frame a player starts at) has no presentation time, and the decode times guessed from the
    # following ones step 92 ms after the first three. The video-only and audio-only clips count.
    ("rtsp-tcp", "ffmpeg", "b30"): "ffmpeg's RTSP reader leaves the first frame without a "
                                   "presentation time; with B-frames its first decode times "
                                   "are guesses",
    ("rtsp-udp", "ffmpeg", "b30"): "ffmpeg's RTSP reader leaves the first frame without a "
                                   "presentation time; with B-frames its first decode times "
                                   "are guesses",
}


class Played:
    """What one client received: start times (seconds) of the coded or decoded frames of each
    medium in arrival order, and what it said went wrong."""

    def __init__(self):
        self.times = {"video": [], "audio": []}
        self.errors = []
        self.browser = None  # the browser driver's report
        # Seconds video times may go back: 0 for decode times and decoded pictures; presentation
        # times of coded frames in decode order go back by the B-frame reordering.
        self.reorder = 0.0

    def span(self, medium):
        t = self.times[medium]
        return t[-1] - t[0] if len(t) > 1 else 0.0

    def enough(self, media):
        return all(self.span(m) >= PLAY_SECONDS + 0.3 for m in media)


def have(tool):
    return shutil.which(tool) is not None


def client_missing(client):
    """Why a client cannot run on this machine, or None."""
    need = {"ffmpeg": ["ffmpeg"], "gst": ["gst-launch-1.0"], "playbin": ["gst-launch-1.0"],
            "vlc": ["cvlc"], "rtmpdump": ["rtmpdump"]}.get(client, ["node", "chromium"])
    for tool in need:
        if not have(tool):
            return "%s is not installed" % tool
    if client in BROWSERS and not os.path.isdir(os.path.join(BROWSER_DIR, "node_modules",
                                                             "playwright-core")):
        return "the npm packages of tests/e2e/browser are missing"
    return None


# ---------------------------------------------------------------------------------------------
# Clients. Each runs until it holds PLAY_SECONDS of every medium (or CLIENT_LIMIT) and returns a
# Played.

def _stop_group(proc, sig=signal.SIGINT, wait=10):
    if proc.poll() is None:
        try:
            os.killpg(proc.pid, sig)
            proc.wait(wait)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait()


def _follow(cmd, on_line, done, stop_signal=signal.SIGINT, env=None, merge=False):
    """Runs cmd, feeding every stdout line (and stderr line with `merge`) to on_line until done()
    or CLIENT_LIMIT; returns its standard error."""
    err_path = tempfile.mktemp(prefix="mv-client-err-")
    with open(err_path, "wb") as err:
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT if merge else err,
                                start_new_session=True, env=env)
        timer = threading.Timer(CLIENT_LIMIT, _stop_group, (proc, stop_signal))
        timer.start()
        try:
            for raw in proc.stdout:
                on_line(raw.decode("utf-8", "replace"))
                if done():
                    break
        finally:
            timer.cancel()
            _stop_group(proc, stop_signal)
            proc.stdout.close()
    with open(err_path, "rb") as f:
        text = f.read().decode("utf-8", "replace")
    os.unlink(err_path)
    return text


def run_ffmpeg(url, media, extra=()):
    played = Played()
    streams = {}
    tb = {}

    def line(text):
        m = re.match(r"#tb (\d+): (\d+)/(\d+)", text)
        if m:
            tb[m.group(1)] = int(m.group(2)) / int(m.group(3))
        m = re.match(r"#media_type (\d+): (\w+)", text)
        if m:
            streams[m.group(1)] = m.group(2)
        m = re.match(r"(\d+),\s*(-?\d+),", text)
        if m and streams.get(m.group(1)) in played.times:
            played.times[streams[m.group(1)]].append(int(m.group(2)) * tb[m.group(1)])

    err = _follow(["ffmpeg", "-hide_banner", "-nostdin", "-v", "error"] + list(extra) +
                  ["-i", url, "-map", "0", "-c", "copy", "-f", "framecrc", "-"], line,
                  lambda: played.enough(media), signal.SIGTERM)
    played.errors = [l for l in err.splitlines() if l.strip() and "Broken pipe" not in l and
                     "Exiting normally" not in l and "received signal" not in l]
    return played


# The sink's own account of every buffer it renders (its debug log; the -v notifications of
# gst-launch coalesce and lose some).
_GST_BUFFER = re.compile(r"chain_unlocked:<(video|audio)> got times start: ([\d:.]+)")


def _gst_time(text):
    h, m, s = text.split(":")
    return int(h) * 3600 + int(m) * 60 + float(s)


def run_gst(description, media):
    """gst-launch with sinks named "video" and "audio"."""
    played = Played()

    def line(text):
        m = _GST_BUFFER.search(text)
        if m:
            played.times[m.group(1)].append(_gst_time(m.group(2)))
        elif text.startswith("ERROR") or "ERROR:" in text:
            played.errors.append(text.strip())

    env = dict(os.environ, GST_DEBUG="basesink:5", GST_DEBUG_NO_COLOR="1")
    _follow(["gst-launch-1.0", "-e"] + description.split(), line,
            lambda: played.enough(media) or bool(played.errors), env=env, merge=True)
    return played


def sink(name, sync="false"):
    # Without quality-of-service messages: a decoder skipping frames on a busy machine is not
    # what is tested.
    return "fakesink name=%s sync=%s qos=false" % (name, sync)


def gst_named(output, url, media):
    """The elements a GStreamer application names for the output."""
    branches = {"video": "h264parse ! queue ! " + sink("video"),
                "audio": "aacparse ! queue ! " + sink("audio")}
    if output in ("rtmp", "rtmps"):
        src = "rtmp2src location=%s tls-validation-flags=0 ! flvdemux name=d" % url
        pads = {"video": "d.video", "audio": "d.audio"}
    elif output == "http-flv":
        src = "souphttpsrc location=%s is-live=true ! flvdemux name=d" % url
        pads = {"video": "d.video", "audio": "d.audio"}
    elif output == "hls":
        src = "souphttpsrc location=%s ! hlsdemux ! tsdemux name=d" % url
        pads = {"video": "d.", "audio": "d."}
    elif output == "dash":
        src = "souphttpsrc location=%s ! dashdemux name=d" % url
        pads = {"video": "d.video_00 ! qtdemux", "audio": "d.audio_00 ! qtdemux"}
    else:
        src = "rtspsrc location=%s protocols=%s name=d" % (url, output.split("-")[1])
        if output == "rtsp-udp":
            src += " port-range=" + mvtest.rtp_port_range(len(media))
        pads = {"video": "d. ! rtph264depay", "audio": "d. ! rtpmp4gdepay"}
    return src + "".join(" %s ! %s" % (pads[m], branches[m]) for m in media)


def run_vlc(url, media):
    """cvlc without an interface, writing what it receives into an MPEG-TS file, which ffprobe
    then reads. VLC refuses to run as root: then it runs as nobody.

    It is stopped by the wall clock, PLAY_SECONDS and a little after its first bytes: VLC's own
    --run-time ends the input once the stream's time passes that many seconds, and a DASH
    stream's time is its presentation time since the period began, which a live stream joined
    late has long passed."""
    played = Played()
    # Its own home, which nobody may enter too.
    home = tempfile.mkdtemp(prefix="mv-vlc-")
    os.chmod(home, 0o777)
    out = os.path.join(home, "got.ts")
    cmd = ["cvlc", "-I", "dummy", "--no-dbus", "--aout=dummy", "--verbose=0",
           "--sout", "#std{access=file,mux=ts,dst=%s}" % out, url, "vlc://quit"]
    if os.geteuid() == 0:
        cmd = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + cmd
    env = dict(os.environ, HOME=home)
    err_path = os.path.join(home, "stderr")
    with open(err_path, "wb") as err:
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=err, env=env, start_new_session=True)
        deadline = time.monotonic() + CLIENT_LIMIT
        first = None
        while proc.poll() is None and time.monotonic() < deadline:
            if first is None and os.path.exists(out) and os.path.getsize(out) > 0:
                first = time.monotonic()
            if first is not None and time.monotonic() - first >= PLAY_SECONDS + 3:
                break
            time.sleep(0.25)
        # Only what VLC said while it played counts. Stopped, it breaks off the read in progress
        # wherever it stands, mid-record over TLS or mid-tag: the FLV reader then hands on a
        # truncated tag ("Packet corrupt") that its H.264 packetizer reports as "Broken frame",
        # over RTMP and RTMPS alike, with the server sending nothing wrong.
        said = os.path.getsize(err_path)
        _stop_group(proc)
    with open(err_path, "rb") as f:
        played.errors = [l for l in f.read(said).decode("utf-8", "replace").splitlines()
                         if " error:" in l and "interface" not in l]
    _read_file(played, out)
    # VLC's MPEG-TS writer stamps the first packet it writes before it has a clock.
    for medium in played.times:
        del played.times[medium][:1]
    shutil.rmtree(home, True)
    return played


def _read_file(played, path):
    """Decode times of every packet of a media file, by medium."""
    if not os.path.exists(path):
        played.errors.append("nothing written")
        return
    r = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "packet=codec_type,dts_time",
                        "-of", "csv=p=0", path], capture_output=True, timeout=60)
    for row in r.stdout.decode().split():
        kind, t = (row.split(",") + [""])[:2]
        if kind in played.times and t not in ("", "N/A"):
            played.times[kind].append(float(t))
    played.errors += [l for l in r.stderr.decode("utf-8", "replace").splitlines() if l.strip()]


def run_rtmpdump(url, media, workdir):
    played = Played()
    out = tempfile.mktemp(prefix="rtmpdump-", suffix=".flv", dir=workdir)
    proc = subprocess.Popen(["rtmpdump", "-q", "--live", "-r", url, "-o", out],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, start_new_session=True)
    deadline = time.monotonic() + CLIENT_LIMIT

    def tags():
        try:
            with open(out, "rb") as f:
                data = f.read()
        except OSError:
            return []
        got, at = [], 13  # FLV header and the first previous-tag size
        while at + 11 <= len(data):
            size = int.from_bytes(data[at + 1:at + 4], "big")
            if at + 11 + size + 4 > len(data):
                break
            got.append(parse_tag(data[at:at + 11 + size + 4]))
            at += 11 + size + 4
        return got

    def fill():
        played.times = {"video": [], "audio": []}
        for kind, ts, body in tags():
            # Coded frames only: sequence headers carry no media time.
            if kind == 9 and body[1:2] == b"\x01":
                played.times["video"].append(ts / 1000.0)
            elif kind == 8 and body[1:2] == b"\x01":
                played.times["audio"].append(ts / 1000.0)
        return played.enough(media)
    while time.monotonic() < deadline and proc.poll() is None and not fill():
        time.sleep(0.5)
    _stop_group(proc)
    err = proc.stderr.read().decode("utf-8", "replace")
    proc.stderr.close()
    fill()
    played.errors = [l for l in err.splitlines() if "ERROR" in l and "Caught signal" not in l]
    return played


def run_browser(player, url):
    played = Played()
    proc = subprocess.Popen(["node", "watch.js", player, url, str(PLAY_SECONDS), str(CLIENT_LIMIT)],
                            cwd=BROWSER_DIR, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            start_new_session=True)
    try:
        # watch.js gives a player that has begun up to twice the span, plus 10 s, to finish it,
        # and counts its limit from the page's load (a loaded machine may take half a minute to
        # start Chromium).
        out, err = proc.communicate(timeout=CLIENT_LIMIT + 2 * PLAY_SECONDS + 70)
    except subprocess.TimeoutExpired:
        _stop_group(proc, signal.SIGKILL)
        out, err = proc.communicate()
    lines = out.decode().strip().splitlines()
    if not lines:
        played.errors.append("driver: " + err.decode("utf-8", "replace")[-2000:])
        return played
    played.browser = json.loads(lines[-1])
    played.errors = played.browser["errors"]
    return played


# ---------------------------------------------------------------------------------------------

class PlayerMatrixTest(unittest.TestCase):
    results = {}

    @classmethod
    def setUpClass(cls):
        mvtest.need_binary(None)
        if not have("openssl"):
            raise unittest.SkipTest("openssl not installed")
        for kind in KINDS:
            mvtest.clip_path(kind)
        cls.cleanups = []
        try:
            cls._start()
            cls._play_all()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for fn in reversed(cls.cleanups):
            try:
                fn()
            except Exception:
                pass
        cls.cleanups = []

    @classmethod
    def _start(cls):
        cls.work = tempfile.mkdtemp(prefix="mv-players-")
        cls.cleanups.append(lambda: shutil.rmtree(cls.work, True))
        cls.server = Server()
        cls.cleanups.append(cls.server.stop)
        key, cert = mvtest.tls_files(cls)
        cls.tls = Server(http=False, rtsp=False, extra_rtmp="<ssl>true</ssl>",
                         extra_top="<ssl><serverkey>%s</serverkey><servercert>%s</servercert>"
                                   "</ssl>" % (key, cert))
        cls.cleanups.append(cls.tls.stop)
        # Long enough for the whole matrix: each client joins the running stream when its turn
        # comes.
        for kind in KINDS:
            for server, url in ((cls.server, cls.server.url(kind)),
                                (cls.tls, cls.tls.url(kind).replace("rtmp://", "rtmps://"))):
                pub = Publisher(url, loops=60, kind=kind)
                cls.cleanups.append(pub.stop)
        wait_until(lambda: all(os.path.exists(os.path.join(cls.server.stream_dir(k), f))
                               for k in KINDS for f in ("live.m3u8", "live.mpd")),
                   40, "the playlists and manifests of every publish")
        wait_until(lambda: cls.tls.log().count("add publisher") >= len(KINDS), 20,
                   "the RTMPS publishers")

    @classmethod
    def url(cls, output, kind):
        s = cls.server
        http = "127.0.0.1:%d/live/%s" % (s.http_port, kind)
        return {"rtmp": s.url(kind), "rtmps": cls.tls.url(kind).replace("rtmp://", "rtmps://"),
                "http-flv": "http://%s.flv" % http, "ws-flv": "ws://%s" % http,
                "hls": "http://%s.m3u8" % http, "dash": "http://%s.mpd" % http,
                "rtsp-tcp": s.rtsp_url(kind), "rtsp-udp": s.rtsp_url(kind)}[output]

    @classmethod
    def _play(cls, output, client, kind):
        media = KINDS[kind]
        url = cls.url(output, kind)
        if client == "ffmpeg":
            extra = (mvtest.rtsp_transport_options(output[5:], len(media))
                     if output.startswith("rtsp") else [])
            return run_ffmpeg(url, media, extra)
        if client == "gst":
            played = run_gst(gst_named(output, url, media), media)
            played.reorder = 4 * VIDEO_STEP
            return played
        if client == "playbin":
            uri = url.replace("rtsp://", "rtspt://") if output == "rtsp-tcp" else url
            uri = uri.replace("rtsp://", "rtspu://") if output == "rtsp-udp" else uri
            description = "playbin uri=%s video-sink=\"%s\" audio-sink=\"%s\"" % (
                uri, sink("video", "true"), sink("audio", "true"))
            if output == "rtsp-udp":
                # The source element playbin makes for the URI (rtspsrc, named "source" inside
                # the process's one uridecodebin) is set once it is made.
                description += " uridecodebin0::source::port-range=" + mvtest.rtp_port_range(
                    len(media))
            return run_gst(description, media)
        if client == "vlc":
            return run_vlc(url, media)
        if client == "rtmpdump":
            return run_rtmpdump(url, media, cls.work)
        player = {"hls.js": "hls", "dash.js": "dash", "mpegts.js": "flv"}[client]
        return run_browser(player, url)

    @classmethod
    def _play_all(cls):
        jobs = [(o, c, k) for o, c, kinds in ROWS for k in kinds
                if not client_missing(c) and (o, c) not in CANNOT]
        # The browsers decode 720p video in software: fewer of them at once.
        light = concurrent.futures.ThreadPoolExecutor(10)
        heavy = concurrent.futures.ThreadPoolExecutor(2)
        futures = {}
        for job in jobs:
            pool = heavy if job[1] in BROWSERS or job[1] == "playbin" else light
            futures[job] = pool.submit(cls._play, *job)
        for job, f in futures.items():
            try:
                cls.results[job] = f.result()
            except Exception as e:  # reported by the row's check
                p = Played()
                p.errors.append("client run failed: %r" % e)
                cls.results[job] = p
        light.shutdown()
        heavy.shutdown()
        # One line a row, for whoever reads the log of a failed run.
        for (o, c, k), p in sorted(cls.results.items()):
            gaps = {m: max((b - a for a, b in zip(t, t[1:])), default=0) for m, t in p.times.items()}
            sys.stderr.write("%-9s %-9s %-5s video %4d %5.1fs max step %.3f  audio %4d %5.1fs "
                             "max step %.3f  errors %d %s\n" % (
                                 o, c, k, len(p.times["video"]), p.span("video"), gaps["video"],
                                 len(p.times["audio"]), p.span("audio"), gaps["audio"],
                                 len(p.errors),
                                 {k: v for k, v in p.browser.items() if k != "trace"}
                                 if p.browser else ""))

    def check(self, output):
        rows = [(o, c, kinds) for o, c, kinds in ROWS if o == output]
        for _, client, kinds in rows:
            missing = CANNOT.get((output, client)) or client_missing(client)
            for kind in kinds:
                with self.subTest(client=client, clip=kind):
                    if missing:
                        self.skipTest(missing)
                    try:
                        self.check_played(client, kind, self.results[(output, client, kind)])
                    except AssertionError as e:
                        known = KNOWN.get((output, client, kind)) or KNOWN.get((output, client))
                        if known is None:
                            raise
                        self.skipTest("known fault: %s (%s)" % (known, str(e)[:300]))
        self.assertTrue(self.server.alive())

    def check_played(self, client, kind, played):
        errors = list(played.errors)
        if client == "hls.js" and played.browser is not None:
            # Joining a young stream, hls.js may skip the gap before the first picture on its
            # own before it moves to the start the playlist names.
            for _ in mvtest.hls_js_start_skips(played.browser.get("trace", [])):
                if "bufferSeekOverHole" in errors:
                    errors.remove("bufferSeekOverHole")
        self.assertEqual(errors, [], "the client reported errors")
        if played.browser is not None:
            b = played.browser
            self.assertTrue(b["reached"], b)
            # Without audio, a stall with media buffered ahead of the playhead is the browser
            # decoding too slowly (a loaded machine, and no audio clock to drop late pictures
            # against); one with next to nothing there is media that came late. With audio,
            # every stall counts.
            ahead = b.get("stallsAhead", [0] * b["stalls"])
            late = [a for a in ahead if a < STARVED_AHEAD or "audio" in KINDS[kind]]
            self.assertEqual((len(late), b["seeks"]), (0, 0),
                             "stalls with the media late, or jumps, after start: %s" % b)
            self.assertLessEqual(b["rangesMax"], 1, "a hole in the buffered media: %s" % b)
            if "video" in KINDS[kind]:
                # Every frame of the span played was decoded.
                self.assertGreaterEqual(b["frames"], int(b["played"] / VIDEO_STEP) - 3, b)
            return
        for medium, step in (("video", VIDEO_STEP), ("audio", AUDIO_STEP)):
            times = played.times[medium]
            if medium not in KINDS[kind]:
                self.assertEqual(times, [], "a %s stream in a clip without it" % medium)
                continue
            self.assertGreaterEqual(played.span(medium), PLAY_SECONDS,
                                    "%s: %d frames, %.2f s" % (medium, len(times), played.span(medium)))
            back = [(a, b) for a, b in zip(times, times[1:]) if b < a - played.reorder]
            self.assertEqual(back, [], "%s time went back" % medium)
            if played.reorder and medium == "video":
                # In decode order, the newest frames' predecessors in time may still be due (and
                # a join may begin with them missing): only whole runs in the middle count.
                times = sorted(times)[4:-4]
            # Timestamps in milliseconds round each step by up to 1 ms.
            holes = [(round(a, 3), round(b - a, 3)) for a, b in zip(times, times[1:])
                     if b - a > step * 1.5 + 0.0015]
            self.assertEqual(holes, [], "%s: holes longer than a frame (at, length)" % medium)
            expected = (times[-1] - times[0]) / step + 1
            # A decoder's first and last audio buffers may be partial frames, and a remuxer
            # (VLC's) may pack and stamp audio frames anew.
            slack = 6 if client in ("playbin", "vlc") and medium == "audio" else 3
            if medium == "audio":
                # The looping publisher starts each repeat of the clip by the video's length, so
                # the repeat's first audio frame comes 1 ms after the last one of the one before:
                # one frame more than the time it spans, for every repeat a (slow) client played.
                slack += int((times[-1] - times[0]) / mvtest.CLIP_SECONDS) + 1
            self.assertAlmostEqual(len(times), expected, delta=slack,
                                   msg="%s: frames against the span played" % medium)

    def test_rtmp(self):
        self.check("rtmp")

    def test_rtmps(self):
        self.check("rtmps")

    def test_http_flv(self):
        self.check("http-flv")

    def test_websocket_flv(self):
        self.check("ws-flv")

    def test_hls(self):
        self.check("hls")

    def test_dash(self):
        self.check("dash")

    def test_rtsp_over_tcp(self):
        self.check("rtsp-tcp")

    def test_rtsp_over_udp(self):
        self.check("rtsp-udp")


if __name__ == "__main__":
    unittest.main()
