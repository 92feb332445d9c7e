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
from rtmp_client import MSG_AUDIO, MSG_DATA, MSG_VIDEO, RtmpClient, amf_encode
from rtsp_client import RtspClient, rtp_packet

# How long each publisher repeats its fault: long enough for a line per frame to stand out by
# hundreds, and for DASH to cut a few of its shortest segments.
SECONDS = 8
FPS = 25
# The shortest DASH segment the server keeps while key frames come faster (mpd/dash_mpd.h).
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


def encode_h265_picture(tmp):
    """(vps, sps, pps, idr slice) of one intra H.265 picture, as x265 writes it."""
    path = os.path.join(tmp, "pic.h265")
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc2=size=320x240:rate=%d" % FPS, "-frames:v", "1", "-c:v", "libx265",
                    "-preset", "ultrafast", "-x265-params", "log-level=error:info=0",
                    "-pix_fmt", "yuv420p", "-f", "hevc", path], check=True, timeout=60)
    with open(path, "rb") as f:
        units = nal_units(f.read())
    by_type = {(u[0] >> 1) & 0x3F: u for u in units}
    return by_type[32], by_type[33], by_type[34], by_type.get(19, by_type.get(20))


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
    """An RTMP publisher sending, per frame, what `frame(i)` gives: (type, body) messages, or
    (type, body, timestamp) for a message not at the frame's time."""

    def __init__(self, server, name, frame):
        self.frame = frame
        self.c = RtmpClient("127.0.0.1", server.port, timeout=10)
        self.c.connect()
        self.c.publish(name, stream_id=self.c.create_stream())

    def run(self, seconds):
        t0 = time.monotonic()
        for i in range(int(seconds * FPS)):
            for kind, body, *ts in self.frame(i):
                csid = 6 if kind == MSG_VIDEO else 4 if kind == MSG_AUDIO else 5
                self.c.send_message(kind, body, stream_id=1, csid=csid,
                                    timestamp=ts[0] if ts else i * 1000 // FPS)
            delay = t0 + (i + 1) / FPS - time.monotonic()
            if delay > 0:
                time.sleep(delay)

    def close(self):
        self.c.close()


def avc_record(sps, pps):
    return (bytes([1, sps[1], sps[2], sps[3], 0xFF, 0xE1]) + len(sps).to_bytes(2, "big") + sps +
            b"\x01" + len(pps).to_bytes(2, "big") + pps)


def hvc_record(vps, sps, pps):
    """An hvcC record: the fixed fields (4-byte NAL lengths), then one array per parameter set."""
    head = bytes([1]) + bytes(20) + bytes([0x03])
    arrays = b"".join(bytes([0x80 | kind, 0, 1]) + len(u).to_bytes(2, "big") + u
                      for kind, u in ((32, vps), (33, sps), (34, pps)))
    return head + bytes([3]) + arrays


def flv_picture(nals, key=True, codec=7):
    body = b"".join(len(n).to_bytes(4, "big") + n for n in nals)
    return bytes([(0x10 if key else 0x20) | codec, 1, 0, 0, 0]) + body


# Metadata as an encoder writes it before its first frame, here sent with every frame: its codec
# audio codec id names one HLS does not carry (2, MP3).
ON_METADATA = ("@setDataFrame", "onMetaData",
               {"width": 320.0, "height": 240.0, "videocodecid": 7.0, "audiocodecid": 2.0})


# The count a stream's log ends with: of its later or refused sequence headers, or of the lines
# it said once and then only counted.
HEADER_COUNT = r": \d+ (audio|video)( and \d+ audio)? sequence headers (after the first|refused)"
REPEAT_COUNT = r"repeated lines not said again: \d+ "


def metadata_row(server, name, lines):
    """An RTMP publisher sending its metadata with every picture."""
    sps, pps, idr = encode_picture(server.dir, "320x240")
    meta = b"".join(amf_encode(v) for v in ON_METADATA)
    return (name, lambda: RtmpPush(server, name, lambda i: [
        (MSG_DATA, meta),
        (MSG_VIDEO, b"\x17\x00\0\0\0" + avc_record(sps, pps)) if i == 0 else
        (MSG_VIDEO, flv_picture([idr]))]), lines, [REPEAT_COUNT])


def codec_switch_row(server, name, lines):
    """An RTMP publisher switching between H.264 and H.265 headers, a picture of each after it."""
    sps, pps, idr = encode_picture(server.dir, "320x240")
    vps5, sps5, pps5, idr5 = encode_h265_picture(server.dir)
    h264 = [(MSG_VIDEO, b"\x17\x00\0\0\0" + avc_record(sps, pps)), (MSG_VIDEO, flv_picture([idr]))]
    h265 = [(MSG_VIDEO, b"\x1c\x00\0\0\0" + hvc_record(vps5, sps5, pps5)),
            (MSG_VIDEO, flv_picture([idr5], codec=12))]
    # HLS keeps the first header's codec: it refuses the other's headers and pictures, each said
    # once, and counts them.
    return (name, lambda: RtmpPush(server, name, lambda i: h265 if i % 2 else h264),
            [r"http-hls.* add h265 track failed", r"http-hls.* another video codec"] + lines,
            [HEADER_COUNT, r"http-hls.*: \d+ video sequence headers refused",
             r"http-hls.*: \d+ frames not muxed"])


class RepeatedFaultsTest(unittest.TestCase):
    def run_rows(self, server, rows, seconds):
        """Runs every row's publisher at once for `seconds`, with an RTMP viewer of each stream;
        the lines of each stream once all of them left, and the whole log."""
        pubs = {}
        for name, make, _, _ in rows:
            pubs[name] = make()
            self.addCleanup(pubs[name].close)
        # A viewer of every stream on the RTMP side: its own header line is counted too.
        players = [mvtest.Player(server.port, name, idle=3.0, limit=seconds + 20)
                   for name, _, _, _ in rows]
        for p in players:
            p.start()
            self.addCleanup(p.stop)
        threads = [threading.Thread(target=pubs[name].run, args=(seconds,))
                   for name, _, _, _ in rows]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return pubs

    def end_rows(self, server, rows, pubs):
        for p in pubs.values():
            p.close()
        wait_until(lambda: len(re.findall(r"rtmp-app\(0x[0-9a-f]+\) delete publisher\(",
                                          server.log())) >= len(rows),
                   mvtest.START_S, "every publisher's end")

        def counted():
            # An output says its counts when it has packaged the stream's end, on its worker's
            # next pass: after the publisher's end.
            log = server.log()
            lines = stream_lines(log)
            return all(any(re.search(c, l) for l in
                           (log.splitlines() if c.startswith("^") else lines.get(name, [])))
                       for name, _, _, counts in rows for c in counts)

        try:
            wait_until(counted, mvtest.START_S, "every row's counts")
        except AssertionError:
            pass  # check_rows says which
        log = server.log()
        return stream_lines(log), log

    def check_rows(self, rows, lines, log):
        """Each of a row's lines stands once in its stream's log (or, for a line of the RTP layer,
        which names no stream, once in the whole log), and its counts come at the end."""
        for name, _, once, counts in rows:
            own = lines.get(name, [])
            for line in once + [r"inital h264 sps_pps"]:
                with self.subTest(stream=name, line=line):
                    where = log.splitlines() if line.startswith("^") else own
                    # The count at the end quotes the line it counts: not a second saying.
                    n = len([l for l in where
                             if re.search(line, l) and not re.search(REPEAT_COUNT, l)])
                    self.assertEqual(1, n, "%d lines %r" % (n, line))
            for count in counts:
                with self.subTest(stream=name, line=count):
                    where = log.splitlines() if count.startswith("^") else own
                    self.assertTrue(any(re.search(count, l) for l in where), own[-10:])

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

        def odd_units(i):
            # With every picture a filler unit and a unit of a reserved type: the RTP layer says
            # each once for the push.
            return [sps, pps, b"\x0c\xff\xff\xff", b"\x1e\x00\x00", idr]

        bad_record = b"\x17\x00\0\0\0\x01\x64\x00"  # a decoder record cut short
        aac = lambda i: bytes([0xAF, 0, 0x12, 0x10 if i % 2 else 0x08])  # 44.1 / 48 kHz in turn

        # (stream, publisher, lines that must stand once in its stream's log, the counts it must
        # end with): each fault of a publisher, sent with every frame; each output says its own
        # once. A line starting "^" is looked for in the whole log.
        rows = [
            ("pschurn", lambda: RtspPush(server, "pschurn", "H264/90000",
                                         "a=fmtp:96 packetization-mode=1\r\n", churn),
             [r"inital video sps_pps"], [HEADER_COUNT]),
            ("hevcjunk", lambda: RtspPush(server, "hevcjunk", "H265/90000", "", h265_garbage,
                                          h265=True),
             [r"inital video sps_pps", r"bad sps-pps data\(width & height\)"], [HEADER_COUNT]),
            ("badrecord", lambda: RtmpPush(server, "badrecord", lambda i: [
                (MSG_VIDEO, bad_record + bytes([i & 0xFF])),
                (MSG_VIDEO, flv_picture([idr]))]),
             [r"inital video sps_pps", r"http-dash.* bad sps-pps data1",
              r"http-hls.* get_sps_pps", r"rtsp-rtmp.* get_sps_pps"], [HEADER_COUNT]),
            ("aacchurn", lambda: RtmpPush(server, "aacchurn", lambda i: [
                (MSG_VIDEO, b"\x17\x00\0\0\0" + avc_record(sps, pps)) if i == 0 else
                (MSG_VIDEO, flv_picture([idr])),
                (MSG_AUDIO, aac(i)), (MSG_AUDIO, b"\xAF\x01" + bytes(20))]),
             [r"inital acc header"], [HEADER_COUNT]),
            ("oddunits", lambda: RtspPush(server, "oddunits", "H264/90000",
                                          "a=fmtp:96 packetization-mode=1\r\n", odd_units),
             [r"^other nalu type - 12", r"^rtp\(h264\) no supported fu type\(30\)"],
             [r"^rtp stream\(0x[0-9a-f]+\) " + REPEAT_COUNT[:-1] + r'.*"other nalu type - 12"']),
            metadata_row(server, "metadata", [r"not support amf1: 2", r"ignore add track"]),
            # A message type no RTMP peer should send, and audio whose clock is seconds away
            # from the video's every other frame.
            ("rtmpodd", lambda: RtmpPush(server, "rtmpodd", lambda i: [
                (MSG_VIDEO, b"\x17\x00\0\0\0" + avc_record(sps, pps)) if i == 0 else
                (MSG_VIDEO, flv_picture([idr])),
                (0x1F, b"\x00" * 8),
                (MSG_AUDIO, b"\xAF\x00\x12\x10" if i == 0 else b"\xAF\x01" + bytes(20),
                 i * 1000 // FPS + (5000 if i % 2 else 0))]),
             # The connection's lines name no stream.
             [r"^rtmp-publisher.* unhandled message: 1f",
              r"^rtmp-publisher.* timestamp maybe out of sync"],
             [r"^rtmp-publisher.* " + REPEAT_COUNT + r'.*"rtmp-publisher.* unhandled message']),
            codec_switch_row(server, "codecswitch", []),
        ]
        pubs = self.run_rows(server, rows, SECONDS)
        # The manifest of the churning push, as its viewers read it while it runs.
        mpd_path = os.path.join(server.stream_dir("pschurn"), "live.mpd")
        mpd = wait_until(lambda: mvtest.read_bytes(mpd_path), mvtest.START_S, mpd_path)
        lines, log = self.end_rows(server, rows, pubs)
        self.check_rows(rows, lines, log)
        with self.subTest(dash="pschurn"):
            self.check_dash(mpd, server.stream_dir("pschurn"))

    def test_metadata_and_codec_switches_with_fragmented_mp4_hls(self):
        # HLS in its fMP4 form takes the publisher's metadata and headers its own way.
        server = Server(gop=True, extra_http="<hlsduration>2</hlsduration><hlsmode>1</hlsmode>")
        self.addCleanup(server.stop)
        rows = [metadata_row(server, "metadata", [r"add track mode: 1"]),
                codec_switch_row(server, "codecswitch", [])]
        pubs = self.run_rows(server, rows, SECONDS // 2)
        lines, log = self.end_rows(server, rows, pubs)
        self.check_rows(rows, lines, log)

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
