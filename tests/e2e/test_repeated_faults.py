"""A publisher that repeats a fault with every frame gets it said once per stream (and counted),
not once per frame: crafted publishers send each fault with every picture or audio frame, all at
once to one server with viewers on every side, and the lines are counted. Among them an RTSP push
whose parameter sets change before every picture (two picture sizes in turn): besides its lines,
it must not cost DASH's viewers, whose segments stay at least as long as DASH's shortest and whose
manifest says what the segments hold and never asks for a reload faster than a segment lasts."""

import os
import re
import subprocess
import threading
import time
import unittest
import xml.etree.ElementTree as ET

import mvtest
from mvtest import Server, wait_until
from rtmp_client import MSG_AUDIO, MSG_VIDEO, RtmpClient
from rtsp_client import RtspClient, rtp_packet

# How long each publisher repeats its fault: long enough for a line per frame to stand out by
# hundreds, and for DASH to cut a few of its shortest segments.
SECONDS = 8
FPS = 25
# The shortest DASH segment the server keeps while key frames come faster (libdash/dash_mpd.h).
DASH_MIN_SEGMENT_MS = 1000
MPD = "{urn:mpeg:dash:schema:mpd:2011}"


def nal_units(annexb):
    """The NAL units of an Annex B byte stream."""
    units = re.split(b"\x00\x00\x00\x01|\x00\x00\x01", annexb)
    return [u.rstrip(b"\x00") for u in units if u]


def encode_picture(tmp, size):
    """(sps, pps, idr slice) of one intra picture of `size`, as x264 writes it."""
    path = os.path.join(tmp, "pic-%s.h264" % size)
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc2=size=%s:rate=%d" % (size, FPS), "-frames:v", "1", "-c:v", "libx264",
                    "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-bsf:v", "filter_units=remove_types=6",
                    "-f", "h264", path], check=True, timeout=60)
    with open(path, "rb") as f:
        units = nal_units(f.read())
    by_type = {u[0] & 0x1F: u for u in units}
    return by_type[7], by_type[8], by_type[5]


def interleaved(channel, packet):
    return b"$" + bytes([channel]) + len(packet).to_bytes(2, "big") + packet


def fragments(nal, seq, ts, h265=False, mtu=1200):
    """RTP packets carrying one NAL unit (fragmented when larger than `mtu`), marker unset."""
    if len(nal) <= mtu:
        return [rtp_packet(96, seq, ts, nal, marker=False)]
    out = []
    head = 2 if h265 else 1
    body = nal[head:]
    for i in range(0, len(body), mtu):
        start, end = i == 0, i + mtu >= len(body)
        flags = (0x80 if start else 0) | (0x40 if end else 0)
        if h265:
            kind = (nal[0] >> 1) & 0x3F
            hdr = bytes([(49 << 1) | (nal[0] & 0x81), nal[1], flags | kind])
        else:
            hdr = bytes([(nal[0] & 0xE0) | 28, flags | (nal[0] & 0x1F)])
        out.append(rtp_packet(96, seq + len(out), ts, hdr + body[i:i + mtu], marker=False))
    return out


def access_unit(nals, seq, ts, h265=False):
    """RTP packets of one access unit, the last with the marker."""
    packets = []
    for nal in nals:
        packets += fragments(nal, seq + len(packets), ts, h265)
    last = bytearray(packets[-1])
    last[1] |= 0x80
    packets[-1] = bytes(last)
    return packets


def read_file(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def stream_lines(log):
    """{stream name: its lines}: the lines of the hub, outputs and players of each stream, told
    apart by the addresses its join lines name."""
    owner = {}
    for m in re.finditer(r"-manager add (?:publisher|player)\((0x[0-9a-f]+), \w+://\S+/(\w+)\)",
                         log):
        owner[m.group(1)] = m.group(2)
    for m in re.finditer(r"rtmp-app\((0x[0-9a-f]+)\) add publisher\((0x[0-9a-f]+)\)", log):
        if m.group(2) in owner:
            owner[m.group(1)] = owner[m.group(2)]
    for m in re.finditer(r"rtmp-app\((0x[0-9a-f]+)\) add [\w-]+\((0x[0-9a-f]+)\)", log):
        if m.group(1) in owner:
            owner.setdefault(m.group(2), owner[m.group(1)])
    out = {}
    for line in log.splitlines():
        m = re.match(r"[\w-]+\((?:obj: )?(0x[0-9a-f]+)", line)
        if m and m.group(1) in owner:
            out.setdefault(owner[m.group(1)], []).append(line)
    return out


class RtspPush:
    """An RTSP publisher of one video track over interleaved TCP, sending access units made by
    `picture(i)` (a list of NAL units) at FPS."""

    def __init__(self, server, name, rtpmap, fmtp, picture, h265=False):
        self.server, self.name, self.picture, self.h265 = server, name, picture, h265
        self.c = RtspClient(server.rtsp_port, timeout=10)
        url = server.rtsp_url(name)
        sdp = ("v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=No Name\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
               "m=video 0 RTP/AVP 96\r\na=rtpmap:96 %s\r\n%sa=control:streamid=0\r\n" %
               (rtpmap, fmtp)).encode()
        r = self.c.request("ANNOUNCE", url, [("Content-Type", "application/sdp")], sdp)
        assert r.status == 200, r
        r = self.c.request("SETUP", url + "/streamid=0",
                           [("Transport", "RTP/AVP/TCP;unicast;interleaved=0-1;mode=record")])
        assert r.status == 200, r
        session = r.header("Session").split(";")[0]
        assert self.c.request("RECORD", url, [("Session", session)]).status == 200

    def run(self, seconds):
        seq = 0
        t0 = time.monotonic()
        for i in range(int(seconds * FPS)):
            packets = access_unit(self.picture(i), seq, i * 90000 // FPS, self.h265)
            seq += len(packets)
            self.c.send_raw(b"".join(interleaved(0, p) for p in packets))
            delay = t0 + (i + 1) / FPS - time.monotonic()
            if delay > 0:
                time.sleep(delay)

    def close(self):
        self.c.close()


class RtmpPush:
    """An RTMP publisher sending, per frame, what `frame(i)` gives: (type, body) messages."""

    def __init__(self, server, name, frame):
        self.frame = frame
        self.c = RtmpClient("127.0.0.1", server.port, timeout=10)
        self.c.connect()
        self.c.publish(name, stream_id=self.c.create_stream())

    def run(self, seconds):
        t0 = time.monotonic()
        for i in range(int(seconds * FPS)):
            for kind, body in self.frame(i):
                csid = 6 if kind == MSG_VIDEO else 4 if kind == MSG_AUDIO else 5
                self.c.send_message(kind, body, stream_id=1, csid=csid, timestamp=i * 1000 // FPS)
            delay = t0 + (i + 1) / FPS - time.monotonic()
            if delay > 0:
                time.sleep(delay)

    def close(self):
        self.c.close()


def avc_record(sps, pps):
    return (bytes([1, sps[1], sps[2], sps[3], 0xFF, 0xE1]) + len(sps).to_bytes(2, "big") + sps +
            b"\x01" + len(pps).to_bytes(2, "big") + pps)


def flv_picture(nals, key=True):
    body = b"".join(len(n).to_bytes(4, "big") + n for n in nals)
    return bytes([0x17 if key else 0x27, 1, 0, 0, 0]) + body


class RepeatedFaultsTest(unittest.TestCase):
    def test_each_fault_repeated_per_frame_is_said_once_per_stream(self):
        server = Server(gop=True, extra_rtsp="<hasrtmp>true</hasrtmp>",
                        extra_http="<hlsduration>2</hlsduration>")
        self.addCleanup(server.stop)
        small = encode_picture(server.dir, "320x240")
        large = encode_picture(server.dir, "640x360")
        sizes = (small, large)
        garbage = os.urandom

        def churn(i):
            sps, pps, idr = sizes[i % 2]
            return [sps, pps, idr]

        def h265_garbage(i):
            # VPS, SPS and PPS of random bytes, new with every picture, then an IDR slice.
            return [b"\x40\x01" + garbage(20), b"\x42\x01" + garbage(30), b"\x44\x01" + garbage(6),
                    b"\x26\x01" + garbage(200)]

        sps, pps, idr = small
        bad_record = b"\x17\x00\0\0\0\x01\x64\x00"  # a decoder record cut short
        aac = lambda i: bytes([0xAF, 0, 0x12, 0x10 if i % 2 else 0x08])  # 44.1 / 48 kHz in turn

        # (stream, publisher, lines that must stand once in its stream's log): each fault of a
        # publisher, sent with every frame; each output says its own once.
        rows = [
            ("pschurn", lambda: RtspPush(server, "pschurn", "H264/90000",
                                         "a=fmtp:96 packetization-mode=1\r\n", churn),
             [r"inital video sps_pps"]),
            ("hevcjunk", lambda: RtspPush(server, "hevcjunk", "H265/90000", "", h265_garbage,
                                          h265=True),
             [r"inital video sps_pps", r"bad sps-pps data\(width & height\)"]),
            ("badrecord", lambda: RtmpPush(server, "badrecord", lambda i: [
                (MSG_VIDEO, bad_record + bytes([i & 0xFF])),
                (MSG_VIDEO, flv_picture([idr]))]),
             [r"inital video sps_pps", r"http-dash.* bad sps-pps data1",
              r"http-hls.* get_sps_pps", r"rtsp-rtmp.* get_sps_pps"]),
            ("aacchurn", lambda: RtmpPush(server, "aacchurn", lambda i: [
                (MSG_VIDEO, b"\x17\x00\0\0\0" + avc_record(sps, pps)) if i == 0 else
                (MSG_VIDEO, flv_picture([idr])),
                (MSG_AUDIO, aac(i)), (MSG_AUDIO, b"\xAF\x01" + bytes(20))]),
             [r"inital acc header"]),
        ]
        pubs = {}
        for name, make, _ in rows:
            pubs[name] = make()
            self.addCleanup(pubs[name].close)
        # A viewer of every stream on the RTMP side: its own header line is counted too.
        players = [mvtest.Player(server.port, name, idle=3.0, limit=SECONDS + 20)
                   for name, _, _ in rows]
        for p in players:
            p.start()
            self.addCleanup(p.stop)
        threads = [threading.Thread(target=pubs[name].run, args=(SECONDS,)) for name, _, _ in rows]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        # The manifest of the churning push, as its viewers read it while it runs.
        mpd_path = os.path.join(server.stream_dir("pschurn"), "live.mpd")
        mpd = wait_until(lambda: read_file(mpd_path), mvtest.START_S, mpd_path)
        for p in pubs.values():
            p.close()
        wait_until(lambda: len(re.findall(r"rtmp-app\(0x[0-9a-f]+\) delete publisher\(",
                                          server.log())) >= len(rows),
                   mvtest.START_S, "every publisher's end")
        lines = stream_lines(server.log())
        for name, _, once in rows:
            for line in once + [r"inital h264 sps_pps"]:
                with self.subTest(stream=name, line=line):
                    n = len([l for l in lines.get(name, []) if re.search(line, l)])
                    self.assertEqual(1, n, "%d lines %r" % (n, line))
            with self.subTest(stream=name, line="the count"):
                self.assertTrue(any(re.search(r": \d+ (audio|video)( and \d+ audio)? sequence "
                                              r"headers (after the first|refused)", l)
                                    for l in lines.get(name, [])), lines.get(name, [])[-10:])
        with self.subTest(dash="pschurn"):
            self.check_dash(mpd, server.stream_dir("pschurn"))

    def check_dash(self, mpd, d):
        root = ET.fromstring(mpd)
        period = float(re.match(r"PT([\d.]+)S", root.get("minimumUpdatePeriod")).group(1))
        video = [s for s in root.iter(MPD + "AdaptationSet") if s.get("contentType") == "video"][0]
        rep = video.find(MPD + "Representation")
        entries = [(int(s.get("t")), int(s.get("d"))) for s in rep.iter(MPD + "S")]
        self.assertTrue(entries, mpd)
        shortest = min(d for _, d in entries)
        # No segment shorter than DASH's shortest, and no reload asked faster than that.
        self.assertGreaterEqual(shortest, DASH_MIN_SEGMENT_MS, entries)
        self.assertGreaterEqual(period * 1000, shortest, mpd)
        # What the segments hold: the larger of the two picture sizes.
        self.assertEqual(("640", "360"), (rep.get("width"), rep.get("height")), mpd)
        segs = [f for f in os.listdir(d) if f.endswith(".m4v") and f[:-4].isdigit()]
        self.assertLess(len(segs), SECONDS * 1000 // DASH_MIN_SEGMENT_MS + 2, segs)


if __name__ == "__main__":
    unittest.main()
