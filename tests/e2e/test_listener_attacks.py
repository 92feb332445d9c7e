"""Attacks on the HTTP and RTSP listeners, each against the real server while a stream is published and played:
the attack must stay within its memory bound, the viewer must keep its pace and a new client must
be answered while it runs, and the attackers must be let go. Counts are scaled down from the
by-hand figures (bench/README.md) to keep the run short; bounds are generous for a loaded CI
machine."""

import collections
import multiprocessing
import os
import re
import selectors
import shutil
import socket
import struct
import threading
import time
import unittest

import mvtest
from attack_clients import (bytes_read, command_block, message, new_client_time, ping_block,
                            rss_kib)
from http_util import request, write_file
from mvtest import Player, Publisher, Server
from rtmp_client import MSG_ACK
from rtsp_client import RtspClient, rtp_packet, sdp

# A new client must be answered within this while an attack runs.
NEW_CLIENT_S = 2.0
BUDGET_MIB = 8
def line_kinds(lines):
    """The kinds of log lines (numbers and addresses left out), most frequent first: what a
    failing count saw instead."""
    kinds = collections.Counter(re.sub(r"0x[0-9a-f]+|[0-9]+", "#", l) for l in lines)
    return "\n".join("%5d  %s" % (n, k) for k, n in kinds.most_common(12))


RTSP_NO_ROLE_LINE = r"close: no publish or play within \d+ ms"
# An RTMP flooder is paused and let go, or its queue passes its own caps first. Our replies go
# out as they are made, so the kernel's send buffer fills before our own backlog grows and the
# pause begins: an attacker slowed down by a loaded machine (its 200 connections are threads of
# one Python process) may not get there before the time-out of a connection that never published
# or played, which lets it go just as well.
RTMP_FLOOD_LINE = (r"close: (peer sends faster than it reads|send queue overflow|"
                   r"no publish or play within \d+ ms)")
BUDGET_LINE = r"output budget\(%d bytes\) passed" % (BUDGET_MIB << 20)
# The viewer's media must advance at least this share of the wall clock during an attack.
MIN_PACE = 0.6
WS_UPGRADE = ("GET /live/cam HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
              "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
              "Sec-WebSocket-Version: 13\r\n\r\n")


def masked_ping():
    return bytes([0x89, 0x80]) + b"\x01\x02\x03\x04"


# What an attacker that reads a little takes every SIP_EVERY seconds: enough to end each pause of
# its connection now and then, far less than its requests make the server answer even when a
# loaded machine slows its sending down (an RTMP pong is as long as its ping).
SIP_BYTES = 1024
SIP_EVERY = 0.5


class Attacker(threading.Thread):
    """One connection that sends `prelude`, then `block` over and over (`pause` seconds apart),
    never reading (a small receive buffer, so the server's output stays with the server), or,
    with `sip`, reading that many bytes every SIP_EVERY seconds and no more. `ended` is set once
    the server has let it go."""

    def __init__(self, port, prelude, block, pause=0.0, sip=0):
        super().__init__(daemon=True)
        self.pause = pause
        self.sip = sip
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.port = port
        self.wait = SIP_EVERY if sip else 0.5
        self.prelude = prelude
        self.block = block
        self.sent = 0
        self.received = 0
        self.ended = threading.Event()
        self._halt = threading.Event()

    def _peek_end(self, size):
        """Reads up to `size` bytes without waiting: True when the server has ended the
        connection (a reset or an end shows here)."""
        self.sock.settimeout(0)
        try:
            got = self.sock.recv(size)
            if got == b"":
                return True
            self.received += len(got)
        except (BlockingIOError, socket.timeout):
            pass
        finally:
            self.sock.settimeout(self.wait)
        return False

    def run(self):
        data = self.prelude
        try:
            # Connected by its own thread, which sends its prelude at once: connected ahead of
            # the others' threads, on a loaded machine, it would wait past the server's time-out
            # for a handshake and be let go as a slow client, not for its attack.
            self.sock.settimeout(mvtest.START_S)
            self.sock.connect(("127.0.0.1", self.port))
            self.sock.settimeout(self.wait)
            last_sip = time.monotonic()
            while not self._halt.is_set():
                if self.sip and time.monotonic() - last_sip >= SIP_EVERY:
                    last_sip = time.monotonic()
                    if self._peek_end(self.sip):
                        break
                try:
                    n = self.sock.send(data)
                except socket.timeout:
                    # The server reads no more; a closed connection shows as a reset or an end.
                    if self._peek_end(self.sip or (1 << 16)):
                        break
                    continue
                self.sent += n
                data = data[n:]
                if not data:
                    if self.pause:
                        self._halt.wait(self.pause)
                    data = self.block
        except OSError:
            pass
        self.ended.set()

    def stop(self):
        self._halt.set()
        self.join(5)
        self.sock.close()


def chunk_bomb(port):
    head = "POST /live/x.wms HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
    return head.encode(), b"1\r\nx\r\n" * 4096


def rtsp_chunk_bomb(port):
    head = ("ANNOUNCE rtsp://127.0.0.1/live/x RTSP/1.0\r\nCSeq: 1\r\n"
            "Content-Type: application/sdp\r\nTransfer-Encoding: chunked\r\n\r\n")
    return head.encode(), b"1\r\nx\r\n" * 4096


def ws_ping_flood(port):
    return WS_UPGRADE.encode(), masked_ping() * 4096


def pipeline_flood(port):
    one = b"GET /live/static/1.ts HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    return one, one * 64


def small_pipeline_flood(port):
    """Requests whose answers are short texts the server queues itself (no file the kernel
    sends)."""
    one = b"GET /api/statistics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    return one, one * 64


def rtsp_options_flood(port):
    one = b"OPTIONS rtsp://127.0.0.1/live/cam RTSP/1.0\r\nCSeq: 1\r\n\r\n"
    return one, one * 64


def rtmp_prelude():
    """C0, C1 and C2 of a plain handshake, then "connect"; the server's S0, S1 and S2 wait for
    the attacker with the replies."""
    c1 = b"\x00" * 8 + os.urandom(1528)
    return (b"\x03" + c1 + c1 + command_block("connect", 1, {
        "app": "live", "tcUrl": "rtmp://127.0.0.1/live"}))


def rtmp_ping_flood(port):
    return rtmp_prelude(), ping_block(256)


def rtmp_command_flood(port):
    return rtmp_prelude(), command_block("createStream", 2, None) * 256


def reads_a_little(attack):
    """The same attack by a client that reads SIP_BYTES of the answers every SIP_EVERY seconds."""
    def sipping(port):
        prelude, block, *pause = attack(port)
        return prelude, block, (pause[0] if pause else 0.0), SIP_BYTES
    sipping.__name__ = attack.__name__ + "_reading_a_little"
    return sipping


def rtsp_player_never_reads(port):
    """A player over TCP that PLAYs the live stream and never reads a reply or a packet; it keeps
    its session with a request a second, as players do."""
    url = "rtsp://127.0.0.1:%d/live/cam" % port
    req = lambda method, target, cseq, extra="": (
        "%s %s RTSP/1.0\r\nCSeq: %d\r\n%s\r\n" % (method, target, cseq, extra)).encode()
    prelude = (req("DESCRIBE", url, 1, "Accept: application/sdp\r\n") +
               req("SETUP", url + "/streamid=0", 2, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n") +
               req("SETUP", url + "/streamid=1", 3, "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n") +
               req("PLAY", url, 4, "Range: npt=0.000-\r\n"))
    return prelude, req("GET_PARAMETER", url, 5), 1.0


def rtmp_player_never_reads(port):
    """An RTMP player that connects, plays the live stream and never reads a reply or a packet (it
    does not wait for S1 either: the server does not check C2); it acknowledges now and then, as
    players do."""
    prelude = (rtmp_prelude() + command_block("createStream", 2, None) +
               command_block("play", 3, None, "cam", -2, csid=8, stream_id=1))
    return prelude, message(MSG_ACK, struct.pack(">I", 0), csid=2), 1.0


def rtsp_player_pipelining(port):
    """A player over TCP that PLAYs the live stream, then pipelines requests: a role of its own,
    so no role time-out ends it."""
    prelude, one, _ = rtsp_player_never_reads(port)
    return prelude, one * 64


class RequestFlood(threading.Thread):
    """`count` keep-alive connections from one thread (so that the test's own viewer thread keeps
    its turns). Readers keep `depth` requests in flight: they read every answer and send the next
    request as soon as one is answered, so none is ever paused as a non-reader; answers are
    counted by their status lines. Non-readers (`read` false) send `depth` requests whenever their
    socket takes more and never read."""

    def __init__(self, port, request, count, depth=4, read=True):
        super().__init__(daemon=True)
        self.request = request
        self.depth = depth
        self.read = read
        self.answers = 0
        self.sent = 0
        self._halt = threading.Event()
        self._sel = selectors.DefaultSelector()
        self.socks = []
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", port))
            if not read:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.setblocking(False)
            self.socks.append(s)

    def _send(self, s, n):
        try:
            self.sent += s.send(self.request * n) // len(self.request)
        except OSError:
            pass

    def run(self):
        for s in self.socks:
            self._send(s, self.depth)
            self._sel.register(s, selectors.EVENT_READ if self.read else selectors.EVENT_WRITE)
        while not self._halt.is_set() and self._sel.get_map():
            for key, _ in self._sel.select(0.2):
                s = key.fileobj
                if not self.read:
                    self._send(s, self.depth)
                    continue
                try:
                    data = s.recv(1 << 16)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if not data:
                    self._sel.unregister(s)
                    continue
                n = data.count(b"HTTP/1.")
                self.answers += n
                if n:
                    self._send(s, n)
            if not self.read:
                time.sleep(0.01)

    def stop(self):
        self._halt.set()
        self.join(5)
        for s in self.socks:
            s.close()


class HeaderFlood(threading.Thread):
    """`count` connections from one thread, each sending `prelude` (a request line and its first
    headers) and then header lines without end as fast as the server takes them, never reading;
    once a send fails (the server ended the connection) its answer is read and it is opened again
    at once. `opened` counts connections, `refused` the answers read that begin with `answer`."""

    BLOCK = (b"X-Fill: " + b"a" * 56 + b"\r\n") * 256

    def __init__(self, port, count, prelude, answer):
        super().__init__(daemon=True)
        self.port = port
        self.prelude = prelude
        self.answer = answer
        self.opened = 0
        self.refused = 0
        self._halt = threading.Event()
        self._sel = selectors.DefaultSelector()
        for _ in range(count):
            self._open()

    def _open(self):
        s = socket.socket()
        s.connect(("127.0.0.1", self.port))
        s.setblocking(False)
        self.opened += 1
        self._sel.register(s, selectors.EVENT_WRITE, [self.prelude])

    def _end(self, s):
        self._sel.unregister(s)
        try:
            s.settimeout(1)
            if self.answer and s.recv(64).startswith(self.answer):
                self.refused += 1
        except OSError:
            pass
        s.close()
        if not self._halt.is_set():
            self._open()

    def run(self):
        while not self._halt.is_set():
            for key, _ in self._sel.select(0.2):
                s, left = key.fileobj, key.data
                try:
                    n = s.send(left[0] or self.BLOCK)
                    left[0] = (left[0] or self.BLOCK)[n:]
                except BlockingIOError:
                    pass
                except OSError:
                    self._end(s)

    def stop(self):
        self._halt.set()
        self.join(5)
        for key in list(self._sel.get_map().values()):
            key.fileobj.close()


def segment_times(live, seconds, seen=None):
    """Polls a live playlist file for `seconds`: for each segment that appears, when the server
    wrote it (the file's modification time, so a poll that comes late does not count against the
    server) and the media time at its end (durations summed from the first one seen)."""
    seen = {} if seen is None else seen
    media = max((m for _, m in seen.values()), default=0.0)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            with open(live) as f:
                lines = f.read().split("\n")
        except OSError:
            lines = []
        for i, line in enumerate(lines[:-1]):
            uri = lines[i + 1]
            if line.startswith("#EXTINF:") and uri and uri not in seen:
                try:
                    written = os.stat(os.path.join(os.path.dirname(live), os.path.basename(uri))).st_mtime
                except OSError:
                    break  # gone already: the rest is newer, seen on the next read
                media += float(line[len("#EXTINF:"):].rstrip(","))
                seen[uri] = (written, media)
        time.sleep(0.1)
    return seen


def schedule_lag(seen):
    """How far behind its schedule the latest-listed segment was, at worst: the wall-clock time since
    the first segment less the media time since it, over the segments after the first."""
    rows = sorted(seen.values())
    if len(rows) < 2:
        return None
    (w0, m0) = rows[0]
    return max((w - w0) - (m - m0) for w, m in rows[1:])


def _view(port, name, kw, ts, frames, halt):
    player = Player(port, name, **kw)
    player.start()
    while not halt.wait(0.01) and player.is_alive():
        frames.value, ts.value = len(player.video), player.last_video_ts()
    frames.value, ts.value = len(player.video), player.last_video_ts()
    player.stop()


class ViewerProcess:
    """An RTMP viewer (mvtest.Player) in a process of its own, which says how far its video has
    come. The attacks are threads of the test's process, up to 500 of them: a viewer among them
    gets its turns with the interpreter only now and then, and its pace would be theirs, not the
    server's."""

    def __init__(self, port, name, **kw):
        ctx = multiprocessing.get_context("spawn")
        self._ts = ctx.Value("q", -1, lock=False)
        self._frames = ctx.Value("q", 0, lock=False)
        self._halt = ctx.Event()
        self._proc = ctx.Process(target=_view, daemon=True,
                                 args=(port, name, kw, self._ts, self._frames, self._halt))

    def start(self):
        self._proc.start()

    def stop(self):
        self._halt.set()
        self._proc.join(10)
        if self._proc.is_alive():
            self._proc.kill()
            self._proc.join()

    def frames(self):
        return self._frames.value

    def last_video_ts(self):
        return self._ts.value


class ViewedServer(unittest.TestCase):
    """A server with a live stream and an RTMP viewer of it, for a class of attacks: the viewer's
    pace shows whether an attack slows everyone else down. SERVER_ARGS configures the server;
    STATIC_BYTES is the size of a file no packager touches (the live stream's own segments come
    and go)."""

    SERVER_ARGS = {}
    STATIC_BYTES = 1 << 16

    @classmethod
    def setUpClass(cls):
        mvtest.need_binary(cls)
        cls.server = Server(**cls.SERVER_ARGS)
        write_file(os.path.join(cls.server.stream_dir("static"), "1.ts"),
                   os.urandom(cls.STATIC_BYTES))
        # Live until the class ends: on a loaded machine the attack cases outlast any fixed number
        # of loops, and a stream that ended would look like a viewer starved or a packager stopped.
        cls.publisher = Publisher(cls.server.url("cam"), loops=-1)
        cls.viewer = ViewerProcess(cls.server.port, "cam", idle=30.0, limit=600.0)
        cls.viewer.start()
        mvtest.wait_until(lambda: cls.viewer.frames() > 10, 30, "the viewer's first frames")

    @classmethod
    def tearDownClass(cls):
        cls.viewer.stop()
        cls.publisher.stop()
        cls.server.stop()


class HttpAttacks(ViewedServer):
    # A small budget of queued output for all connections together, so that one case passes it.
    # Every attacker comes from this one address: the per-address cap (tested on its own with the
    # RTSP protocol) would refuse them before they could show what the other bounds do.
    SERVER_ARGS = {"extra_top": "<maxoutputmib>%d</maxoutputmib>" % BUDGET_MIB,
                   "extra_rtsp": "<maxclientsessions>0</maxclientsessions>"}
    STATIC_BYTES = 1 << 20

    def pace(self, seconds):
        """Media seconds the viewer received per wall-clock second over a window."""
        ts0 = self.viewer.last_video_ts()
        time.sleep(seconds)
        return (self.viewer.last_video_ts() - ts0) / 1000.0 / seconds

    def test_api_prints_no_address(self):
        for path in ("/api/statistics", "/api/application?stream=cam"):
            a = request(self.server.http_port, "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % path)[0]
            self.assertIn("HTTP/1.1 200", a.status)
            if "stream=" in path:
                self.assertIn(b"obj: #", a.body)
            self.assertIsNone(re.search(rb"0x[0-9a-f]{6,}", a.body), a.body)

    def test_attacks_stay_bounded(self):
        http, rtsp, rtmp = self.server.http_port, self.server.rtsp_port, self.server.port
        # name, attack, listener, connections, memory bound (MiB), log lines that say why they were
        # let go, seconds until all are let go
        cases = [
            ("one-byte chunks without a last chunk", chunk_bomb, http, 100, 48,
             r"http chunked framing too large", 45),
            # The same body to the RTSP listener: its chunks are one buffer too, their count and
            # framing bounded.
            ("rtsp: one-byte chunks without a last chunk", rtsp_chunk_bomb, rtsp, 100, 48,
             r"rtsp chunked framing too large", 45),
            ("websocket pings never read", ws_ping_flood, http, 2, 48,
             r"closed: peer sends faster than it reads", 45),
            # An RTSP attacker takes no role, so the role time-out may end it first when a loaded
            # machine slows the attack down: either rule's line counts, one per connection.
            ("rtsp requests pipelined, replies never read", rtsp_options_flood, rtsp, 100, 48,
             r"close: peer sends faster than it reads|" + RTSP_NO_ROLE_LINE, 45),
            # 200 connections each held at 64 KiB of replies pass the budget: the greediest go first.
            ("rtsp requests pipelined past the budget of all connections", rtsp_options_flood, rtsp,
             200, 48, r"close: peer sends faster than it reads|" + RTSP_NO_ROLE_LINE + "|" +
             BUDGET_LINE, 45),
            # Each answer is a file the kernel sends: the connection waits for it with requests
            # behind it, a pause that ends it when it lasts, or the watch lets it go once the
            # write has made no progress for its stall time.
            ("pipelined requests never read", pipeline_flood, http, 50, 64,
             r"closed: (peer sends faster than it reads|peer does not read)", 45),
            # The same floods by clients that read a little of what they are sent, just enough
            # to end each pause now and then: the pauses add up, and they are let go like the
            # clients that never read.
            ("websocket pings, replies read a little", reads_a_little(ws_ping_flood), http, 2, 48,
             r"closed: peer sends faster than it reads", 45),
            ("rtsp requests pipelined, replies read a little", reads_a_little(rtsp_options_flood),
             rtsp, 100, 48, r"close: peer sends faster than it reads|" + RTSP_NO_ROLE_LINE,
             45),
            # Answers the server queues itself: each connection holds up to its own bound, and
            # the budget of all connections lets the greediest go first.
            ("rtsp player pipelining requests, replies read a little",
             reads_a_little(rtsp_player_pipelining), rtsp, 100, 48,
             r"close: (peer sends faster than it reads|send buffer overflow\(\d+ bytes\))|" +
             BUDGET_LINE, 45),
            ("http requests pipelined, replies read a little", reads_a_little(small_pipeline_flood),
             http, 30, 64, r"closed: (peer sends faster than it reads|peer does not read)|" +
             BUDGET_LINE, 45),
            # Files the kernel sends hold none of our memory: waiting for one with requests
            # pipelined behind it is what pauses such a client.
            ("http file requests pipelined, replies read a little", reads_a_little(pipeline_flood),
             http, 50, 64, r"closed: (peer sends faster than it reads|peer does not read)", 45),
            # RTMP clients that ping or send commands faster than they read the answers.
            ("rtmp pings, replies never read", rtmp_ping_flood, rtmp, 200, 48, RTMP_FLOOD_LINE, 45),
            ("rtmp pings, replies read a little", reads_a_little(rtmp_ping_flood), rtmp, 200, 48,
             RTMP_FLOOD_LINE, 45),
            ("rtmp commands pipelined, replies read a little", reads_a_little(rtmp_command_flood),
             rtmp, 200, 48, RTMP_FLOOD_LINE, 45),
            # Players of the live stream that never read, over RTSP and over RTMP: they read the
            # stream's shared log, and one whose socket takes no more stands at the end of the
            # message (or RTP run) it was in, holding a copy of that one's rest and no entry of
            # the log (which another player's cap then trims); it is let go once its write has
            # made no progress for the stall time. First the kernel's send buffer of each takes
            # the stream (autotuned up to tcp_wmem's maximum, 4 MiB by default: about 30 s of the
            # class's clip), so letting all of them go takes longer than the other attacks.
            ("rtsp players that never read", rtsp_player_never_reads, rtsp, 500, 64,
             r"close: peer does not read for \d+ ms|" + BUDGET_LINE, 120),
            ("rtmp players that never read", rtmp_player_never_reads, rtmp, 500, 64,
             r"close: peer does not read for \d+ ms", 120),
        ]
        pid = self.server.proc.pid
        for name, attack, port, count, bound_mib, why, let_go_s in cases:
            with self.subTest(name):
                before_lines = len(self.server.lines())
                rss0 = rss_kib(pid)
                attackers = [Attacker(port, *attack(port)) for _ in range(count)]
                for a in attackers:
                    self.addCleanup(a.stop)
                    a.start()
                peak = rss0
                pace = self.pace(3.0)
                answered = new_client_time(self.server.http_port)
                deadline = time.monotonic() + let_go_s
                while time.monotonic() < deadline and not all(a.ended.is_set() for a in attackers):
                    peak = max(peak, rss_kib(pid))
                    time.sleep(0.2)
                peak = max(peak, rss_kib(pid))
                self.assertTrue(all(a.ended.is_set() for a in attackers), "attackers kept")
                self.assertLess(peak - rss0, bound_mib * 1024, "peak RSS growth (KiB)")
                self.assertGreater(pace, MIN_PACE, "the viewer's pace")
                self.assertIsNotNone(answered, "a new client was not answered")
                self.assertLess(answered, NEW_CLIENT_S)
                lines = self.server.lines()[before_lines:]
                self.assertGreaterEqual(len([l for l in lines if re.search(why, l)]), count,
                                        line_kinds(lines))
                # Which rule lets a pipeliner go first, the budget of all connections or its own
                # pause, depends on how fast the attackers connect: the budget acts only when a
                # connection queues more while the total is past it. Which connection the budget
                # drops is shown by the budget's own unit tests; here either line counts.
                # Nothing is printed per frame or per request of an attacker.
                self.assertLess(len(lines), 40 * count + 100)
                for a in attackers:
                    a.stop()
        self.assertTrue(self.server.alive())

    def test_header_lines_without_end_cost_one_head_per_connection(self):
        """Connections that send header lines without end and reconnect as soon as they are let
        go: each is ended once its head passes the limit, without reading further (HTTP answers
        431 first; RTSP, whose head limit is its own, just closes), so the server reads about one
        head per connection, while the viewer keeps its pace and a new client is answered."""
        pid = self.server.proc.pid
        cases = [("http", self.server.http_port,
                  b"GET /live/static/1.ts HTTP/1.1\r\nHost: 127.0.0.1\r\n", b"HTTP/1.1 431 "),
                 ("rtsp", self.server.rtsp_port,
                  b"OPTIONS rtsp://127.0.0.1/live/cam RTSP/1.0\r\nCSeq: 1\r\n", None)]
        for name, port, prelude, answer in cases:
            with self.subTest(name):
                rss0, read0 = rss_kib(pid), bytes_read(pid)
                flood = HeaderFlood(port, 50, prelude, answer)
                self.addCleanup(flood.stop)
                flood.start()
                pace = self.pace(3.0)
                answered = new_client_time(self.server.http_port)
                peak = rss_kib(pid)
                flood.stop()
                read = bytes_read(pid) - read0
                # Let go and opened again, over and over.
                self.assertGreater(flood.opened, 100, "connections opened")
                if answer:
                    self.assertGreater(flood.refused, 50, "refusals read")
                # A head is 16 KiB; a read may take a socket's worth beyond it. The publisher's
                # media and the new client's file are read meanwhile too. Read and dropped for
                # seconds, each connection would cost hundreds of MiB.
                self.assertLess(read, flood.opened * (256 << 10) + (32 << 20),
                                "bytes read for %d connections" % flood.opened)
                self.assertLess(peak - rss0, 48 * 1024, "peak RSS growth (KiB)")
                self.assertGreater(pace, MIN_PACE, "the viewer's pace")
                self.assertIsNotNone(answered, "a new client was not answered")
                self.assertLess(answered, NEW_CLIENT_S)
        self.assertTrue(self.server.alive())

    def test_packaging_keeps_its_schedule_under_a_request_flood(self):
        """500 connections flooding the playlist that the packaging worker answers, the same
        worker that also writes the segments: connections that keep requests in flight and read
        every answer, and connections that pipeline requests and never read. Its turns must keep
        coming: every segment is listed within one target duration of its schedule, the viewer
        keeps its pace and a new client is answered."""
        live = os.path.join(self.server.stream_dir("cam"), "live.m3u8")
        mvtest.wait_until(lambda: os.path.exists(live), 30, "the live playlist")
        with open(live) as f:
            target = int(re.search(r"#EXT-X-TARGETDURATION:(\d+)", f.read()).group(1))
        one = b"GET /live/cam.m3u8 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
        port = self.server.http_port

        def reading():
            flood = RequestFlood(port, one, 500)
            return flood, lambda: flood.answers

        def pipelining():
            flood = RequestFlood(port, one, 500, depth=64, read=False)
            return flood, lambda: flood.sent

        for name, attack in (("every answer read", reading), ("pipelined, never read", pipelining)):
            with self.subTest(name):
                # The schedule is measured from segments listed before the flood begins.
                seen = segment_times(live, 2 * target + 1)
                flood, count = attack()
                self.addCleanup(flood.stop)
                flood.start()
                pace = self.pace(3.0)
                answered = new_client_time(port)
                segment_times(live, 3 * target, seen)
                served = count()
                flood.stop()
                lag = schedule_lag(seen)
                self.assertGreaterEqual(len(seen), 5, "segments listed")
                self.assertLess(lag, target, "a segment's lag behind its schedule (s)")
                self.assertGreater(pace, MIN_PACE, "the viewer's pace")
                self.assertIsNotNone(answered, "a new client was not answered")
                self.assertLess(answered, NEW_CLIENT_S)
                self.assertGreater(served, 500, "requests of the flood sent or answered")
        self.assertTrue(self.server.alive())


def interleaved(packet):
    return b"$\x00" + len(packet).to_bytes(2, "big") + packet


# What publishers send that the server finds wrong with every packet or unit: (name, transport,
# block of media sent over and over, the log line it causes). Sequence numbers and times run on
# from one block to the next where the fault needs them to.
def same_packet(i):
    return interleaved(rtp_packet(96, 7, 7 * 3600, b"\x41xx", ssrc=0x1234))


def unit_not_carried(i):
    # An access unit delimiter, as some cameras send before every picture.
    return interleaved(rtp_packet(96, i, i * 3600, b"\x09\xf0", ssrc=0x1234))


def fragment_without_start(i):
    return interleaved(rtp_packet(96, i, i * 3600, b"\x7c\x05xx", ssrc=0x1234))


def bad_between_good(i):
    # Datagrams from the declared port: a packet too short to be RTP after every good one.
    return [rtp_packet(96, i, i * 3600, b"\x41xx", ssrc=0x1234), b"\x80\x60\x00"]


PUBLISHER_FAULTS = [
    ("the same packet over and over", "tcp", same_packet, r"seq_num no equal"),
    ("units of a type not carried", "tcp", unit_not_carried, r"other nalu type"),
    ("fragments without their start", "tcp", fragment_without_start, r"start fragment must"),
    ("bad datagrams between good ones", "udp", bad_between_good, r"rtp parse\(.*\) bad packet"),
]


class PublisherLogFloods(ViewedServer):
    """RTSP publishers (whose streams also go out over RTMP) repeating a fault with every packet,
    as fast as the server reads them: the log gets a line now and then, not one per packet, while
    a viewer of another stream keeps its pace and a new client is answered."""

    PUBLISHERS = 6
    SECONDS = 3.0
    BLOCK = 1024  # packets sent to each publisher's connection at a time
    # A TCP publisher whose hub is behind is not read until the hub catches up: each holds about
    # 1 MiB of frames the hub has not taken yet, not the parser's 8 MiB cap.
    BOUND_MIB = PUBLISHERS * 2 + 16

    SERVER_ARGS = {"extra_rtsp": "<hasrtmp>true</hasrtmp><maxclientsessions>0</maxclientsessions>"
                                 "<maxclientports>0</maxclientports>"}

    def publish(self, name, transport):
        """An RTSP publisher of one H.264 track; for UDP, with the socket it declared."""
        c = RtspClient(self.server.rtsp_port)
        self.addCleanup(c.close)
        self.clients.append(c)
        url = self.server.rtsp_url(name)
        self.assertEqual(200, c.request("ANNOUNCE", url, [("Content-Type", "application/sdp")],
                                        sdp(audio=False)).status)
        udp = None
        if transport == "udp":
            udp, rtcp = mvtest.udp_pair()
            self.addCleanup(udp.close)
            self.addCleanup(rtcp.close)
            port = udp.getsockname()[1]
            t = "RTP/AVP/UDP;unicast;client_port=%d-%d;mode=record" % (port, port + 1)
        else:
            t = "RTP/AVP/TCP;unicast;interleaved=0-1;mode=record"
        r = c.request("SETUP", url + "/streamid=0", [("Transport", t)])
        self.assertEqual(200, r.status)
        session = r.header("Session").split(";")[0]
        self.assertEqual(200, c.request("RECORD", url, [("Session", session)]).status)
        if udp is not None:
            server_port = int(re.search(r"server_port=(\d+)", r.header("Transport")).group(1))
            return lambda data: [udp.sendto(d, ("127.0.0.1", server_port)) for d in data]
        c.sock.setblocking(False)
        left = [b""]

        def send(data):
            # A block goes out whole before the next one starts: a frame cut short would be read
            # as the start of a request.
            if not left[0]:
                left[0] = data
            try:
                left[0] = left[0][c.sock.send(left[0]):]
            except BlockingIOError:
                pass
        return send

    def test_faults_repeated_with_every_packet_are_logged_once_in_a_while(self):
        pid = self.server.proc.pid
        for n, (name, transport, make, line) in enumerate(PUBLISHER_FAULTS):
            with self.subTest(name):
                self.clients = []
                senders = [self.publish("flood%d-%d" % (n, i), transport)
                           for i in range(self.PUBLISHERS)]
                before_lines = len(self.server.lines())
                rss0 = peak = rss_kib(pid)
                ts0, t0 = self.viewer.last_video_ts(), time.monotonic()
                seq = sent = 0
                answered = None
                while time.monotonic() - t0 < self.SECONDS:
                    block = [make(seq + k) for k in range(self.BLOCK)]
                    seq += self.BLOCK
                    data = (b"".join(block) if transport == "tcp" else
                            [d for pair in block for d in pair])
                    for send in senders:
                        send(data)
                    sent += self.BLOCK * len(senders)
                    if answered is None and time.monotonic() - t0 > 1.0:
                        answered = new_client_time(self.server.http_port)
                    peak = max(peak, rss_kib(pid))
                    time.sleep(0.002)
                pace = (self.viewer.last_video_ts() - ts0) / 1000.0 / (time.monotonic() - t0)
                # The fault's line for every publisher (what the first check counts).
                try:
                    mvtest.wait_until(lambda: len([l for l in self.server.lines()[before_lines:]
                                                   if re.search(line, l)]) >= self.PUBLISHERS,
                                      mvtest.START_S, "the fault's line for every publisher")
                except AssertionError:
                    pass  # the check below shows the lines there were
                lines = self.server.lines()[before_lines:]
                # The server reads what it was sent up to each publisher's close: the next case
                # starts once its lines have stopped.
                for c in self.clients:
                    c.close()
                quiet = time.monotonic() + 30
                count = -1
                while count != len(self.server.lines()) and time.monotonic() < quiet:
                    count = len(self.server.lines())
                    time.sleep(1.0)
                hits = [l for l in lines if re.search(line, l)]
                # The fault reached the server (its line is printed at least once per publisher),
                # and is not printed per packet: a first line, then one per thousand at most.
                self.assertGreaterEqual(len(hits), self.PUBLISHERS, line_kinds(lines))
                self.assertLess(len(lines), self.PUBLISHERS * (3 + sent // 1000 // self.PUBLISHERS) + 50,
                                line_kinds(lines))
                self.assertLess(peak - rss0, self.BOUND_MIB * 1024, "peak RSS growth (KiB)")
                self.assertGreater(pace, MIN_PACE, "the viewer's pace")
                self.assertIsNotNone(answered, "a new client was not answered")
                self.assertLess(answered, NEW_CLIENT_S)
        self.assertTrue(self.server.alive())


CHANNEL_LINE = r"close: interleaved frame on channel \d+, which no SETUP opened"
NO_MEDIA_LINE = r"close: \d+ interleaved frames in a row that are no media \(channel \d+\)"


def rtsp_request(method, target, cseq, headers="", body=b""):
    if body:
        headers += "Content-Length: %d\r\n" % len(body)
    return ("%s %s RTSP/1.0\r\nCSeq: %d\r\n%s\r\n" % (method, target, cseq, headers)).encode() + body


def rtsp_publisher_prelude(port, name):
    """ANNOUNCE, SETUP over TCP and RECORD in one write: what follows it is the publisher's."""
    url = "rtsp://127.0.0.1:%d/live/%s" % (port, name)
    return (rtsp_request("ANNOUNCE", url, 1, "Content-Type: application/sdp\r\n", sdp()) +
            rtsp_request("SETUP", url + "/streamid=0", 2,
                         "Transport: RTP/AVP/TCP;unicast;interleaved=0-1;mode=record\r\n") +
            rtsp_request("RECORD", url, 3, "Range: npt=0.000-\r\n"))


def rtsp_player_prelude(port, name):
    url = "rtsp://127.0.0.1:%d/live/cam" % port
    return (rtsp_request("DESCRIBE", url, 1) +
            rtsp_request("SETUP", url + "/streamid=0", 2, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n") +
            rtsp_request("PLAY", url, 3))


def fu_a_start_65535(seq):
    packet = rtp_packet(96, seq, seq * 3600, b"\x7c\x85")
    return b"$\x00\xff\xff" + packet + b"x" * (65535 - len(packet))


# Interleaved junk, each kind sent over and over from a few connections: (name, prelude, block,
# the line that ends each connection).
INTERLEAVED_JUNK = [
    ("65 535-byte FU-A starts that never end", rtsp_publisher_prelude,
     b"".join(fu_a_start_65535(i) for i in range(4)), NO_MEDIA_LINE),
    ("empty frames", rtsp_publisher_prelude, b"$\x00\x00\x00" * 1024, NO_MEDIA_LINE),
    ("a publisher's RTP on a channel it never set up", rtsp_publisher_prelude,
     interleaved(rtp_packet(96, 1, 3600, b"\x65vid")).replace(b"$\x00", b"$\x04", 1) * 64, CHANNEL_LINE),
    ("a player's frames on a channel it never set up", rtsp_player_prelude,
     b"$\x07\x00\x08\x81\xc9\x00\x01\x01\x02\x03\x04" * 64, CHANNEL_LINE),
    ("frames before any SETUP", lambda port, name: rtsp_request("OPTIONS", "*", 1),
     interleaved(rtp_packet(96, 1, 3600, b"\x65vid")) * 64, CHANNEL_LINE),
]


class InterleavedJunk(ViewedServer):
    """RTSP connections that interleave what cannot be media, or on channels they never set up, as
    fast as the server reads them: each is closed with one line, while a viewer of another stream
    keeps its pace and a new client is answered."""

    CONNECTIONS = 3  # per kind
    CLOSED_S = 10.0
    PACE_S = 3.0

    SERVER_ARGS = {"extra_rtsp": "<maxclientsessions>0</maxclientsessions>"}

    def test_each_junk_sender_is_closed_with_one_line(self):
        port = self.server.rtsp_port
        before = len(self.server.lines())
        ts0, t0 = self.viewer.last_video_ts(), time.monotonic()
        attackers = {}
        for n, (name, prelude, block, _) in enumerate(INTERLEAVED_JUNK):
            attackers[name] = [Attacker(port, prelude(port, "junk%d-%d" % (n, i)), block)
                               for i in range(self.CONNECTIONS)]
            for a in attackers[name]:
                self.addCleanup(a.stop)
                a.start()
        answered = new_client_time(self.server.http_port)
        for name, group in attackers.items():
            for a in group:
                self.assertTrue(a.ended.wait(max(0.1, t0 + self.CLOSED_S - time.monotonic())),
                                "%s: a sender was not let go" % name)
        # The viewer's pace over a few seconds from the attack's start.
        time.sleep(max(0.0, t0 + self.PACE_S - time.monotonic()))
        pace = (self.viewer.last_video_ts() - ts0) / 1000.0 / (time.monotonic() - t0)
        lines = self.server.lines()[before:]
        # One line for each connection, of the kind it earned.
        channel = sum(1 for *_, line in INTERLEAVED_JUNK if line is CHANNEL_LINE)
        expected = {CHANNEL_LINE: channel * self.CONNECTIONS,
                    NO_MEDIA_LINE: (len(INTERLEAVED_JUNK) - channel) * self.CONNECTIONS}
        for line, count in expected.items():
            self.assertEqual(count, len([l for l in lines if re.search(line, l)]), line_kinds(lines))
        self.assertGreater(pace, MIN_PACE, "the viewer's pace")
        self.assertIsNotNone(answered, "a new client was not answered")
        self.assertLess(answered, NEW_CLIENT_S)
        self.assertTrue(self.server.alive())


class HttpRefusals(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        mvtest.need_binary(cls)
        cls.server = Server(rtsp=False)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_refused_requests_are_told_why(self):
        get = "GET /live/cam.m3u8 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        chunked = "POST /live/x.wms HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
        cases = [
            ("garbage", "BLAH\r\n\r\n", "400"),
            ("bad header line", get + "No colon here\r\n\r\n", "400"),
            ("two hosts", get + "Host: other\r\n\r\n", "400"),
            ("header block too large", get + "X: " + "h" * 17000 + "\r\n\r\n", "431"),
            ("target too long", "GET /" + "t" * 9000 + " HTTP/1.1\r\nHost: h\r\n\r\n", "414"),
            ("body too large", "POST /x.wms HTTP/1.1\r\nHost: h\r\nContent-Length: 999999\r\n\r\n",
             "413"),
            ("too many chunks", chunked + "1\r\nx\r\n" * 1100, "413"),
            ("not the api", "GET /apix HTTP/1.1\r\nHost: h\r\n\r\n", "404"),
            ("not an api path", "GET /api/statisticsx HTTP/1.1\r\nHost: h\r\n\r\n", "404"),
        ]
        for name, text, status in cases:
            with self.subTest(name):
                a = request(self.server.http_port, text, heads_only=True)[0]
                self.assertEqual(status, a.status.split()[1], a.status)


# The server's descriptor limit in the shortage case, and the HTTP-FLV viewers sent at it: more
# than it can hold.
FD_LIMIT = 200
FD_VIEWERS = 260
# Every viewer is served or closed within this of the last one's connect.
FD_DECIDED_S = 10.0
SHORT_LINE = ("http server cannot accept clients: too many open files; each is closed until "
              "descriptors are free.")
RECOVERED_LINE = r"http server accepts clients again: (\d+) closed for want of descriptors\."


class FlvCrowd:
    """HTTP-FLV viewers of one stream on one selector. Each is "waiting" until the server answers
    or closes: then "served" (a 200 status line), "refused" (another status line) or "closed"
    (the connection ended, or was reset, before any byte). Served viewers are read on, so that
    none is let go as a slow reader."""

    def __init__(self, port, name, count):
        self.sel = selectors.DefaultSelector()
        self.state, self.head = {}, {}
        request = ("GET /live/%s.flv HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n" % name).encode()
        for _ in range(count):
            # The kernel completes the connect whether or not the server can take the client.
            s = socket.create_connection(("127.0.0.1", port), timeout=mvtest.START_S)
            s.sendall(request)
            s.setblocking(False)
            self.state[s], self.head[s] = "waiting", b""
            self.sel.register(s, selectors.EVENT_READ)

    def pump(self, seconds, until=lambda: False):
        end = time.monotonic() + seconds
        while time.monotonic() < end and not until():
            for key, _ in self.sel.select(0.05):
                s = key.fileobj
                try:
                    data = s.recv(1 << 16)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if not data:
                    self.sel.unregister(s)
                    if self.state[s] == "waiting":
                        self.state[s] = "closed"
                    elif self.state[s] == "served":
                        self.state[s] = "dropped"
                    continue
                if self.state[s] == "waiting":
                    self.head[s] += data
                    if b"\r\n" in self.head[s]:
                        status = self.head[s].split(b"\r\n", 1)[0]
                        self.state[s] = "served" if b" 200 " in status + b" " else "refused"

    def count(self, state):
        return sum(1 for v in self.state.values() if v == state)

    def close(self):
        for s in self.state:
            s.close()
        self.sel.close()


class DescriptorShortage(unittest.TestCase):
    """The server under a low descriptor limit, more HTTP-FLV viewers than it can hold: no
    viewer waits unseen in the listen queue, each is served or closed at once; the shortage is said
    once when it starts and once when it ends, and the server serves again."""

    def test_every_viewer_is_served_or_closed_and_the_shortage_said_once(self):
        mvtest.need_binary(self)
        if shutil.which("prlimit") is None:
            self.skipTest("prlimit not installed")
        server = Server(rtsp=False, wrap=["prlimit", "--nofile=%d:%d" % (FD_LIMIT, FD_LIMIT)])
        self.addCleanup(server.stop)
        pub = Publisher(server.url("cam"), loops=-1)
        self.addCleanup(pub.stop)
        server.wait_log(r"rtmp-app\(\S+\) inital video sps_pps")  # live
        first = FlvCrowd(server.http_port, "cam", 1)
        self.addCleanup(first.close)
        first.pump(mvtest.START_S, lambda: first.count("served"))
        self.assertEqual(1, first.count("served"), "the stream is not played")

        crowd = FlvCrowd(server.http_port, "cam", FD_VIEWERS)
        self.addCleanup(crowd.close)
        crowd.pump(FD_DECIDED_S, lambda: not crowd.count("waiting"))
        counts = {k: crowd.count(k) for k in ("served", "closed", "refused", "waiting")}
        self.assertEqual(0, counts["waiting"], "left in the queue unseen: %s" % counts)
        self.assertGreater(counts["closed"], 0, "no shortage reached: %s" % counts)
        self.assertGreater(counts["served"], 0, counts)
        self.assertTrue(server.alive())
        # Played on meanwhile: neither the first viewer nor the crowd's served ones were let go.
        crowd.pump(1.0)
        first.pump(0.1)
        self.assertEqual(0, crowd.count("dropped") + first.count("dropped"))
        self.assertEqual(1, server.log().count(SHORT_LINE), line_kinds(server.lines()))

        # With the crowd gone, a new viewer is served (one that comes before the server has seen
        # every close may still be closed), and the end of the shortage is said once, counting
        # every client it closed.
        crowd.close()
        extra_closed = 0
        deadline = time.monotonic() + mvtest.START_S
        while True:
            late = FlvCrowd(server.http_port, "cam", 1)
            late.pump(FD_DECIDED_S, lambda: not late.count("waiting"))
            served, closed = late.count("served"), late.count("closed")
            late.close()
            extra_closed += closed
            if served or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertEqual(1, served, "no viewer served after the shortage")
        server.wait_log(RECOVERED_LINE)
        recovered = re.findall(RECOVERED_LINE, server.log())
        self.assertEqual([str(counts["closed"] + extra_closed)], recovered)
        self.assertEqual(1, server.log().count(SHORT_LINE))

if __name__ == "__main__":
    unittest.main()
