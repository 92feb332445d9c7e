"""A viewer that joins a stream in the middle of a long GOP, with the GOP cache on: every kind of
viewer starts at the newest key frame at once, as an RTMP player joining at the same moment does,
instead of waiting for the next key frame. ffmpeg publishes a 30 fps clip with B-frames and a key
frame every 4 s over RTMP; the viewers of each kind join together about 1.5 s after a key frame,
so one that waits for the next key frame gets its first picture some 2.5 s after the others."""

import socket
import threading
import time
import unittest

import mvtest
from mvtest import Player, Publisher, Server, wait_until
from rtsp_client import RtspClient, rtp_fields
from test_http_flv import WsClient, open_flv

# How far behind the RTMP player's first picture another kind's may come: generous, as the
# machine is shared, yet well short of the 2.5 s a viewer that waits for the next key frame loses.
MARGIN_S = 1.2
# When the viewers join, counted from the key frame the watcher saw.
JOIN_AFTER_KEY_S = 1.5
FIRST_PICTURE_S = 15


def setUpModule():
    mvtest.need_binary(None)
    mvtest.clip_path("b30-gop4")


class FlvTags:
    """The FLV tags of a byte stream as they arrive, from the file header on."""

    def __init__(self):
        self.buf = bytearray()
        self.pos = 13

    def feed(self, data):
        self.buf += data
        out = []
        while self.pos + 11 <= len(self.buf):
            size = int.from_bytes(self.buf[self.pos + 1:self.pos + 4], "big")
            if self.pos + 15 + size > len(self.buf):
                break
            out.append((self.buf[self.pos], bytes(self.buf[self.pos + 11:self.pos + 11 + size])))
            self.pos += 15 + size
        return out


def first_picture_of_tags(tags):
    """(key frame?) of the first coded picture among FLV tags (type, body), or None."""
    for kind, body in tags:
        if kind == 9 and len(body) >= 2 and body[1] == 1:
            return body[0] >> 4 == 1
    return None


def read_http_flv(port, name, deadline):
    s, head, rest = open_flv(port, name)
    try:
        assert " 200 " in head.split("\r\n")[0], head
        chunked, tags = bytearray(rest), FlvTags()
        while time.monotonic() < deadline:
            # Whole chunks only: each holds the file header or one tag.
            while True:
                eol = chunked.find(b"\r\n")
                if eol < 0:
                    break
                n = int(chunked[:eol], 16)
                if len(chunked) < eol + 4 + n:
                    break
                key = first_picture_of_tags(tags.feed(chunked[eol + 2:eol + 2 + n]))
                del chunked[:eol + 4 + n]
                if key is not None:
                    return time.monotonic(), key
            s.settimeout(max(0.01, deadline - time.monotonic()))
            got = s.recv(1 << 16)
            if not got:
                return None
            chunked += got
    finally:
        s.close()
    return None


def read_websocket_flv(port, name, deadline):
    ws = WsClient(port, name)
    try:
        assert " 101 " in ws.head.split("\r\n")[0], ws.head
        tags = FlvTags()
        while time.monotonic() < deadline:
            ws.sock.settimeout(max(0.01, deadline - time.monotonic()))
            _, _, _, payload = ws.frame()
            key = first_picture_of_tags(tags.feed(payload))
            if key is not None:
                return time.monotonic(), key
    finally:
        ws.close()
    return None


def h264_starts_key_picture(payload):
    """Whether an H.264 RTP payload begins a key picture: the parameter sets that go ahead of
    one, or an IDR picture (single NAL, STAP-A or FU-A start)."""
    starts = (5, 7, 8)
    nal = payload[0] & 0x1F
    if nal == 24:  # STAP-A
        return len(payload) > 3 and payload[3] & 0x1F in starts
    if nal == 28:  # FU-A
        return payload[1] & 0x1F in starts
    return nal in starts


def rtsp_video_setup(client, url):
    """DESCRIBE, and the video track's SETUP URL and payload type."""
    r = client.request("DESCRIBE", url, [("Accept", "application/sdp")])
    assert r.status == 200, r
    control, pt, video = None, None, False
    for line in r.body.decode("latin-1").split("\r\n"):
        if line.startswith("m="):
            video = line.startswith("m=video")
            if video:
                pt = int(line.split()[3])
        elif video and line.startswith("a=control:") and control is None:
            control = line[len("a=control:"):]
    assert control is not None, r.body
    return (control if "://" in control else url + "/" + control), pt


def read_rtsp(port, url, deadline, udp):
    client = RtspClient(port, timeout=10)
    rtp = rtcp = None
    try:
        track, pt = rtsp_video_setup(client, url)
        if udp:
            rtp, rtcp = mvtest.udp_pair()
            transport = "RTP/AVP;unicast;client_port=%d-%d" % (
                rtp.getsockname()[1], rtp.getsockname()[1] + 1)
        else:
            transport = "RTP/AVP/TCP;unicast;interleaved=0-1"
        r = client.request("SETUP", track, [("Transport", transport)])
        assert r.status == 200, r
        session = r.header("Session").split(";")[0]
        client.send_raw(client.request_bytes("PLAY", url, [("Session", session),
                                                          ("Range", "npt=0.000-")]))
        if udp:
            while time.monotonic() < deadline:
                rtp.settimeout(max(0.01, deadline - time.monotonic()))
                pkt = rtp.recv(65536)
                ptype, _, _, _, _, payload = rtp_fields(pkt)
                if ptype == pt:
                    return time.monotonic(), h264_starts_key_picture(payload)
            return None
        while time.monotonic() < deadline:
            while client.buf[:1] == b"$":
                frame = client._take_frame()
                if frame is None:
                    break
                ch, pkt = frame
                if ch == 0 and rtp_fields(pkt)[0] == pt:
                    return time.monotonic(), h264_starts_key_picture(rtp_fields(pkt)[5])
            if client.buf[:1] not in (b"", b"$"):
                client.read_reply(max(0.01, deadline - time.monotonic()))  # the PLAY's answer
                continue
            client._fill(deadline)
    except socket.timeout:
        return None
    finally:
        client.close()
        for s in (rtp, rtcp):
            if s is not None:
                s.close()
    return None


def read_rtmp(port, name, deadline):
    p = Player(port, name, idle=1.0, limit=max(1.0, deadline - time.monotonic()))
    p.start()
    try:
        while time.monotonic() < deadline:
            for i, (_, frame_type, packet_type) in enumerate(p.video):
                if packet_type == 1:
                    return p.video_at[i], frame_type == 1
            time.sleep(0.005)
    finally:
        p.stop()
    return None


class LateJoinTest(unittest.TestCase):
    def join_mid_gop(self, kinds):
        """Publishes the long-GOP clip and, 1.5 s after a key frame, starts an RTMP player and one
        viewer of every kind in `kinds` ({name: reader(server, deadline)}) at the same moment.
        Returns {name: (when its first picture came, whether it is a key picture) or None}."""
        server = Server(gop=True)
        self.addCleanup(server.stop)
        pub = Publisher(server.url("late"), loops=3, kind="b30-gop4")
        self.addCleanup(pub.stop)
        watcher = Player(server.port, "late", idle=10.0, limit=60.0)
        watcher.start()
        self.addCleanup(watcher.stop)

        def keys():
            return [at for at, v in zip(list(watcher.video_at), list(watcher.video))
                    if v[1] == 1 and v[2] == 1]
        # A key frame after the first one: the stream flows at its own pace.
        wait_until(lambda: len(keys()) >= 2, 40, "the watcher's second key frame")
        time.sleep(max(0.0, keys()[-1] + JOIN_AFTER_KEY_S - time.monotonic()))
        joined_at = time.monotonic()
        deadline = joined_at + FIRST_PICTURE_S
        readers = dict(kinds)
        readers["rtmp"] = lambda srv, d: read_rtmp(srv.port, "late", d)
        got = {}

        def run(name, reader):
            try:
                got[name] = reader(server, deadline)
            except Exception as e:  # reported by the checks
                got[name] = e
        threads = [threading.Thread(target=run, args=item) for item in readers.items()]
        for t in threads:
            t.start()
        for t in threads:
            t.join(FIRST_PICTURE_S + 10)
        ref = got.get("rtmp")
        self.assertIsInstance(ref, tuple, "the RTMP player got no picture: %r" % (ref,))
        # Joined mid-GOP: a viewer that waits for the next key frame would come after the margin
        # (else this run proves nothing).
        self.assertFalse([at for at in keys() if joined_at < at <= ref[0] + MARGIN_S],
                         "a key frame came right after the join")
        return got

    def check_started_with_rtmp(self, got, names):
        ref = got["rtmp"]
        self.assertTrue(ref[1], "the RTMP player's first picture is not a key picture")
        for name in names:
            with self.subTest(kind=name):
                first = got.get(name)
                self.assertIsInstance(first, tuple, "%s got no picture: %r" % (name, first))
                self.assertTrue(first[1], "%s did not start at a key picture" % name)
                self.assertLess(first[0] - ref[0], MARGIN_S,
                                "%s got its first picture %.2f s after the RTMP player"
                                % (name, first[0] - ref[0]))

    def test_flv_viewers_start_with_the_rtmp_player(self):
        kinds = {
            "http-flv": lambda srv, d: read_http_flv(srv.http_port, "late", d),
            "websocket-flv": lambda srv, d: read_websocket_flv(srv.http_port, "late", d),
        }
        self.check_started_with_rtmp(self.join_mid_gop(kinds), kinds)

    def test_rtsp_viewers_start_with_the_rtmp_player(self):
        kinds = {
            "rtsp-tcp": lambda srv, d: read_rtsp(srv.rtsp_port, srv.rtsp_url("late"), d, False),
            "rtsp-udp": lambda srv, d: read_rtsp(srv.rtsp_port, srv.rtsp_url("late"), d, True),
        }
        self.check_started_with_rtmp(self.join_mid_gop(kinds), kinds)


if __name__ == "__main__":
    unittest.main()
