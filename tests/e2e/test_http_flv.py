"""Live play over HTTP-FLV and WebSocket-FLV end to end: ffmpeg publishes the test clip over RTMP,
and ffprobe, raw-socket readers and a small scripted WebSocket client play it back over HTTP."""

import os
import re
import shutil
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import time
import unittest

import mvtest
from mvtest import START_S, Player, Publisher, Server, play_in_browser, wait_until

FLV_HEADER = b"FLV\x01\x05\x00\x00\x00\x09\x00\x00\x00\x00"


def setUpModule():
    mvtest.need_binary(None)
    mvtest.clip_path()


def open_flv(port, name, version="HTTP/1.1", extra="", rcvbuf=None):
    """A raw connection that asked for /live/<name>.flv; returns (socket, head text, rest)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(10)
    s.connect(("127.0.0.1", port))
    s.sendall(("GET /live/%s.flv %s\r\nHost: 127.0.0.1\r\n%s\r\n" % (name, version, extra)).encode())
    data = b""
    while b"\r\n\r\n" not in data:
        got = s.recv(65536)
        if not got:
            break
        data += got
    end = data.find(b"\r\n\r\n")
    return s, data[:end].decode("latin-1"), data[end + 4:]


def read_all(s, data, idle=2.0, limit=60.0, pause=0.0, first=30.0):
    """Everything the connection brings until it is silent for `idle` seconds or closes. The
    first bytes may take up to `first` seconds: a publisher that ffmpeg is still starting on a
    loaded machine can take longer than `idle` to send anything. A reader that `pause`s stops
    reading once those first bytes came, so that it stops while the stream flows, not while the
    publisher is still starting."""
    buf = bytearray(data)
    deadline = time.monotonic() + limit
    wait = max(idle, first)
    if pause:
        s.settimeout(first)
        try:
            got = s.recv(1)
        except socket.timeout:
            got = b""
        buf += got
        if not got:
            return bytes(buf)
        time.sleep(pause)
    while time.monotonic() < deadline:
        s.settimeout(max(0.01, min(wait, deadline - time.monotonic())))
        try:
            got = s.recv(1 << 20)
        except socket.timeout:
            break
        if not got:
            break
        buf += got
        wait = idle
    return bytes(buf)


def dechunk(body):
    """The chunks of a chunked body (every whole one)."""
    chunks, pos = [], 0
    while True:
        eol = body.find(b"\r\n", pos)
        if eol < 0:
            return chunks
        n = int(body[pos:eol], 16)
        if len(body) < eol + 2 + n + 2:
            return chunks
        assert body[eol + 2 + n:eol + 4 + n] == b"\r\n", "chunk %d not closed" % len(chunks)
        chunks.append(body[eol + 2:eol + 2 + n])
        pos = eol + 4 + n


def parse_tag(unit):
    """(type, timestamp, body) of one whole FLV tag with its previous-tag size, checked."""
    assert len(unit) >= 15, unit
    size = int.from_bytes(unit[1:4], "big")
    assert len(unit) == 11 + size + 4, "unit of %d bytes holds a tag of %d" % (len(unit), size)
    assert int.from_bytes(unit[-4:], "big") == 11 + size
    ts = int.from_bytes(unit[4:7], "big") | (unit[7] << 24)
    return unit[0], ts, unit[11:11 + size]


def tags_of(flv):
    """The tags of an FLV byte stream (header first)."""
    assert flv[:13] == FLV_HEADER
    out, pos = [], 13
    while pos + 11 <= len(flv):
        size = int.from_bytes(flv[pos + 1:pos + 4], "big")
        if pos + 15 + size > len(flv):
            break
        out.append(parse_tag(flv[pos:pos + 15 + size]))
        pos += 15 + size
    return out


def media_counts(tags):
    """(video frames, audio frames) without the sequence headers."""
    video = sum(1 for t, _, b in tags if t == 9 and b[1:2] == b"\x01")
    audio = sum(1 for t, _, b in tags if t == 8 and b[1:2] == b"\x01")
    return video, audio


def decode_errors(flv):
    with tempfile.NamedTemporaryFile(suffix=".flv") as f:
        f.write(flv)
        f.flush()
        return mvtest.decode_errors(f.name)


# ---------------------------------------------------------------------------------------------
# A small WebSocket client (RFC 6455): masked frames out, unmasked frames in.

SAMPLE_KEY = "dGhlIHNhbXBsZSBub25jZQ=="       # the RFC's sample nonce
SAMPLE_ACCEPT = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="  # and its accept value


def ws_frame(opcode, payload, fin=True, mask=b"\x11\x22\x33\x44"):
    head = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + struct.pack(">H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack(">Q", n)
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


class WsClient:
    def __init__(self, port, name, key=SAMPLE_KEY):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock.sendall((
            "GET /live/%s HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
            % (name, key)).encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            got = self.sock.recv(65536)
            if not got:
                break
            self.buf += got
        end = self.buf.find(b"\r\n\r\n")
        self.head = self.buf[:end].decode("latin-1")
        self.buf = self.buf[end + 4:]

    def _need(self, n):
        while len(self.buf) < n:
            got = self.sock.recv(1 << 20)
            if not got:
                raise EOFError
            self.buf += got

    def frame(self):
        """(fin, opcode, masked, payload) of the next frame."""
        self._need(2)
        b0, b1 = self.buf[0], self.buf[1]
        n, pos = b1 & 0x7F, 2
        if n == 126:
            self._need(4)
            n, pos = struct.unpack(">H", self.buf[2:4])[0], 4
        elif n == 127:
            self._need(10)
            n, pos = struct.unpack(">Q", self.buf[2:10])[0], 10
        self._need(pos + n)
        payload = self.buf[pos:pos + n]
        self.buf = self.buf[pos + n:]
        return bool(b0 & 0x80), b0 & 0x0F, bool(b1 & 0x80), payload

    def send(self, data):
        self.sock.sendall(data)

    def closed(self, timeout=10):
        self.sock.settimeout(timeout)
        try:
            while True:
                got = self.sock.recv(65536)
                if not got:
                    return True
                self.buf += got
        except (socket.timeout, ConnectionResetError):
            return False

    def close(self):
        self.sock.close()


# ---------------------------------------------------------------------------------------------

def big_clip(d, seconds=12):
    """A clip of about 7 Mbit/s (noise does not compress), so a reader that stops reading falls
    behind by more than the kernel's socket buffers can hide."""
    path = os.path.join(d, "big.flv")
    subprocess.run(
        ["ffmpeg", "-hide_banner", "-loglevel", "error", "-y",
         "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25,noise=alls=40:allf=t",
         "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", str(seconds),
         "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-bf", "0", "-b:v", "8M",
         "-minrate", "8M", "-maxrate", "8M", "-bufsize", "2M", "-pix_fmt", "yuv420p",
         "-c:a", "aac", "-b:a", "64k", "-f", "flv", path], check=True, timeout=120)
    return path


class HttpFlvTest(unittest.TestCase):
    def assert_no_gap(self, tags):
        """Video frames one frame time apart each, from the first to the last received."""
        step = 1000 // mvtest.CLIP_FPS
        ts = [t for k, t, b in tags if k == 9 and b[1:2] == b"\x01"]
        for a, b in zip(ts, ts[1:]):
            self.assertLessEqual(b - a, step + 1, "frames missing between %d and %d" % (a, b))
    def start_server(self, **kw):
        server = Server(**kw)
        self.addCleanup(server.stop)
        return server

    def publish(self, server, name, loops=0):
        pub = Publisher(server.url(name), loops=loops)
        self.addCleanup(pub.stop)
        return pub

    def hold_hub(self, server, name):
        """An RTMP player that makes the stream's hub before anything is published, so HTTP readers
        that join now see the stream from its first frame."""
        p = Player(server.port, name, idle=3.0)
        p.start()
        self.addCleanup(p.stop)
        p.playing.wait(10)
        return p

    def test_ffprobe_and_ffmpeg_play_the_stream_intact(self):
        server = self.start_server()
        # Published until the test ends: on a busy machine ffprobe alone may take longer than a
        # few plays of the clip, and ffmpeg must still find the stream after it.
        self.publish(server, "probe", loops=-1)
        url = "http://127.0.0.1:%d/live/probe.flv" % server.http_port
        # ffprobe reads the codecs from the sequence headers a viewer is sent on joining.
        server.wait_log(r"inital video sps_pps", START_S)
        server.wait_log(r"inital acc header", START_S)
        r = subprocess.run(["ffprobe", "-v", "error", "-show_entries",
                            "stream=codec_type,codec_name,width,height,sample_rate,channels",
                            "-of", "compact", url], capture_output=True, timeout=60)
        out = r.stdout.decode()
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertIn("codec_name=h264|codec_type=video", out)
        self.assertIn("width=320|height=240", out)
        self.assertIn("codec_name=aac", out)
        self.assertIn("sample_rate=44100|channels=2", out)
        # ffmpeg takes 3 s of it, stream copy, and the result decodes without a complaint.
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "out.flv")
            r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", url, "-t", "3",
                                "-c", "copy", "-y", path], capture_output=True, timeout=60)
            self.assertEqual(0, r.returncode, r.stderr)
            with open(path, "rb") as f:
                self.assertEqual("", decode_errors(f.read()))
        server.wait_log(r"http-flv\(obj: 0x[0-9a-f]+, ip: 127\.0\.0\.1:\d+\) had been closed: "
                        r"peer (left|reset)\.", count=2)
        server.wait_log(r"rtmp-manager delete flv\(", count=2)

    def test_chunks_frames_and_every_frame_for_a_reader_from_the_start(self):
        server = self.start_server()
        self.hold_hub(server, "every")
        # An upgrade request whose path ends ".flv" is HTTP-FLV all the same.
        s, head, rest = open_flv(server.http_port, "every",
                                 extra="Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                       "Sec-WebSocket-Key: %s\r\n" % SAMPLE_KEY)
        self.addCleanup(s.close)
        self.assertTrue(head.startswith("HTTP/1.1 200 OK\r\n"), head)
        self.assertIn("\r\nTransfer-Encoding: chunked", head)
        # A further request on the player's connection is not answered: the stream goes on.
        s.sendall(b"GET /live/other.flv HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        self.publish(server, "every")
        body = read_all(s, rest, idle=3.0)
        self.assertTrue(body.startswith(b"d\r\n" + FLV_HEADER + b"\r\n"), body[:40])
        chunks = dechunk(body)
        self.assertEqual(FLV_HEADER, chunks[0])
        # One tag per chunk, whole.
        tags = [parse_tag(c) for c in chunks[1:]]
        self.assertNotIn(b"HTTP/1.1", body)
        types = [t for t, _, _ in tags]
        self.assertEqual(18, types[0])  # the metadata first
        self.assertEqual(0, tags[0][1])
        video, audio = mvtest.clip_frame_counts()
        got_video, got_audio = media_counts(tags)
        self.assert_no_gap(tags)
        # Every picture, the last ones too (the end of the stream flushes the viewer's batch).
        self.assertEqual(video, got_video)
        # No audio may precede the picture's header.
        self.assertLessEqual(audio - got_audio, 8)
        self.assertGreater(got_audio, 0)
        # Each sequence header once: the header the viewer was sent is not repeated as a frame.
        self.assertEqual(1, sum(1 for t, _, b in tags if t == 9 and b[1:2] == b"\x00"))
        self.assertEqual(1, sum(1 for t, _, b in tags if t == 8 and b[1:2] == b"\x00"))
        flv = FLV_HEADER + b"".join(chunks[1:])
        self.assertEqual("", decode_errors(flv))
        s.close()
        server.wait_log(r"rtmp-manager delete flv\(")

    def test_http10_client_gets_the_stream_unchunked(self):
        server = self.start_server()
        self.hold_hub(server, "old")
        s, head, rest = open_flv(server.http_port, "old", version="HTTP/1.0")
        self.addCleanup(s.close)
        self.assertTrue(head.startswith("HTTP/1.0 200 OK\r\n"), head)
        self.assertNotIn("Transfer-Encoding", head)
        self.assertIn("\r\nConnection: close", head)
        self.publish(server, "old")
        body = read_all(s, rest, idle=3.0)
        tags = tags_of(body)
        self.assert_no_gap(tags)
        self.assertEqual(mvtest.clip_frame_counts()[0], media_counts(tags)[0])

    def test_https_flv_plays_the_whole_stream(self):
        # Over TLS the shared frame bodies are laid into each viewer's output before encryption.
        sport = mvtest.free_port()
        key, cert = mvtest.tls_files(self)
        server = self.start_server(
            extra_http="<ssl>true</ssl><sport>%d</sport>" % sport,
            extra_top="<ssl><serverkey>%s</serverkey><servercert>%s</servercert></ssl>" % (key, cert))
        server.wait_log(r"the https server ip: 0\.0\.0\.0, port is: %d" % sport)
        self.hold_hub(server, "tls")
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", sport), timeout=10))
        self.addCleanup(s.close)
        s.sendall(b"GET /live/tls.flv HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        data = b""
        while b"\r\n\r\n" not in data:
            data += s.recv(65536)
        head, rest = data.split(b"\r\n\r\n", 1)
        self.assertTrue(head.startswith(b"HTTP/1.1 200 OK\r\n"), head)
        self.publish(server, "tls")
        chunks = dechunk(read_all(s, rest, idle=3.0))
        self.assertEqual(FLV_HEADER, chunks[0])
        tags = [parse_tag(c) for c in chunks[1:]]
        self.assert_no_gap(tags)
        self.assertEqual(mvtest.clip_frame_counts()[0], media_counts(tags)[0])
        self.assertEqual("", decode_errors(FLV_HEADER + b"".join(chunks[1:])))

    def test_unknown_stream_is_not_found(self):
        server = self.start_server()
        s, head, _ = open_flv(server.http_port, "nobody")
        self.addCleanup(s.close)
        self.assertTrue(head.startswith("HTTP/1.1 404 Not Found\r\n"), head)
        ws = WsClient(server.http_port, "nobody")
        self.addCleanup(ws.close)
        self.assertTrue(ws.head.startswith("HTTP/1.1 404 Not Found\r\n"), ws.head)
        self.assertTrue(ws.closed())
        # No key, no upgrade.
        ws2 = WsClient(server.http_port, "nobody", key="")
        self.addCleanup(ws2.close)
        self.assertTrue(ws2.head.startswith("HTTP/1.1 400 Bad Request\r\n"), ws2.head)
        self.assertTrue(server.alive())

    def test_websocket_flv_frames_ping_and_close(self):
        server = self.start_server()
        self.hold_hub(server, "ws")
        ws = WsClient(server.http_port, "ws")
        self.addCleanup(ws.close)
        self.assertTrue(ws.head.startswith("HTTP/1.1 101 Switching Protocols\r\n"), ws.head)
        self.assertIn("\r\nSec-WebSocket-Accept: %s" % SAMPLE_ACCEPT, ws.head)
        self.assertEqual((True, 2, False, FLV_HEADER), ws.frame())
        self.publish(server, "ws")
        tags = []
        while len(tags) < 60:
            fin, op, masked, payload = ws.frame()
            # A close frame's payload is its status: say which.
            self.assertEqual((True, 2, False), (fin, op, masked), payload[:32])
            tags.append(parse_tag(payload))
        self.assertEqual(18, tags[0][0])
        # A ping is answered with a pong carrying its payload, between whole media frames.
        ws.send(ws_frame(9, b"hello"))
        for _ in range(2000):
            fin, op, masked, payload = ws.frame()
            if op != 2:
                break
            parse_tag(payload)
        self.assertEqual((True, 10, False, b"hello"), (fin, op, masked, payload))
        # A frame above the cap ends the connection, but a close ends it politely: answered with
        # a close frame echoing the status, after which nothing follows.
        ws.send(ws_frame(8, struct.pack(">H", 1000)))
        while True:
            fin, op, masked, payload = ws.frame()
            if op != 2:
                break
        self.assertEqual((True, 8, struct.pack(">H", 1000)), (fin, op, payload))
        self.assertTrue(ws.closed())
        self.assertEqual(b"", ws.buf)
        server.wait_log(r"websock-flv\(obj: 0x[0-9a-f]+, ip: [0-9.:]+\) had been closed: ")
        server.wait_log(r"rtmp-manager delete flv\(")

    def test_websocket_client_frames_are_capped(self):
        server = self.start_server()
        self.hold_hub(server, "cap")
        ws = WsClient(server.http_port, "cap")
        self.addCleanup(ws.close)
        self.assertEqual((True, 2, False, FLV_HEADER), ws.frame())
        # A length beyond any cap, announced in 64 bits: refused before a byte of it is stored.
        ws.send(bytes([0x82, 0x80 | 127]) + struct.pack(">Q", 1 << 40) + b"\x00\x00\x00\x00")
        self.assertTrue(ws.closed())
        server.wait_log(r"rtmp-manager delete flv\(")
        self.assertTrue(server.alive())

    def test_slow_reader_recovers_at_a_key_frame_while_others_get_everything(self):
        d = tempfile.mkdtemp(prefix="mv-e2e-big-")
        self.addCleanup(shutil.rmtree, d, True)
        clip = big_clip(d)
        video = int(mvtest.probe(clip)["video"]["nb_read_packets"])
        server = self.start_server(extra_http="<flvblock>512</flvblock>")
        self.hold_hub(server, "slow")
        slow, _, slow_rest = open_flv(server.http_port, "slow", rcvbuf=4096)
        self.addCleanup(slow.close)
        fast, _, fast_rest = open_flv(server.http_port, "slow")
        self.addCleanup(fast.close)
        results = {}
        threads = [
            threading.Thread(target=lambda: results.__setitem__(
                "slow", read_all(slow, slow_rest, idle=3.0, pause=8.0))),
            threading.Thread(target=lambda: results.__setitem__(
                "fast", read_all(fast, fast_rest, idle=3.0))),
        ]
        for t in threads:
            t.start()
        pub = subprocess.Popen(["ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-i", clip,
                                "-c", "copy", "-f", "flv", server.url("slow")],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (pub.kill(), pub.wait()))
        for t in threads:
            t.join(120)
        server.wait_log(r"http-flv\(obj: 0x[0-9a-f]+, ip: [0-9.:]+\) data block reach max & drop new data!")

        # The reader that keeps up lost nothing.
        fast_tags = [parse_tag(c) for c in dechunk(results["fast"])[1:]]
        self.assert_no_gap(fast_tags)
        self.assertEqual(video, media_counts(fast_tags)[0])

        slow_chunks = dechunk(results["slow"])
        slow_tags = [parse_tag(c) for c in slow_chunks[1:]]
        slow_video = [(ts, b) for t, ts, b in slow_tags if t == 9 and b[1:2] == b"\x01"]
        self.assertLess(len(slow_video), video)
        # Wherever frames went missing, the picture resumes at a key frame, and what the slow
        # reader got decodes without a complaint.
        step = 1000 // mvtest.CLIP_FPS
        resumed = 0
        for (prev, _), (ts, b) in zip(slow_video, slow_video[1:]):
            if ts - prev > step + 1:
                resumed += 1
                self.assertEqual(1, b[0] >> 4, "resumed at %d with a frame that is no key frame" % ts)
        self.assertGreater(resumed, 0)
        self.assertEqual("", decode_errors(FLV_HEADER + b"".join(slow_chunks[1:])))

    def test_players_that_never_read_are_let_go_after_the_stall_time(self):
        """An HTTP-FLV and a WebSocket-FLV player that stop reading while the stream flows: once
        the kernel's buffers are full nothing they are sent moves for the stall time, and then each
        is closed and leaves its stream, while a player that reads keeps getting media."""
        d = tempfile.mkdtemp(prefix="mv-e2e-big-")
        self.addCleanup(shutil.rmtree, d, True)
        clip = big_clip(d, seconds=4)
        server = self.start_server()
        self.hold_hub(server, "stuck")
        for form in ("flv", "ws"):
            if form == "flv":
                s, head, _ = open_flv(server.http_port, "stuck", rcvbuf=4096)
            else:
                ws = WsClient(server.http_port, "stuck")
                s, head = ws.sock, ws.head
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            self.addCleanup(s.close)
            self.assertRegex(head, r"^HTTP/1\.1 (200|101) ", form)
        reader, _, _ = open_flv(server.http_port, "stuck")
        self.addCleanup(reader.close)
        read = [0]
        done = threading.Event()

        def keep_reading():
            reader.settimeout(1.0)
            while not done.is_set():
                try:
                    got = reader.recv(1 << 20)
                except socket.timeout:
                    continue
                except OSError:
                    return
                if not got:
                    return
                read[0] += len(got)

        t = threading.Thread(target=keep_reading)
        t.start()
        self.addCleanup(t.join, 10)
        self.addCleanup(done.set)
        pub = subprocess.Popen(["ffmpeg", "-hide_banner", "-loglevel", "error", "-re",
                                "-stream_loop", "-1", "-i", clip, "-c", "copy", "-f", "flv",
                                server.url("stuck")],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (pub.kill(), pub.wait()))
        stall_s = 30
        started = time.monotonic()
        # Both stuck players are closed by the stall rule and leave the hub; the reader stays.
        server.wait_log(r"(http|websock)-flv\(obj: 0x[0-9a-f]+, ip: [0-9.:]+\) had been "
                        r"closed: peer does not read", timeout=stall_s + START_S + 60, count=2)
        self.assertGreaterEqual(time.monotonic() - started, stall_s - 1)
        for form in ("http-flv", "websock-flv"):
            self.assertRegex(server.log(), form + r"\(obj: 0x[0-9a-f]+, ip: [0-9.:]+\) had been "
                             r"closed: ")
        self.assertTrue(server.alive())
        before = read[0]
        wait_until(lambda: read[0] > before + 1000000, 30, "the reading player's media")
        self.assertEqual(2, len(re.findall(r"-flv\(obj: 0x[0-9a-f]+, ip: [0-9.:]+\) had been "
                                           r"closed: ", server.log())))

    def test_mpegts_js_plays_http_flv_and_websocket_flv_in_headless_chromium(self):
        web_port = mvtest.browser_page_port(self, "flv_play.html", "mpegts.js/dist/mpegts.js")
        server = self.start_server()
        # Live until the test ends, however long a loaded machine takes to start the browsers.
        self.publish(server, "web", loops=-1)
        wait_until(lambda: "add publisher" in server.log(), START_S, "the publisher")
        for src in ("http://127.0.0.1:%d/live/web.flv" % server.http_port,
                    "ws://127.0.0.1:%d/live/web" % server.http_port):
            with self.subTest(src=src):
                page = "http://127.0.0.1:%d/flv_play.html?src=%s" % (web_port, src)
                rc, out, err = play_in_browser(mvtest.BROWSER_DIR, page)
                mvtest.browser_played(self, rc, out, err)


if __name__ == "__main__":
    unittest.main()
