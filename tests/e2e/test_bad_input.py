"""Bad input from the network, sent over other connections while ffmpeg publishes a real stream
and a player watches it. Every attack must end in a closed connection or be ignored; afterwards
the server is alive, the watched stream went on without a pause or a lost frame, and the server's
descriptors and resident memory are back near where they were.

Also RTMPS end to end: ffmpeg publishes and ffprobe plays over TLS with a certificate made here."""

import contextlib
import json
import os
import random
import re
import shutil
import socket
import ssl
import struct
import subprocess
import tempfile
import time
import unittest

import mvtest
from attack_clients import closed
from mvtest import Player, Publisher, Server, wait_until
from rtmp_client import (
    MSG_AMF3_COMMAND, MSG_AUDIO, MSG_COMMAND, MSG_DATA, MSG_SET_CHUNK_SIZE, MSG_USER_CONTROL,
    MSG_VIDEO, UC_PING_REQUEST, RtmpClient, amf_encode, chunk, status_codes)

# Resident memory may rise this much over the whole run (pools, allocator caches) and no more ...
RSS_SLACK_KIB = 64 * 1024
# ... and this much at most while one attack lasts (the largest limits a connection has are 32 MiB
# of partial messages and 4 MiB of our own messages queued to a peer).
PEAK_SLACK_KIB = 48 * 1024
# Players get the stream in batches about every 350 ms: a silence of several batches is a stall.
# The sanitizer build runs the server several times slower: an attack that copies megabytes (the
# large metadata one) takes it that much longer, so it gets proportionally more.
MAX_STALL_S = 1.5 * (3 if mvtest.SANITIZED else 1)
# Consecutive video frames of the watched stream are one frame apart: a bigger step lost frames.
MAX_FRAME_STEP_MS = 80


def memory_kib(pid, field):
    """VmRSS (resident now) or VmHWM (the most it has ever been) of a process."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s for %d" % (field, pid))


def reset_peak(pid):
    """Starts a new high-water mark of resident memory (where the kernel lets us)."""
    try:
        with open("/proc/%d/clear_refs" % pid, "w") as f:
            f.write("5")
    except OSError:
        pass


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def handshake_block(rng):
    return struct.pack(">I", 0) + b"\0" * 4 + rng.randbytes(1528)


def message(type_id, payload, csid=3, stream_id=0):
    """A whole message in one format-0 chunk (the peer's chunk size must allow it)."""
    return chunk(0, csid, 0, len(payload), type_id, stream_id, body=payload)


def command(*values):
    return b"".join(amf_encode(v) for v in values)


def ping(client, token=b"live"):
    """Returns once the server has answered a ping sent after everything before it."""
    client.send_user_control(UC_PING_REQUEST, token)
    client.read_until(lambda m: m.type_id == MSG_USER_CONTROL and m.payload[2:] == token)


class _Arrivals(list):
    """The watcher's video list, with the arrival time of every entry."""

    def __init__(self):
        super().__init__()
        self.at = []

    def append(self, item):
        self.at.append(time.monotonic())
        super().append(item)


class BadInputTest(unittest.TestCase):
    """One server for every attack, with the same publisher and watcher throughout: a fault that
    one attack leaves behind shows in the checks of the next ones too."""

    @classmethod
    def setUpClass(cls):
        mvtest.need_binary(cls)
        mvtest.clip_path()
        # The GOP cache is on so that garbage key frames go through it too.
        cls.server = Server(gop=True, http=False, rtsp=False)
        cls.pub = cls.watcher = None
        try:
            # Live until the class ends, however long a loaded machine takes over its tests.
            cls.pub = Publisher(cls.server.url("main"), loops=-1)
            cls.watcher = Player(cls.server.port, "main", idle=5.0, limit=600)
            cls.watcher.video = _Arrivals()
            cls.watcher.start()
            wait_until(lambda: len(cls.watcher.video_frames()) > 25, 20, "the watched stream")
            cls.pid = cls.server.proc.pid
            cls.base_fds = open_fds(cls.pid)
            cls.base_rss = memory_kib(cls.pid, "VmRSS")
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.watcher:
            cls.watcher.stop()
        if cls.pub:
            cls.pub.stop()
        cls.server.stop()

    # -- connections of the attacker -----------------------------------------------------------

    def raw(self):
        s = socket.create_connection(("127.0.0.1", self.server.port), timeout=5)
        self.addCleanup(s.close)
        return s

    def client(self, connect=False):
        c = RtmpClient("127.0.0.1", self.server.port)
        self.addCleanup(c.close)
        if connect:
            c.connect()
        return c

    def assert_closed(self, sock, why):
        self.assertTrue(closed(sock), "the server kept the connection: " + why)

    # -- the checks after each attack ----------------------------------------------------------

    @contextlib.contextmanager
    def attack(self, peak_slack_kib=PEAK_SLACK_KIB):
        reset_peak(self.pid)
        rss_before = memory_kib(self.pid, "VmRSS")
        started = time.monotonic()
        yield
        ended = time.monotonic()
        self.doCleanups()  # the attacker's own sockets go before descriptors are counted
        arrivals = self.watcher.video.at
        wait_until(lambda: arrivals and arrivals[-1] > ended + 0.3, 5, "the watched stream to go on")
        self.assertTrue(self.server.alive(), "server died:\n" + self.server.log()[-3000:])
        self.assertIsNone(self.watcher.error)
        self.assertTrue(self.watcher.is_alive(), "the watcher stopped")

        # No stall: from the frame before the attack to the first after it, always flowing.
        times = [t for t in arrivals if t >= started - 1.0]
        stall = max(b - a for a, b in zip(times, times[1:]))
        self.assertLess(stall, MAX_STALL_S, "the watched stream stalled")
        # No lost frame: timestamps one frame apart all the way.
        first = next(i for i, t in enumerate(arrivals) if t >= started - 1.0)
        stamps = [ts for ts, _, ptype in self.watcher.video[first:] if ptype == 1]
        steps = [b - a for a, b in zip(stamps, stamps[1:])]
        self.assertTrue(steps and all(0 < s <= MAX_FRAME_STEP_MS for s in steps),
                        "video timestamps jumped: %r" % [s for s in steps if not 0 < s <= MAX_FRAME_STEP_MS])

        # Every attacking connection is gone from the server, and its memory with it.
        wait_until(lambda: open_fds(self.pid) <= self.base_fds, 10,
                   "the server to release the attackers' descriptors (%d open, %d before)"
                   % (open_fds(self.pid), self.base_fds))
        # Memory held only while the attack lasted counts as well as what stays. Under the
        # sanitizers freed memory is held back on purpose (to catch later use) and the leak check
        # at the end stands in for these bounds.
        if mvtest.SANITIZED:
            return
        peak = memory_kib(self.pid, "VmHWM")
        rss = memory_kib(self.pid, "VmRSS")
        self.assertLess(peak, rss_before + peak_slack_kib,
                        "resident memory rose from %d to %d KiB" % (rss_before, peak))
        self.assertLess(rss, self.base_rss + RSS_SLACK_KIB,
                        "resident memory grew from %d to %d KiB" % (self.base_rss, rss))

    # -- the attacks ---------------------------------------------------------------------------

    def test_garbage_around_the_handshake(self):
        rng = random.Random(1)
        c1 = handshake_block(rng)
        # (what is sent, whether the server must end the connection by itself)
        cases = [
            (b"\x00" + c1, True),              # C0 other than 3
            (b"\x06" + c1 + c1, True),         # the encrypted variant we do not speak
            (b"\xff" * 4000, True),
            (b"GET / HTTP/1.1\r\n\r\n", True),
            (b"\x03", False),                  # stops after C0 ...
            (b"\x03" + c1[:700], False),       # ... in the middle of C1 ...
            (b"\x03" + c1, False),             # ... before C2 ...
            (b"\x03" + c1 + c1[:100], False),  # ... in the middle of C2
        ]
        with self.attack():
            for data, refused in cases:
                with self.subTest(data=data[:20]):
                    s = self.raw()
                    s.sendall(data)
                    if refused:
                        self.assert_closed(s, "bad C0")
                    s.close()
            # Random bytes in place of the handshake and after a good one: whatever they read
            # as, the connection ends or waits; either way nothing else may notice.
            for i in range(120):
                blob = rng.randbytes(rng.randint(1, 6000))
                if i % 2:
                    c = RtmpClient("127.0.0.1", self.server.port)
                    c.send_raw(blob)
                    c.close()
                else:
                    s = socket.create_connection(("127.0.0.1", self.server.port), timeout=5)
                    s.sendall(blob)
                    if blob[0] != 3:
                        self.assert_closed(s, "random C0")
                    s.close()
        self.server.wait_log(r"only plaintext handshake supported")

    def test_chunk_streams_past_the_limits(self):
        def huge_on_many_streams():
            # Every chunk stream starts a message and sends one chunk of it. (A declared length
            # past what a connection that does not publish may hold is refused at once: see
            # "many partial bytes".)
            return b"".join(chunk(0, cs, 0, 4000, MSG_VIDEO, 1, body=b"\x17" * 128)
                            for cs in range(3, 3 + 200))

        def many_streams():
            # Complete, harmless acknowledgements, each on a chunk stream of its own.
            return b"".join(message(3, b"\0\0\0\1", csid=cs) for cs in range(64, 64 + 1200))

        def many_partial_bytes():
            # Large messages on a few streams: more than a connection that does not publish may
            # hold.
            out = message(MSG_SET_CHUNK_SIZE, struct.pack(">I", 1 << 20), csid=2)
            for cs in range(3, 3 + 40):
                out += chunk(0, cs, 0, 0xFFFFFF, MSG_VIDEO, 1, body=bytes(1 << 20))
            return out

        cases = [
            ("chunk size 0", message(MSG_SET_CHUNK_SIZE, b"\0\0\0\0", csid=2),
             r"bad chunk size\(0\)"),
            ("chunk size 2^31", message(MSG_SET_CHUNK_SIZE, b"\x80\0\0\0", csid=2),
             r"bad chunk size\(2147483648\)"),
            ("short chunk size", message(MSG_SET_CHUNK_SIZE, b"\0\1", csid=2),
             r"not enough data\(set chunk size\)"),
            ("short user control", message(MSG_USER_CONTROL, b"\0\6\0", csid=2),
             r"not enough data\(ucme\)"),
            ("format 3 first", chunk(3, 9, body=b"x" * 10),
             r"format 3 without a previous header"),
            ("format 2 first on a 3-byte id", chunk(2, 65599, 5),
             r"format 2 without a previous header"),
            ("huge lengths on many chunk streams", huge_on_many_streams(),
             r"too many partial messages"),
            ("many chunk streams", many_streams(), r"too many chunk streams"),
            ("many partial bytes", many_partial_bytes(), r"too many partial bytes"),
        ]
        with self.attack():
            for name, data, reason in cases:
                with self.subTest(name):
                    c = self.client()
                    try:
                        c.send_raw(data)
                    except (BrokenPipeError, ConnectionResetError):
                        pass  # refused before it had all of it
                    self.assert_closed(c.sock, name)
                    self.server.wait_log(reason)
                    c.close()

    def test_extended_timestamps(self):
        # Timestamps around and past the 24-bit field, deltas that need the extended field, a
        # format-3 chunk that starts a message and repeats such a delta, and the 32-bit wrap:
        # the player of the stream must get each one exactly.
        watcher = Player(self.server.port, "ext", idle=1.0, limit=20)
        watcher.start()
        self.addCleanup(watcher.stop)
        watcher.playing.wait(10)
        pub = self.client(connect=True)
        pub.publish("ext", stream_id=pub.create_stream())
        key = b"\x17\x01\0\0\0" + bytes(300)  # three chunks at 128: continuations carry the field
        sent = [
            chunk(0, 6, 0, 10, MSG_VIDEO, 1, body=b"\x17\x00\0\0\0\x01\x42\x00\x1e\xff"),
            chunk(0, 6, 0xFFFFFF, len(key), MSG_VIDEO, 1, ext=0xFFFFFF, body=key[:128]),
            chunk(3, 6, ext=0xFFFFFF, body=key[128:256]),
            chunk(3, 6, ext=0xFFFFFF, body=key[256:]),
            chunk(0, 6, 0xFFFFFF, 5, MSG_VIDEO, 1, ext=0x1000000, body=b"\x27\x01\0\0\0"),
            chunk(1, 6, 40, 5, MSG_VIDEO, body=b"\x27\x01\0\0\1"),
            chunk(2, 6, 0xFFFFFF, ext=0x1000000, body=b"\x27\x01\0\0\2"),
            chunk(3, 6, ext=0x1000000, body=b"\x27\x01\0\0\3"),
            chunk(0, 6, 0xFFFFFF, 5, MSG_VIDEO, 1, ext=0xFFFFFFF0, body=b"\x27\x01\0\0\4"),
            chunk(1, 6, 0x20, 5, MSG_VIDEO, body=b"\x27\x01\0\0\5"),
        ]
        want = [0xFFFFFF, 0x1000000, 0x1000028, 0x2000028, 0x3000028, 0xFFFFFFF0, 0x10]
        with self.attack():
            pub.send_raw(b"".join(sent))
            ping(pub)
            # A wait that holds is over at once; the sanitized build on a loaded machine needed
            # more than 5 s once.
            wait_until(lambda: len(watcher.video_frames()) >= len(want), mvtest.START_S,
                       "the frames")
            self.assertEqual(want, [ts for ts, _, _ in watcher.video_frames()])

    def test_many_idle_connections(self):
        rng = random.Random(2)
        c1 = handshake_block(rng)
        with self.attack():
            idle = []
            for i in range(240):
                if i % 4 == 3:
                    c = RtmpClient("127.0.0.1", self.server.port)
                    idle.append(c.sock)
                    continue
                s = socket.create_connection(("127.0.0.1", self.server.port), timeout=5)
                s.sendall((b"", b"\x03", b"\x03" + c1[:800])[i % 4])
                idle.append(s)
            # While they all wait, a newcomer is served at once.
            c = self.client(connect=True)
            c.create_stream()
            ping(c)
            for s in idle:
                s.close()

    def test_amf_bombs(self):
        deep = b"\x03" + b"\x00\x01a\x03" * 50000
        deep_ecma = b"\x08\0\0\0\1" + b"\x00\x01a\x08\xff\xff\xff\xff" * 50000
        cases = [
            ("deep objects", MSG_COMMAND, command("connect", 1) + deep, r"AMF nesting too deep"),
            ("deep arrays", MSG_COMMAND, command("connect", 1) + deep_ecma, r"AMF nesting too deep"),
            ("deep metadata", MSG_DATA, command("onMetaData") + deep, r"AMF nesting too deep"),
            ("name past the end", MSG_COMMAND, b"\x02\xff\xff" + b"connect",
             r"not enough data1\(string"),
            ("key past the end", MSG_COMMAND, command("connect", 1) + b"\x03\xff\xffapp",
             r"not enough data\(key1"),
            ("long string marker", MSG_COMMAND, command("connect", 1) + b"\x0c\xff\xff\xff\xff",
             r"unsupported AMF0 type: 0c"),
            ("object without end", MSG_COMMAND, command("connect", 1) + b"\x03\x00\x03app",
             r"not enough data"),
            ("amf3 string past the end", MSG_AMF3_COMMAND, b"\x00\x11\x06\xff\xff\xff\x7f",
             r"not enough data1\(string"),
            ("empty command", MSG_COMMAND, b"", r"not enough data"),
        ]
        with self.attack():
            for name, type_id, payload, reason in cases:
                with self.subTest(name):
                    c = self.client()
                    c.set_chunk_size(1 << 20)
                    c.send_raw(message(type_id, payload, stream_id=1 if type_id == MSG_DATA else 0))
                    self.assert_closed(c.sock, name)
                    self.server.wait_log(reason)
                    c.close()

    def test_names_that_make_no_stream(self):
        # An empty name, a bare "/" or a path step names no stream: refused as a bad name before
        # anything is registered, so no hub is left pointing at the connection once it is gone.
        with self.attack():
            before = self.server.log().count("rtmp-manager add publisher(")
            for name in ("", "/", "a/../b", "?key=1"):
                c = self.client(connect=True)
                c.send_command("publish", c.tid(), None, name, "live", stream_id=1, csid=8)
                self.assertIn("NetStream.Publish.BadName", status_codes(c.wait_closed()), name)
                c.close()
            self.assertEqual(before, self.server.log().count("rtmp-manager add publisher("))
            p = self.client(connect=True)
            self.assertIn("NetStream.Publish.Start", status_codes(p.publish("second")))
            p.close()

    def test_large_copies_to_players_that_do_not_read(self):
        # The hub copies metadata and sequence headers into each player's queue: players that do
        # not read are let go before those copies add up, however large and many they are. The
        # publisher pushes 1 MiB messages as fast as the socket takes them, so its own read
        # buffers and the allocator's cached large blocks add to the peak on a loaded machine;
        # the overflow lines below are what shows the players were let go.
        with self.attack(peak_slack_kib=96 * 1024):
            pub = self.client(connect=True)
            pub.publish("copies", stream_id=pub.create_stream())
            stuck = []
            for _ in range(4):
                p = RtmpClient("127.0.0.1", self.server.port, handshake=False)
                self.addCleanup(p.close)
                p.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                p.handshake()
                p.connect()
                p.play("copies", stream_id=p.create_stream())
                stuck.append(p)
            pub.set_chunk_size(1 << 24)
            meta = {"k%d" % i: "x" * 65000 for i in range(16)}
            header = b"\x17\x00\0\0\0" + bytes(1 << 20)
            for i in range(15):
                pub.send_data("@setDataFrame", "onMetaData", meta, stream_id=1)
                pub.send_message(MSG_VIDEO, header, stream_id=1, csid=6, timestamp=i)
            ping(pub)
            # Let go by the server itself (the players never read, so the log tells).
            self.server.wait_log(r"delete player\(0x[0-9a-f]+, \S+/copies\)!", 5, len(stuck))
            self.assertEqual(len(stuck), self.server.log().count("send queue overflow"))

    def test_garbage_media_on_its_own_stream(self):
        # Players of the garbage stream: one before it starts, ffmpeg, and one joining late,
        # from the GOP cache full of garbage key frames.
        early = Player(self.server.port, "junk", idle=2.0, limit=20)
        early.start()
        self.addCleanup(early.stop)
        early.playing.wait(10)
        out = os.path.join(self.server.dir, "junk.flv")
        reader = mvtest.play_to_file(self.server.url("junk"), out, 5)
        self.addCleanup(lambda: reader.kill() or reader.communicate())

        rng = random.Random(3)
        avcc_lies = b"\x01\x64\x00\x1e\xff\xe1\xff\xff\x67"  # one SPS "of 65535 bytes", 1 there
        media = [
            (MSG_VIDEO, b""),
            (MSG_VIDEO, b"\x17"),
            (MSG_VIDEO, b"\x17\x00"),
            (MSG_VIDEO, b"\x17\x00\0\0\0\x01"),
            (MSG_VIDEO, b"\x17\x00\0\0\0" + avcc_lies),
            (MSG_VIDEO, b"\x17\x01\0\0\0\xff\xff\xff\xff\x65" + bytes(20)),  # NAL past the end
            (MSG_VIDEO, b"\x17\x01\0\0\0" + bytes(40)),                      # zero-length NALs
            (MSG_VIDEO, b"\x27\x01\0\0\0\0\0\0\x05\x41"),                    # NAL cut short
            (MSG_VIDEO, b"\x1c\x00\0\0\0" + rng.randbytes(30)),              # HEVC header garbage
            (MSG_VIDEO, b"\x1c\x01\0\0\0\0\0\0\x02\x26"),
            (MSG_AUDIO, b""),
            (MSG_AUDIO, b"\xaf"),
            (MSG_AUDIO, b"\xaf\x00"),
            (MSG_AUDIO, b"\xaf\x00\xff\xff\xff"),
            (MSG_AUDIO, b"\xaf\x01" + rng.randbytes(50)),
            (MSG_DATA, command("@setDataFrame", "onMetaData", {"width": "wide", "height": None, "framerate": -1e308})),
        ]
        for _ in range(200):
            media.append((rng.choice((MSG_AUDIO, MSG_VIDEO)),
                          bytes([rng.choice((0x17, 0x27, 0x1c, 0xaf))]) + rng.randbytes(rng.randint(0, 3000))))
        with self.attack():
            c = self.client(connect=True)
            c.publish("junk", stream_id=c.create_stream())
            c.set_chunk_size(4096)
            for i, (type_id, payload) in enumerate(media):
                # Time runs forwards, with a step back now and then.
                ts = i * 40 if i % 17 else max(0, i * 40 - 5000)
                c.send_message(type_id, payload, stream_id=1, csid=6, timestamp=ts)
                if i == len(media) // 2:
                    late = Player(self.server.port, "junk", idle=2.0, limit=20)
                    late.start()
                    self.addCleanup(late.stop)
                    late.playing.wait(10)
            ping(c)
            # It leaves in the middle of a large message, whose first chunk is all it sends.
            c.send_raw(chunk(0, 6, 0, 200000, MSG_VIDEO, 1, body=b"\x27\x01" + bytes(4094)))
            c.close()
            reader.wait(20)
            early.join(10)
            late.join(10)
        # The garbage reached its own players untouched, and went nowhere else.
        self.assertIsNone(early.error)
        self.assertGreater(len(early.video) + len(early.audio), 100)
        self.assertIsNone(late.error)


class CodecHeaderFaultTest(unittest.TestCase):
    def test_a_bad_or_missing_header_is_said_once_per_stream(self):
        """Two publishers at once, each with a keyed URL: one sends an empty AAC sequence header
        (as some encoders do) and AAC frames, the other H.264 pictures and no decoder
        configuration at all. Every output (HLS, DASH, RTSP) is on. Each stream gets one line
        when its losses begin and one with their number when it leaves, named without its key;
        no output says its refusal more than once."""
        mvtest.need_binary(self)
        server = Server(http=True, rtsp=True)
        self.addCleanup(server.stop)
        frames = 150
        streams = [
            ("badaac", [(MSG_AUDIO, b"\xaf\x00")],
             (MSG_AUDIO, b"\xaf\x01" + bytes(range(40))), "audio", "with a header that cannot be read"),
            ("noavc", [],
             (MSG_VIDEO, b"\x27\x01\0\0\0\0\0\0\x05\x41" + bytes(5)), "video", "with no header"),
        ]
        clients = []
        for name, headers, _, _, _ in streams:
            c = RtmpClient("127.0.0.1", server.port)
            self.addCleanup(c.close)
            c.connect()
            c.publish(name + "?k=sekrit", stream_id=c.create_stream())
            c.set_chunk_size(4096)
            for type_id, body in headers:
                c.send_message(type_id, body, stream_id=1, csid=6)
            clients.append(c)
        server.wait_log(r"add http-hls", count=2)
        for i in range(frames):
            for c, (_, headers, frame, _, _) in zip(clients, streams):
                c.send_message(frame[0], frame[1], stream_id=1, csid=6, timestamp=i * 23)
                if i == frames // 2:
                    # The encoder repeats its header now and then.
                    for type_id, body in headers:
                        c.send_message(type_id, body, stream_id=1, csid=6, timestamp=i * 23)
        for c in clients:
            ping(c)
            c.close()
        for name, _, _, medium, why in streams:
            stream = "%s/live/%s" % (mvtest.DEFAULT_VHOST, name)
            server.wait_log(r"%s lost: %d %s frames %s\n"
                            % (re.escape(stream), frames, medium, re.escape(why)), timeout=15)
        log = server.log()
        for name, _, _, medium, why in streams:
            stream = "%s/live/%s" % (mvtest.DEFAULT_VHOST, name)
            begun = re.findall(r"%s: %s frames %s" % (re.escape(stream), medium, re.escape(why)), log)
            self.assertEqual(1, len(begun), log)
            self.assertEqual(1, len(re.findall(re.escape(stream) + " lost: ", log)), log)
        self.assertNotIn("sekrit", log)
        # Each output refuses the empty header once: one line each, not one per frame.
        self.assertLessEqual(log.count("-bad aac hdr"), 3, log)
        # No line of the outputs is said once per frame.
        per_line = {}
        for line in log.splitlines():
            shape = re.sub(r"0x[0-9a-f]+|\d+", "#", line)
            per_line[shape] = per_line.get(shape, 0) + 1
        floods = {k: n for k, n in per_line.items() if n >= frames // 2}
        self.assertEqual({}, floods)


class RtmpsTest(unittest.TestCase):
    def test_publish_and_play_over_tls(self):
        mvtest.need_binary(self)
        if shutil.which("openssl") is None:
            raise unittest.SkipTest("openssl not installed")
        key, cert = mvtest.tls_files(self)
        server = Server(http=False, rtsp=False, extra_rtmp="<ssl>true</ssl>",
                        extra_top="<ssl><serverkey>%s</serverkey><servercert>%s</servercert></ssl>"
                        % (key, cert))
        self.addCleanup(server.stop)
        url = "rtmps://127.0.0.1:%d/live/x" % server.port

        # Bad input first: cleartext RTMP and random bytes in place of TLS are turned away, and so
        # is a bad C0 inside TLS; a TLS handshake cut short is simply forgotten.
        rng = random.Random(4)
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        tls.check_hostname = False
        tls.verify_mode = ssl.CERT_NONE
        for data, wrap in ((b"\x03" + handshake_block(rng), False), (rng.randbytes(3000), False),
                           (b"\x00" + handshake_block(rng), True)):
            s = socket.create_connection(("127.0.0.1", server.port), timeout=5)
            with tls.wrap_socket(s) if wrap else s as s:
                s.sendall(data)
                self.assertTrue(closed(s))
        hello = ssl.MemoryBIO()
        with contextlib.suppress(ssl.SSLWantReadError):
            tls.wrap_bio(ssl.MemoryBIO(), hello).do_handshake()
        with socket.create_connection(("127.0.0.1", server.port), timeout=5) as s:
            s.sendall(hello.read()[:100])

        pub = Publisher(url, loops=3)
        self.addCleanup(pub.stop)
        server.wait_log(r"add publisher\(", timeout=15)
        got = subprocess.run(
            ["ffprobe", "-v", "error", "-show_entries", "stream=codec_type,codec_name",
             "-of", "json", url], capture_output=True, timeout=30)
        self.assertEqual(0, got.returncode, got.stderr.decode("utf-8", "replace"))
        streams = {s["codec_type"]: s["codec_name"] for s in json.loads(got.stdout)["streams"]}
        self.assertEqual({"video": "h264", "audio": "aac"}, streams)
        self.assertIsNone(pub.proc.poll(), "the publisher is still streaming")
        self.assertTrue(server.alive())


if __name__ == "__main__":
    unittest.main()
