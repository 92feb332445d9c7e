"""Every shape an encoder sends, published by ffmpeg over RTMP, RTSP with TCP and RTSP with UDP,
comes out of every output (RTMP, HTTP-FLV, WebSocket-FLV, HLS MPEG-TS, HLS fMP4, DASH, RTSP with
TCP and with UDP) declared as decoders output it and decoding cleanly: AAC-LC mono, stereo, 5.1 and
7.1 at 8 to 96 kHz, HE-AAC v1 and v2 signalled explicitly and by the sync extension, H.264
Baseline, Main and High with B-frames at 30 fps, H.265, audio-only and video-only streams, and
an encoder that changes its picture size (and so its SPS and PPS, in band) mid-stream: every
output follows it.

ffmpeg's own AAC encoder makes AAC-LC only: an HE-AAC shape is an AAC-LC clip at the core rate
whose configuration is replaced by the HE-AAC one, as a real HE-AAC encoder writes it. Its frames
carry no SBR or PS payload, which decoders take in their stride (the output rate and channels
come from the configuration), so every output that states the configuration is checked for the
output rate and channels. ADTS (HLS MPEG-TS) states the AAC-LC core alone: decoders find SBR and
PS in the frames, which these have none of, so it is checked for the core.

A cell is one output of one publish (shape x ingest): ffprobe reads its declared streams, ffmpeg
decodes it with no error line, and HLS and DASH video must have decode times that strictly rise
with no presentation time below them. GStreamer decodes the two HLS outputs as well. One publish
per row feeds two servers (one writing HLS as MPEG-TS, one as fMP4; both DASH); every output of it
is read at once, and rows run several at a time under distinct stream names."""

import concurrent.futures
import json
import os
import re
import shutil
import struct
import subprocess
import tempfile
import threading
import unittest

import mvtest
from mvtest import START_S, Publisher, Server, wait_until
from rtsp_client import RtspClient, sdp
from test_http_flv import WsClient

# Audio shapes: (core rate, core channels, configuration replacing the encoder's (hex) or None,
#                rate and channels decoders output).
AUDIO = {
    "lc-mono-8k": (8000, 1, None, 8000, 1),
    "lc-mono-48k": (48000, 1, None, 48000, 1),
    "lc-stereo-44k": (44100, 2, None, 44100, 2),
    "lc-stereo-48k": (48000, 2, None, 48000, 2),
    "lc-stereo-96k": (96000, 2, None, 96000, 2),
    "lc-5.1-48k": (48000, 6, None, 48000, 6),
    "lc-7.1-48k": (48000, 8, None, 48000, 8),
    # Explicit SBR / PS: audio object type 5 / 29 over an AAC-LC core of 24 kHz.
    "he-aac": (24000, 2, "2b118800", 48000, 2),
    "he-aac-v2": (24000, 1, "eb098800", 48000, 2),
    # The same by the sync extensions (0x2b7, 0x548) behind an AAC-LC configuration.
    "he-aac-sync": (24000, 2, "131056e598", 48000, 2),
    "he-aac-v2-sync": (24000, 1, "130856e59d4880", 48000, 2),
}

# Video shapes: (encoder arguments, (codec, profile) as ffprobe declares them). 30 fps, a key frame
# a second; Baseline without B-frames, Main and High with two.
VIDEO = {
    "avc-baseline": (["-s", "160x120", "-c:v", "libx264", "-preset", "veryfast", "-profile:v",
                      "baseline", "-g", "30"], ("h264", "Constrained Baseline")),
    "avc-main": (["-s", "160x120", "-c:v", "libx264", "-preset", "veryfast", "-profile:v", "main",
                  "-bf", "2", "-g", "30"], ("h264", "Main")),
    "avc-high-bf": (["-s", "320x240", "-c:v", "libx264", "-preset", "veryfast", "-profile:v",
                     "high", "-bf", "2", "-g", "30", "-keyint_min", "30", "-sc_threshold", "0"],
                    ("h264", "High")),
    "hevc": (["-s", "320x240", "-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
              "keyint=30:min-keyint=30:scenecut=0:bframes=2:log-level=error"], ("hevc", "Main")),
    # An encoder that changes its picture size every second, each picture stream with its own
    # SPS and PPS in band (as a camera whose resolution is changed sends them): see resized().
    "avc-resize": (None, ("h264", "High")),
}
RESIZE_SIZES = ("160x120", "320x240")

# Rows: (video shape, audio shape) as users send them; None for a medium the stream has not.
ROWS = [
    ("avc-main", "lc-mono-8k"),      # a camera
    ("avc-baseline", "lc-mono-48k"),
    ("avc-high-bf", "lc-stereo-44k"),  # OBS, ffmpeg
    ("avc-baseline", "lc-stereo-96k"),
    ("avc-baseline", "lc-5.1-48k"),
    ("avc-baseline", "lc-7.1-48k"),
    ("avc-baseline", "he-aac"),
    ("avc-baseline", "he-aac-v2"),
    ("avc-baseline", "he-aac-sync"),
    ("avc-baseline", "he-aac-v2-sync"),
    ("hevc", "lc-stereo-48k"),
    (None, "lc-stereo-48k"),
    ("avc-high-bf", None),
    ("avc-resize", "lc-stereo-48k"),
]
INGESTS = ("rtmp", "rtsp-tcp", "rtsp-udp")
OUTPUTS = ("rtmp", "http-flv", "ws-flv", "hls-ts", "hls-fmp4", "dash", "rtsp-tcp", "rtsp-udp")
# Publishes at once: each has a publisher and five live viewers, then a dozen probes.
AT_ONCE = 6

# Long enough for every viewer to join within the time a client may take to start on a loaded
# machine (START_S) and then read VIEW_S seconds: a viewer that came after the publish ended found
# no stream (404, or an RTMP play that ended at once), which is the machine's load, not a fault of
# the output. A row ends its publish as soon as its readers are done, so only making the clips
# (small pictures, once per run) pays for the length.
CLIP_S = START_S + 10
# ffmpeg reading an FLV stream that lacks a medium (or carries one it cannot read) takes its whole
# probing time (5 s of media) before it plays, although the header's flags name only the medium
# the stream has: such clips run longer.
LONG_CLIP_S = CLIP_S + 5
# ffmpeg reading H.265 in FLV (an RTMP viewer of the H.265 row, which takes its audio only) probes
# for the codec it cannot read until the stream ends: that row's publish must end on its own, well
# within the reader's time-out, and so is shorter.
HEVC_CLIP_S = 20
# What a live viewer records, in media seconds.
VIEW_S = 2
# A live viewer that gets nothing for this long (microseconds) gives up: the servers keep a
# stream's viewers when its publisher leaves, for an encoder that comes back.
IDLE_US = "10000000"
HTTP = "<hlsduration>1</hlsduration><dashduration>1</dashduration><hlsmode>%d</hlsmode>"

# Cells no client can fill, by (video shape, ingest or None, output or None), with the reason:
# they are not run.
CANNOT = {
    ("hevc", "rtmp", None): "ffmpeg 5.1 writes no H.265 into FLV",
    ("hevc", None, "http-flv"): "ffmpeg 5.1 reading H.265 in FLV over HTTP probes for the codec "
                                "it cannot read until the connection ends",
}
# Outputs that do not carry a codec (said once in the server's log, see below): the cell checks
# that the stream comes without it.
NOT_CARRIED = {("hevc", "dash")}
# Media the clients cannot read from an output: the cell checks the rest. FLV outputs carry H.265
# with the codec id 12 the FLV extensions for it use, which neither ffmpeg 5.1 nor GStreamer 1.22
# reads.
UNREADABLE = {("hevc", o) for o in ("rtmp", "http-flv", "ws-flv")}
# ffmpeg's decoding to its null output keeps each picture's own time, in milliseconds as every
# output states them: by default it puts the pictures on a 1/30 s grid counted from where it joined,
# and two pictures 33 and 34 ms apart can round to one tick of it, which it then reports as the
# input's fault ("non monotonically increasing dts to muxer").
DECODE_OUT = ["-fps_mode", "passthrough", "-enc_time_base:v", "1:1000", "-f", "null", "-"]
# Faults found and not fixed yet, by (row name or None, ingest or None, output or None): such a
# cell still runs; when it fails it is reported as skipped with the fault named, and the day it
# passes it counts as any other cell.
KNOWN = {}


def row_name(video, audio):
    return "+".join(s for s in (video, audio) if s)


def _kind(video, audio):
    """The clip kind of an encoder's (video, AAC-LC audio) pair, made once per run."""
    rate, channels = AUDIO[audio][:2] if audio else (0, 0)
    kind = "shape-%s-%d-%d" % (video, rate, channels)
    if kind not in mvtest.CLIP_KINDS:
        args = []
        if video:
            args += ["-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30"]
        if audio:
            args += ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=%d" % rate]
        seconds = (HEVC_CLIP_S if video == "hevc" else
                   CLIP_S if video and audio else LONG_CLIP_S)
        args += ["-t", str(seconds)]
        if video:
            args += VIDEO[video][0] + ["-pix_fmt", "yuv420p"]
        if audio:
            args += ["-c:a", "aac", "-ac", str(channels), "-ar", str(rate)]
        # FLV has no H.265 in ffmpeg 5.1: Matroska carries it to the RTSP publishers.
        ext = "mkv" if video == "hevc" else "flv"
        mvtest.CLIP_KINDS[kind] = ("clip-%s.%s" % (kind, ext), args + ["-f", {
            "mkv": "matroska", "flv": "flv"}[ext]])
    return kind


# Codecs some outputs do not carry: MP3 audio over RTMP, H.265 video over RTSP (no DASH for it).
mvtest.CLIP_KINDS["mp3"] = ("clip-mp3.flv", [
    "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25", "-f", "lavfi", "-i", "sine=r=44100",
    "-t", "2", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-pix_fmt", "yuv420p",
    "-c:a", "libmp3lame", "-f", "flv"])
mvtest.CLIP_KINDS["h265"] = ("clip-h265.mkv", [
    "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25", "-f", "lavfi", "-i", "sine=r=48000",
    "-t", "2", "-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error",
    "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac", "-f", "matroska"])


def _with_config(src, asc):
    """The FLV clip `src` with its AAC sequence header's configuration replaced by `asc`."""
    dst = "%s-%s.flv" % (src[:-4], asc.hex())
    if os.path.exists(dst):
        return dst
    with open(src, "rb") as f:
        data = f.read()
    at = struct.unpack(">I", data[5:9])[0] + 4
    out = bytearray(data[:at])
    while at + 11 <= len(data):
        kind, size = data[at], int.from_bytes(data[at + 1:at + 4], "big")
        body = data[at + 11:at + 11 + size]
        if kind == 8 and len(body) >= 2 and body[0] >> 4 == 10 and body[1] == 0:
            body = body[:2] + asc
        out += bytes([kind]) + len(body).to_bytes(3, "big") + data[at + 4:at + 11] + body
        out += struct.pack(">I", len(body) + 11)
        at += 11 + size + 4
    fd, tmp = tempfile.mkstemp(dir=os.path.dirname(src), suffix=".part")
    with os.fdopen(fd, "wb") as f:
        f.write(out)
    os.replace(tmp, dst)
    return dst


def resized():
    """The clip of the "avc-resize" shape: one-second encodes of each size, one after the other,
    joined with their video as encoded and the audio encoded once across them (each part's own
    would begin with an encoder delay that overlaps the part before)."""
    parts = []
    for size in RESIZE_SIZES:
        kind = "resize-" + size
        mvtest.CLIP_KINDS.setdefault(kind, ("clip-%s.ts" % kind, [
            "-f", "lavfi", "-i", "testsrc2=size=%s:rate=30" % size, "-t", "1"] +
            VIDEO["avc-high-bf"][0][2:] + ["-pix_fmt", "yuv420p", "-f", "mpegts"]))
        parts.append(mvtest.clip_path(kind))
    dst = os.path.join(os.path.dirname(parts[0]), "clip-resize.flv")
    if not os.path.exists(dst):
        listing = dst[:-4] + ".txt"
        with open(listing, "w") as f:
            f.write("".join("file '%s'\n" % p for p in parts * (LONG_CLIP_S // 2)))
        fd, tmp = tempfile.mkstemp(dir=os.path.dirname(dst), suffix=".part")
        os.close(fd)
        subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "concat",
                        "-safe", "0", "-i", listing, "-f", "lavfi", "-i",
                        "sine=frequency=440:sample_rate=48000", "-map", "0:v", "-map", "1:a",
                        "-shortest", "-c:v", "copy", "-c:a", "aac", "-ac", "2", "-f", "flv", tmp],
                       check=True, timeout=120)
        os.replace(tmp, dst)
    return dst


def clip(video, audio):
    if video == "avc-resize":
        return resized()
    base = mvtest.clip_path(_kind(video, audio))
    asc = AUDIO[audio][2] if audio else None
    return base if asc is None else _with_config(base, bytes.fromhex(asc))


def setUpModule():
    mvtest.need_binary(None)
    # Clips are made side by side: each is a second or two of one encoder's work.
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        list(pool.map(lambda r: clip(*r), ROWS))
    for kind in ("mp3", "h265"):
        mvtest.clip_path(kind)


STREAM_FIELDS = "codec_type,codec_name,profile,sample_rate,channels"


def run(cmd, data=None, timeout=60):
    return subprocess.run(cmd, input=data, capture_output=True, timeout=timeout)


def declared(path, data=None):
    """{codec type: stream} ffprobe declares for a file (or the bytes `data`)."""
    r = run(["ffprobe", "-v", "error", "-show_entries", "stream=" + STREAM_FIELDS, "-of", "json",
             path], data)
    return {s["codec_type"]: s for s in json.loads(r.stdout or b"{}").get("streams", [])}


def decode_errors(path, data=None):
    """ffmpeg's error lines while decoding every stream of a file (or of the bytes `data`)."""
    r = run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0"] + DECODE_OUT, data)
    return r.stderr.decode("utf-8", "replace") + ("" if r.returncode == 0 else
                                                  "exit %d" % r.returncode)


def gst_errors(path):
    """GStreamer's complaints while it plays a file to its end as fast as it decodes."""
    r = run(["gst-launch-1.0", "-q", "playbin", "uri=file://" + path,
             "video-sink=fakesink sync=false", "audio-sink=fakesink sync=false"], timeout=90)
    text = (r.stdout + r.stderr).decode("utf-8", "replace")
    bad = [l for l in text.splitlines() if l.startswith(("ERROR", "WARNING"))]
    return bad + ([] if r.returncode == 0 else ["exit %d" % r.returncode])


def frame_sizes(path, data=None):
    """The sizes ("WxH") of the pictures ffprobe decodes from a file (or the bytes `data`)."""
    r = run(["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
             "frame=width,height", "-of", "csv=p=0:s=x", path], data)
    return set(re.findall(r"\d+x\d+", r.stdout.decode()))


def video_times(data):
    """(pts, dts) of every video packet of a media byte string, in file order."""
    r = run(["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "packet=pts,dts",
             "-of", "csv=p=0", "-"], data)
    out = []
    for line in r.stdout.decode().split():
        pts, dts = (line.split(",") + [""])[:2]
        out.append((int(pts) if pts.lstrip("-").isdigit() else None,
                    int(dts) if dts.lstrip("-").isdigit() else None))
    return out


def time_faults(times):
    """The packets whose decode time does not rise or whose presentation time is below it."""
    faults = []
    for i, (pts, dts) in enumerate(times):
        if pts is None or dts is None:
            faults.append("packet %d: pts %s dts %s" % (i, pts, dts))
            continue
        if pts < dts:
            faults.append("packet %d: pts %d < dts %d" % (i, pts, dts))
        if i and times[i - 1][1] is not None and dts <= times[i - 1][1]:
            faults.append("packet %d: dts %d after %d" % (i, dts, times[i - 1][1]))
    return faults


def expected(video, audio, output):
    """{codec type: what ffprobe must declare} of one output of a row."""
    want = {}
    if video and (video, output) not in NOT_CARRIED | UNREADABLE:
        want["video"] = VIDEO[video][1]
    if audio:
        core_rate, core_channels, _, rate, channels = AUDIO[audio]
        # ADTS states the AAC-LC core.
        want["audio"] = ("aac", core_rate, core_channels, "LC") if output == "hls-ts" else (
            "aac", rate, channels)
    return want


def shape_faults(got, want):
    """What a file's declared streams (declared()) miss of `want`."""
    faults = []
    for medium in ("video", "audio"):
        s = got.get(medium)
        if medium not in want:
            if s:
                faults.append("an unexpected %s stream %s" % (medium, s.get("codec_name")))
            continue
        if not s:
            faults.append("no %s stream" % medium)
            continue
        if medium == "video":
            have = (s.get("codec_name"), s.get("profile"))
        else:
            have = (s.get("codec_name"), int(s.get("sample_rate", 0)), s.get("channels"),
                    s.get("profile"))[:len(want[medium])]
        if have != want[medium]:
            faults.append("%s declared %s, not %s" % (medium, have, want[medium]))
    return faults


def cannot(video, ingest, output):
    for (v, i, o), why in CANNOT.items():
        if v == video and i in (None, ingest) and o in (None, output):
            return why
    return None


def known(row, ingest, output):
    for (r, i, o), why in KNOWN.items():
        if r in (None, row) and i in (None, ingest) and o in (None, output):
            return why
    return None


def headers_in(server, name, video, audio):
    """Whether the stream `name` has the sequence headers of every medium it is published with:
    a player that waits for a published stream's description joins from then."""
    log = server.log()
    pub = re.search(r"rtmp-manager add publisher\((0x[0-9a-f]+), \S+/live/%s\)" % re.escape(name),
                    log)
    if not pub:
        return False
    # Addresses are reused: the stream's application is the one that took this publisher last
    # before the line above, and its lines are those after that.
    apps = list(re.finditer(r"rtmp-app\((0x[0-9a-f]+)\) add publisher\(%s\)" % pub.group(1),
                            log[:pub.start()]))
    if not apps:
        return False
    need = (["inital video sps_pps"] if video else []) + (["inital acc header"] if audio else [])
    after = log[apps[-1].end():]
    return all("rtmp-app(%s) %s" % (apps[-1].group(1), line) in after for line in need)


def flv_sequence_header(tag):
    """Whether an FLV audio or video tag carries AAC, H.264 or H.265 decoder configuration."""
    if tag[0] == 8:
        return tag[11] >> 4 == 10 and tag[12] == 0
    return tag[11] & 0x0F in (7, 12) and tag[12] == 0


class Row:
    """One publish (shape x ingest) to two servers and every output of it read at once."""

    def __init__(self, ts, fmp4, video, audio, ingest, tmp):
        self.ts, self.fmp4 = ts, fmp4
        self.video, self.audio, self.ingest = video, audio, ingest
        self.name = re.sub(r"[^a-z0-9]+", "", "%s%s" % (row_name(video, audio), ingest))
        self.tmp = os.path.join(tmp, self.name)
        os.makedirs(self.tmp)
        self.faults = {o: [] for o in OUTPUTS}
        # What a reader takes: VIEW_S seconds of a live output, the first segment of a packaged
        # one; of a stream that changes its picture size, enough of either to hold both sizes.
        self.resize = video == "avc-resize"
        self.seconds = 3 if self.resize else VIEW_S
        self.segments = 4 if self.resize else 1

    def run(self):
        # The clip is published once, not looped: at a loop ffmpeg repeats the time of the last
        # audio frame, which a reader of an audio segment across it takes for the server's. The
        # publish ends when the readers are done.
        cmd = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-re",
               "-i", clip(self.video, self.audio)]
        for s in (self.ts, self.fmp4):
            cmd += ["-map", "0", "-c", "copy"]
            if self.ingest == "rtmp":
                cmd += ["-f", "flv", s.url(self.name)]
            else:
                cmd += ["-f", "rtsp"] + mvtest.rtsp_transport_options(self.ingest[5:]) + [
                    s.rtsp_url(self.name)]
        err = open(os.path.join(self.tmp, "publisher.err"), "wb")
        pub = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        try:
            wait_until(lambda: all(headers_in(s, self.name, self.video, self.audio)
                                   for s in (self.ts, self.fmp4)), START_S,
                       "the headers of %s on both servers" % self.name)
            readers = [threading.Thread(target=self.guard, args=(o,)) for o in OUTPUTS]
            for r in readers:
                r.start()
            for r in readers:
                r.join()
        except AssertionError as e:
            ended = pub.poll()
            err.flush()
            said = mvtest.read_text(os.path.join(self.tmp, "publisher.err"))[-300:]
            for o in OUTPUTS:
                self.faults[o].append("%s (publisher %s: %r)" % (
                    e, "running" if ended is None else "exit %d" % ended, said))
        finally:
            pub.kill()
            pub.wait()
            err.close()
        return self

    def guard(self, output):
        if cannot(self.video, self.ingest, output):
            return
        try:
            getattr(self, "read_" + output.replace("-", "_"))(output)
        except Exception as e:  # the cell's fault, reported by the test
            self.faults[output].append("%s: %r" % (output, e))

    def path(self, output, ext):
        return os.path.join(self.tmp, output + ext)

    def check_file(self, output, path, data=None):
        """Declared values and decode errors of one output's bytes."""
        got = declared(path, data)
        self.faults[output] += shape_faults(got, expected(self.video, self.audio, output))
        errors = decode_errors(path, data)
        if errors:
            self.faults[output].append("ffmpeg decodes with errors: " + errors[:400])
        if self.resize:
            self.check_sizes(output, frame_sizes(path, data))

    def check_sizes(self, output, sizes):
        """Every picture size the encoder changed to, decoded."""
        if sorted(sizes) != sorted(RESIZE_SIZES):
            self.faults[output].append("decoded picture sizes %s" % sorted(sizes))

    def check_times(self, output, data):
        if "video" not in expected(self.video, self.audio, output):
            return
        times = video_times(data)
        if len(times) < 10:
            self.faults[output].append("%d video packets" % len(times))
        faults = time_faults(times)
        if faults:
            self.faults[output].append("video times: %s" % faults[:4])

    def maps(self, output):
        return sum((["-map", "0:" + m[0]] for m in expected(self.video, self.audio, output)), [])

    # The live outputs: an FLV viewer records VIEW_S seconds as it gets them, into FLV, which
    # keeps a new sequence header where it came (Matroska drops it).
    def record(self, output, url):
        out = self.path(output, ".flv")
        r = run(["ffmpeg", "-nostdin", "-v", "error", "-rw_timeout", IDLE_US, "-i", url,
                 "-t", str(self.seconds)] +
                self.maps(output) + ["-c", "copy", "-f", "flv", "-y", out], timeout=START_S + 10)
        if r.returncode or r.stderr:
            self.faults[output].append("the viewer: " + r.stderr.decode("utf-8", "replace")[:400])
        self.check_file(output, out)

    def play_rtsp(self, output, url, transport):
        """An RTSP viewer decodes VIEW_S seconds while another one reads the description. ffmpeg's
        RTSP reader leaves the first picture of a B-frame stream without a presentation time,
        which no file it could record into takes."""
        # Of a stream that changes its picture size the prober decodes as much as the viewer.
        sizes = ["-read_intervals", "%%+%d" % self.seconds, "-show_entries",
                 "frame=media_type,width,height"] if self.resize else []

        def options():
            # Each client its own RTP ports.
            return ["-timeout", IDLE_US] + mvtest.rtsp_transport_options(transport)
        with concurrent.futures.ThreadPoolExecutor(1) as prober:
            got = prober.submit(lambda: run(
                ["ffprobe", "-v", "error"] + options() + sizes + [
                    "-show_entries", "stream=" + STREAM_FIELDS, "-of", "json", url],
                timeout=START_S + 10))
            r = run(["ffmpeg", "-nostdin", "-v", "error"] + options() +
                    ["-i", url, "-t", str(self.seconds), "-map", "0"] + DECODE_OUT,
                    timeout=START_S + 10)
            if r.returncode or r.stderr:
                self.faults[output].append("ffmpeg decodes with errors: " +
                                           r.stderr.decode("utf-8", "replace")[:400])
            probed = json.loads(got.result().stdout or b"{}")
        self.faults[output] += shape_faults(
            {s["codec_type"]: s for s in probed.get("streams", [])},
            expected(self.video, self.audio, output))
        if self.resize:
            self.check_sizes(output, {"%dx%d" % (f["width"], f["height"])
                                      for f in probed.get("frames", []) if f.get("width")})

    def read_rtmp(self, output):
        self.record(output, self.ts.url(self.name))

    def read_http_flv(self, output):
        self.record(output, "http://127.0.0.1:%d/live/%s.flv" % (self.fmp4.http_port, self.name))

    def read_rtsp_tcp(self, output):
        self.play_rtsp(output, self.ts.rtsp_url(self.name), "tcp")

    def read_rtsp_udp(self, output):
        self.play_rtsp(output, self.fmp4.rtsp_url(self.name), "udp")

    def read_ws_flv(self, output):
        """A WebSocket-FLV viewer (ffmpeg has none): one tag a message, kept until VIEW_S seconds
        of media are in."""
        want = expected(self.video, self.audio, output)
        ws = WsClient(self.ts.http_port, self.name)
        ws.sock.settimeout(START_S)
        try:
            if " 101 " not in ws.head.split("\r\n")[0]:
                raise AssertionError("answered %r" % ws.head[:80])
            data, first = bytearray(), None
            while True:
                fin, op, _, payload = ws.frame()
                if op != 2:
                    break
                if payload[:1] == b"\x09" and "video" not in want:
                    continue
                data += payload
                # The span is of media: a sequence header's time is the joiner's rule's (an
                # FLV viewer's video header is stamped 0, its audio header just before the live
                # edge), and counted from it a late joiner stopped behind its headers.
                if payload[:1] in (b"\x08", b"\x09") and len(payload) >= 13 and \
                        not flv_sequence_header(payload):
                    ts = int.from_bytes(payload[4:7], "big") | (payload[7] << 24)
                    first = ts if first is None else first
                    if ts - first >= self.seconds * 1000:
                        break
        finally:
            ws.sock.close()
        out = self.path(output, ".flv")
        with open(out, "wb") as f:
            f.write(data)
        self.check_file(output, out)

    # The packaged outputs: the first segment listed, with its initialisation.
    def segment_files(self, server, names):
        d = server.stream_dir(self.name)
        got = {}

        def ready():
            want = names(d)
            if not want:
                return None
            try:
                for n in want:
                    with open(os.path.join(d, n), "rb") as f:
                        got[n] = f.read()
            except OSError:
                return None
            return want if all(got.get(n) for n in want) else None
        want = wait_until(ready, START_S, "the files of %s" % d)
        return [got[n] for n in want]

    def listed(self, server):
        """The first self.segments segments of the stream's playlist, each read while it was
        listed (the playlist keeps a window of the newest ones)."""
        d = server.stream_dir(self.name)
        got = {}

        def more():
            # The playlist names its segments under the stream's directory ("s/0.ts").
            text = mvtest.read_text(os.path.join(d, "live.m3u8"))
            for n in (os.path.basename(u) for u in mvtest.m3u8_uris(text)):
                if n not in got and len(got) < self.segments:
                    try:
                        with open(os.path.join(d, n), "rb") as f:
                            got[n] = f.read()
                    except OSError:
                        return False
            return len(got) >= self.segments
        wait_until(more, START_S, "%d segments listed in %s" % (self.segments, d))
        return list(got.values())

    def read_hls_ts(self, output):
        seg = b"".join(self.listed(self.ts))
        out = self.path(output, ".ts")
        with open(out, "wb") as f:
            f.write(seg)
        self.check_file(output, out)
        self.check_times(output, seg)
        for line in gst_errors(out):
            self.faults[output].append("GStreamer: " + line[:300])

    def read_hls_fmp4(self, output):
        segs = self.listed(self.fmp4)
        (init,) = self.segment_files(self.fmp4, lambda d: ["init.mp4"])
        data = init + b"".join(segs)
        out = self.path(output, ".mp4")
        with open(out, "wb") as f:
            f.write(data)
        self.check_file(output, out)
        self.check_times(output, data)
        for line in gst_errors(out):
            self.faults[output].append("GStreamer: " + line[:300])

    def read_dash(self, output):
        want = expected(self.video, self.audio, output)
        exts = [e for m, e in (("video", "m4v"), ("audio", "m4a")) if m in want]

        def first(d):
            if not os.path.isdir(d):
                return None
            names = ["live.mpd"]
            for ext in exts:
                segs = sorted((f for f in os.listdir(d) if re.fullmatch(r"\d+\.%s" % ext, f)),
                              key=lambda f: int(f.split(".")[0]))
                if len(segs) < self.segments:
                    return None
                names += ["init." + ext] + segs[:self.segments]
            return names
        mpd, *parts = self.segment_files(self.ts, first)
        got = {}
        for i, ext in enumerate(exts):
            data = b"".join(parts[i * (self.segments + 1):(i + 1) * (self.segments + 1)])
            out = self.path(output, "." + ext + ".mp4")
            with open(out, "wb") as f:
                f.write(data)
            got.update(declared(out))
            errors = decode_errors(out)
            if errors:
                self.faults[output].append("ffmpeg decodes %s with errors: %s" % (
                    ext, errors[:400]))
            if ext == "m4v":
                self.check_times(output, data)
                if self.resize:
                    self.check_sizes(output, frame_sizes(out))
        self.faults[output] += shape_faults(got, want)
        text = mpd.decode("utf-8", "replace")
        if "audio" in want:
            rate, channels = want["audio"][1:3]
            if 'audioSamplingRate="%d"' % rate not in text:
                self.faults[output].append("the manifest's audioSamplingRate is not %d" % rate)
            if not re.search(r'audio_channel_configuration:2011" value="%d"' % channels, text):
                self.faults[output].append("the manifest's channels are not %d" % channels)


class ShapesTest(unittest.TestCase):
    def test_every_shape_from_every_ingest_on_every_output(self):
        tmp = tempfile.mkdtemp(prefix="mv-shapes-")
        self.addCleanup(shutil.rmtree, tmp, True)
        rtsp = "<hasrtmp>true</hasrtmp>"
        ts = Server(extra_http=HTTP % 0, extra_rtsp=rtsp)
        self.addCleanup(ts.stop)
        fmp4 = Server(extra_http=HTTP % 1, extra_rtsp=rtsp)
        self.addCleanup(fmp4.stop)
        jobs = [(v, a, i) for v, a in ROWS for i in INGESTS if not cannot(v, i, None)]
        with concurrent.futures.ThreadPoolExecutor(AT_ONCE) as pool:
            rows = list(pool.map(lambda j: Row(ts, fmp4, *j, tmp).run(), jobs))
        for row in rows:
            name = row_name(row.video, row.audio)
            for output in OUTPUTS:
                with self.subTest(row=name, ingest=row.ingest, output=output):
                    if cannot(row.video, row.ingest, output):
                        self.skipTest(cannot(row.video, row.ingest, output))
                    faults = row.faults[output]
                    why = known(name, row.ingest, output)
                    if faults and why:
                        self.skipTest("known fault: %s (%s)" % (why, "; ".join(faults)[:300]))
                    self.assertEqual([], faults)
        self.assertTrue(ts.alive() and fmp4.alive())


class ConfigurationTest(unittest.TestCase):
    def test_announce_without_a_whole_configuration_is_refused_with_the_reason(self):
        server = Server()
        self.addCleanup(server.stop)
        good = sdp().decode()
        cases = [
            ("config=1210", "config=121", "odd number of hex digits"),
            ("config=1210", "config=00", "incomplete AudioSpecificConfig"),
            ("config=1210", "config=2B11", "incomplete AudioSpecificConfig"),
            # An explicit sampling rate (index 15) whose 24 bits are cut.
            ("config=1210", "config=1788", "incomplete AudioSpecificConfig"),
            ("config=1210", "config=zz10", "not a hex digit"),
            ("; config=1210", "", "audio without config="),
            ("sprop-parameter-sets=Z2QADazZ", "sprop-parameter-sets=!!!", "no SPS"),
            ("sprop-parameter-sets=Z2QADazZ", "sprop-parameter-sets=AAAA", "no SPS"),
        ]
        for old, new, reason in cases:
            with self.subTest(config=new):
                with RtspClient(server.rtsp_port) as c:
                    r = c.request("ANNOUNCE", server.rtsp_url("cam"),
                                  [("Content-Type", "application/sdp")],
                                  good.replace(old, new, 1).encode())
                    self.assertEqual(400, r.status)
                    self.assertIn(reason, r.reason)
        # The name stayed free: a whole description is taken at once.
        with RtspClient(server.rtsp_port) as c:
            r = c.request("ANNOUNCE", server.rtsp_url("cam"), [("Content-Type", "application/sdp")],
                          good.replace("config=1210", "config=2B118800").encode())
            self.assertEqual(200, r.status)

    def test_what_is_not_carried_is_said_once(self):
        for ingest, kind, line in (
                ("rtmp", "mp3", "audio MP3 is not carried by HLS, DASH, RTSP"),
                ("rtsp", "h265", "video H.265 is not carried by DASH")):
            with self.subTest(kind=kind):
                server = Server(extra_rtsp="<hasrtmp>true</hasrtmp>")
                self.addCleanup(server.stop)
                url = server.url("cam") if ingest == "rtmp" else server.rtsp_url("cam")
                pub = Publisher(url + "?key=secret", kind=kind)
                self.addCleanup(pub.stop)
                pub.wait()
                wait_until(lambda: "delete publisher" in server.log(), START_S, "the stream's end")
                said = [l for l in server.lines() if "is not carried" in l]
                self.assertEqual(["stream rtmp://_default_/live/cam: %s; they go on without it"
                                  % line], said)
                self.assertNotIn("secret", server.log())


if __name__ == "__main__":
    unittest.main()
