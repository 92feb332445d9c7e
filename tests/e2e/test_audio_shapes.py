"""Every AAC shape an encoder sends comes out of every output declared as decoders output it and
decodes cleanly, whether it was published over RTMP or over RTSP: mono, stereo, 5.1 and 7.1 AAC-LC
at 8 to 96 kHz, HE-AAC v1 and v2 signalled explicitly and by the sync extension.

ffmpeg's own AAC encoder makes AAC-LC only: an HE-AAC shape is an AAC-LC clip at the core rate
whose configuration is replaced by the HE-AAC one, as a real HE-AAC encoder writes it. Its frames
carry no SBR or PS payload, which decoders take in their stride (the output rate and channels come
from the configuration), so every output that states the configuration is checked for the output
rate and channels. ADTS (HLS MPEG-TS) states the AAC-LC core alone: decoders find SBR and PS in
the frames, which these have none of, so it is checked for the core.

One publish feeds two servers (one writing HLS as MPEG-TS, one as fMP4; both DASH) for a few
seconds. The rows are a representative subset of shape x ingest: every shape over RTSP with TCP
(the path that cut configurations and lost mono tracks), the hardest shapes over RTMP, and one over
RTSP with UDP."""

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

# name: (core rate, core channels, configuration replacing the encoder's (hex) or None,
#        rate and channels decoders output, ADTS core rate and channels)
SHAPES = {
    "lc-mono-8k": (8000, 1, None, 8000, 1, 8000, 1),
    "lc-mono-48k": (48000, 1, None, 48000, 1, 48000, 1),
    "lc-stereo-44k": (44100, 2, None, 44100, 2, 44100, 2),
    "lc-stereo-96k": (96000, 2, None, 96000, 2, 96000, 2),
    "lc-5.1-48k": (48000, 6, None, 48000, 6, 48000, 6),
    "lc-7.1-48k": (48000, 8, None, 48000, 8, 48000, 8),
    # Explicit SBR / PS: audio object type 5 / 29 over an AAC-LC core of 24 kHz.
    "he-aac": (24000, 2, "2b118800", 48000, 2, 24000, 2),
    "he-aac-v2": (24000, 1, "eb098800", 48000, 2, 24000, 1),
    # The same by the sync extensions (0x2b7, 0x548) behind an AAC-LC configuration.
    "he-aac-sync": (24000, 2, "131056e598", 48000, 2, 24000, 2),
    "he-aac-v2-sync": (24000, 1, "130856e59d4880", 48000, 2, 24000, 1),
}

ROWS = [("rtsp-tcp", s) for s in SHAPES] + [
    ("rtmp", "lc-mono-8k"), ("rtmp", "lc-7.1-48k"), ("rtmp", "he-aac"),
    ("rtmp", "he-aac-v2-sync"), ("rtsp-udp", "lc-mono-8k")]

CLIP_S = 4
HTTP = "<hlsduration>1</hlsduration><hlsmode>%d</hlsmode>"


def _lc_kind(rate, channels):
    kind = "aac-%d-%d" % (rate, channels)
    if kind not in mvtest.CLIP_KINDS:
        mvtest.CLIP_KINDS[kind] = ("clip-%s.flv" % kind, [
            "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25",
            "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=%d" % rate,
            "-t", str(CLIP_S), "-c:v", "libx264", "-preset", "ultrafast", "-g", "25",
            "-bf", "0", "-pix_fmt", "yuv420p",
            "-c:a", "aac", "-ac", str(channels), "-ar", str(rate), "-f", "flv"])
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


def clip(shape):
    rate, channels, asc = SHAPES[shape][:3]
    base = mvtest.clip_path(_lc_kind(rate, channels))
    return base if asc is None else _with_config(base, bytes.fromhex(asc))


def setUpModule():
    mvtest.need_binary(None)
    for shape in SHAPES:
        clip(shape)
    for kind in ("mp3", "h265"):
        mvtest.clip_path(kind)


def audio_of(path_or_url, data=None):
    """(sample rate, channels, profile) ffprobe reads for the audio stream, or None."""
    cmd = ["ffprobe", "-v", "error", "-select_streams", "a", "-show_entries",
           "stream=sample_rate,channels,profile", "-of", "json", path_or_url]
    r = subprocess.run(cmd, input=data, capture_output=True, timeout=60)
    streams = json.loads(r.stdout or b"{}").get("streams", [])
    if not streams:
        return None
    s = streams[0]
    return int(s.get("sample_rate", 0)), int(s.get("channels", 0)), s.get("profile")


def decode_errors(path, data=None):
    r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"],
                       input=data, capture_output=True, timeout=60)
    return r.stderr.decode("utf-8", "replace") + ("" if r.returncode == 0 else
                                                  "exit %d" % r.returncode)


class AudioShapesTest(unittest.TestCase):
    def publish(self, shape, ingest, servers, name):
        cmd = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-re",
               "-i", clip(shape)]
        for s in servers:
            if ingest == "rtmp":
                cmd += ["-map", "0", "-c", "copy", "-f", "flv", s.url(name)]
            else:
                cmd += ["-map", "0", "-c", "copy", "-f", "rtsp", "-rtsp_transport",
                        ingest.split("-")[1], s.rtsp_url(name)]
        return mvtest.spawn(self, cmd, os.path.join(self.tmp, "publisher.err"))

    def record(self, url, out, extra=()):
        """A viewer of a live output: its first second and a half, copied to a file."""
        cmd = ["ffmpeg", "-nostdin", "-v", "error"] + list(extra) + [
            "-i", url, "-t", "1.5", "-map", "0:a", "-c", "copy", "-y", out]
        return subprocess.run(cmd, capture_output=True, timeout=START_S + 30)

    def files(self, server, name, want):
        """The bytes of the stream's files named by `want` (a function of the directory that gives
        the file names, or None while they are not all there)."""
        d = server.stream_dir(name)
        got = {}

        def ready():
            names = want(d)
            if not names:
                return False
            try:
                for n in names:
                    with open(os.path.join(d, n), "rb") as f:
                        got[n] = f.read()
            except OSError:
                return False
            return all(got.values())
        wait_until(ready, START_S, "the files of %s" % d)
        return [got[n] for n in want(d)]

    def test_declared_values_and_clean_decode(self):
        for ingest, shape in ROWS:
            with self.subTest(ingest=ingest, shape=shape):
                self.one(ingest, shape)

    def one(self, ingest, shape):
        _, _, _, rate, channels, core_rate, core_channels = SHAPES[shape]
        self.tmp = tempfile.mkdtemp(prefix="mv-shapes-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        rtsp = "<hasrtmp>true</hasrtmp>"
        ts = Server(extra_http=HTTP % 0, extra_rtsp=rtsp)
        self.addCleanup(ts.stop)
        fmp4 = Server(extra_http=HTTP % 1, extra_rtsp=rtsp)
        self.addCleanup(fmp4.stop)
        name = "s"
        pub = self.publish(shape, ingest, (ts, fmp4), name)
        # Viewers join once the stream has both its sequence headers, as a player that waits for
        # a published stream's description does.
        wait_until(lambda: all("inital acc header" in s.log() and "inital video sps_pps" in s.log()
                               for s in (ts, fmp4)), START_S, "the headers on both servers")

        # The live outputs, recorded side by side while the packagers write their files.
        live = {"RTMP": (ts.url(name), ()),
                "HTTP-FLV": ("http://127.0.0.1:%d/live/%s.flv" % (fmp4.http_port, name), ()),
                "RTSP": (ts.rtsp_url(name), ("-rtsp_transport", "tcp"))}
        recorded = {}

        def view(kind, url, extra):
            out = os.path.join(self.tmp, kind + ".mkv")
            r = self.record(url, out, extra)
            recorded[kind] = (out, r.stderr.decode("utf-8", "replace"))
        viewers = [threading.Thread(target=view, args=(k, u, e)) for k, (u, e) in live.items()]
        for v in viewers:
            v.start()

        def listed(d):
            # The playlist names its segments under the stream's directory ("s/0.ts").
            text = mvtest.read_text(os.path.join(d, "live.m3u8"))
            return [os.path.basename(u) for u in mvtest.m3u8_uris(text)]

        def first_ts(d):
            return listed(d)[:1]

        def first_m4s(d):
            return ["init.mp4"] + listed(d)[:1] if listed(d) else None

        def first_dash(d):
            segs = sorted((f for f in os.listdir(d) if re.fullmatch(r"\d+\.m4a", f)),
                          key=lambda f: int(f[:-4])) if os.path.isdir(d) else []
            return ["live.mpd", "init.m4a", segs[0]] if segs else None

        (ts_seg,) = self.files(ts, name, first_ts)
        init_seg = b"".join(self.files(fmp4, name, first_m4s))
        mpd, *dash_seg = self.files(ts, name, first_dash)
        for v in viewers:
            v.join(START_S + 30)
        pub.kill()

        # ADTS states the core: profile AAC-LC, its rate and channels.
        self.assertEqual(audio_of("-", ts_seg), (core_rate, core_channels, "LC"), "HLS MPEG-TS")
        self.assertEqual(decode_errors("-", ts_seg), "", "HLS MPEG-TS")
        outputs = {"HLS fMP4": init_seg, "DASH": b"".join(dash_seg)}
        for kind, data in outputs.items():
            got = audio_of("-", data)
            self.assertEqual(got and got[:2], (rate, channels), kind)
            self.assertEqual(decode_errors("-", data), "", kind)
        text = mpd.decode()
        self.assertIn('audioSamplingRate="%d"' % rate, text)
        self.assertRegex(text, r'audio_channel_configuration:2011" value="%d"' % channels)
        for kind, (path, err) in recorded.items():
            self.assertEqual(err, "", kind)
            got = audio_of(path)
            self.assertEqual(got and got[:2], (rate, channels), kind)
            self.assertEqual(decode_errors(path), "", kind)


    def test_announce_without_a_whole_configuration_is_refused_with_the_reason(self):
        server = Server()
        self.addCleanup(server.stop)
        good = sdp().decode()
        cases = [
            ("config=1210", "config=121", "odd number of hex digits"),
            ("config=1210", "config=00", "incomplete AudioSpecificConfig"),
            ("config=1210", "config=2B11", "incomplete AudioSpecificConfig"),
            ("; config=1210", "", "audio without config="),
            ("sprop-parameter-sets=Z2QADazZ", "sprop-parameter-sets=!!!", "no SPS"),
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
