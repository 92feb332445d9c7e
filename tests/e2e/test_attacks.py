"""Attacks on the RTMP side by a client without any stream key, against the real server with short
time-outs and a small total of partial bytes: each must end bounded (connection closed, memory
and log lines bounded, other clients still served). Bounds are generous so that a loaded CI
machine does not make them flake; the figures of a run are taken by hand with attack_clients.py."""

import socket
import struct
import threading
import time
import unittest

import mvtest
from attack_clients import (
    Flooder, ack_block, closed, command_block, connect_time, gop_audio_flood, header0, message,
    ping_block, raw_connection, rss_kib, unhandled_block)
from mvtest import Server
from rtmp_client import MSG_COMMAND, MSG_SET_CHUNK_SIZE, MSG_VIDEO, ConnectionClosed
from rtmp_script_server import ScriptedServer

SHORT = ("<handshaketimeout>1500</handshaketimeout><roletimeout>2500</roletimeout>"
         "<mediatimeout>2500</mediatimeout>")
# A new client must get its handshake and "connect" done within this while attackers run.
NEW_CLIENT_S = 5.0


def replies(client, timeout=3.0):
    """Command messages (AMF values) until the server closes or goes quiet."""
    out = []
    try:
        while True:
            m = client.read_message(timeout)
            if m.type_id == MSG_COMMAND:
                out.append(m.amf())
    except (ConnectionClosed, socket.timeout, OSError):
        pass
    return out


class AttackTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        mvtest.need_binary(cls)

    def server(self, partial=8 << 20, **kw):
        s = Server(http=False, rtsp=False, extra_rtmp=SHORT + (
            "<maxpartialbytes>%d</maxpartialbytes>" % partial), **kw)
        self.addCleanup(s.stop)
        return s

    def client_ok(self, s):
        t = connect_time(s.port, timeout=NEW_CLIENT_S)
        self.assertIsNotNone(t, "a new client could not connect")
        self.assertLess(t, NEW_CLIENT_S)

    def test_time_outs_close_idle_connections(self):
        s = self.server()
        bare = socket.create_connection(("127.0.0.1", s.port))
        self.addCleanup(bare.close)
        half = socket.create_connection(("127.0.0.1", s.port))
        self.addCleanup(half.close)
        half.sendall(b"\x03" + b"\x00" * 700)  # C0 and part of C1, then nothing
        no_role = raw_connection(s.port)
        self.addCleanup(no_role.close)
        no_role.connect()
        # Publishing with no media: closed too, after its own time-out.
        pub = raw_connection(s.port)
        self.addCleanup(pub.close)
        pub.connect()
        pub.create_stream()
        pub.publish("silent")
        for sock in (bare, half, no_role.sock, pub.sock):
            self.assertTrue(closed(sock, 15.0))
        s.wait_log(r"close: handshake not done within 1500 ms", count=2)
        s.wait_log(r"close: no publish or play within 2500 ms")
        s.wait_log(r"close: no media for 2500 ms")
        self.assertTrue(s.alive())

    def test_trickling_a_handshake_does_not_keep_it_open(self):
        s = self.server()
        sock = socket.create_connection(("127.0.0.1", s.port))
        self.addCleanup(sock.close)
        start = time.monotonic()
        shut = False
        try:
            sock.sendall(b"\x03")
            for _ in range(60):  # one byte every 100 ms: 6 s, well past the handshake time-out
                sock.sendall(b"\x00")
                time.sleep(0.1)
        except OSError:
            shut = True
        self.assertTrue(shut or closed(sock, 5.0))
        self.assertLess(time.monotonic() - start, 10.0)

    def test_flooders_do_not_starve_new_clients(self):
        s = self.server()
        floods = [Flooder(s.port, ack_block(), prelude=command_block("connect", 1, {
            "app": "live", "tcUrl": "rtmp://127.0.0.1/live"})) for _ in range(2)]
        for f in floods:
            self.addCleanup(f.stop)
            f.start()
        mvtest.wait_until(lambda: all(f.sent > (1 << 20) for f in floods), 10, "the floods")
        for _ in range(3):
            self.client_ok(s)
        self.assertTrue(all(f.is_alive() for f in floods), "acks alone are no reason to close")

    def test_huge_message_is_refused_before_publishing(self):
        s = self.server()
        c = raw_connection(s.port)
        self.addCleanup(c.close)
        c.send_raw(message(MSG_SET_CHUNK_SIZE, struct.pack(">I", 0x7FFFFFFF), csid=2))
        try:
            c.send_raw(header0(6, 0xFFFFFF, MSG_VIDEO, 1) + b"\x00" * (2 << 20))
        except OSError:
            pass
        self.assertTrue(closed(c.sock, 5.0))
        s.wait_log(r"too many partial bytes")
        self.client_ok(s)

    def test_huge_message_of_a_publisher_costs_linear_time(self):
        s = self.server(partial=64 << 20)
        c = raw_connection(s.port, timeout=30.0)
        self.addCleanup(c.close)
        c.connect()
        c.create_stream()
        c.publish("big")
        c.send_raw(message(MSG_SET_CHUNK_SIZE, struct.pack(">I", 0x7FFFFFFF), csid=2))
        size = 0xFFFFFF
        done = threading.Event()

        def send():
            try:
                c.send_raw(header0(6, size, MSG_VIDEO, 1))
                block = b"\x00" * 65536
                for _ in range(size // 65536):
                    c.sock.sendall(block)
                c.sock.sendall(b"\x00" * (size % 65536))
            except OSError:
                pass
            done.set()

        t = threading.Thread(target=send, daemon=True)
        t.start()
        self.client_ok(s)  # while the message streams in
        self.assertTrue(done.wait(60))
        t.join(5)
        # The whole message went in and the publisher is still there to send more.
        c.send_raw(message(MSG_SET_CHUNK_SIZE, struct.pack(">I", 4096), csid=2))
        self.assertTrue(s.alive())
        self.assertNotIn("recv_data error", s.log())

    def test_partial_messages_are_bounded_in_all(self):
        s = self.server()
        pid = s.proc.pid
        rss0 = rss_kib(pid)
        conns = []
        chunk = 65536
        for _ in range(12):
            c = raw_connection(s.port)
            conns.append(c)
            self.addCleanup(c.close)
            c.send_raw(message(MSG_SET_CHUNK_SIZE, struct.pack(">I", chunk), csid=2))
            try:
                # 900 KiB of a 1000 KiB message: under the 1 MiB of a connection that does not
                # publish, but 12 of them pass the 8 MiB the server holds in all.
                c.send_raw(header0(4, 1000 << 10, MSG_VIDEO, 1) + b"\x00" * chunk +
                           (bytes([0xC4]) + b"\x00" * chunk) * 13 +
                           bytes([0xC4]) + b"\x00" * (900 * 1024 - 14 * chunk))
            except OSError:
                pass  # closed already: counted below
        s.wait_log(r"partial bytes of all connections past their limit")
        mvtest.wait_until(lambda: sum(1 for c in conns if closed(c.sock, 0.05)) >= 3,
                          mvtest.START_S, "three of the connections closed")
        self.assertLess(rss_kib(pid) - rss0, 64 * 1024)
        self.client_ok(s)

    def test_commands_before_connect_are_refused(self):
        s = self.server()
        for name, args, csid in (("createStream", (None,), 3),
                                 ("publish", (None, "x", "live"), 8),
                                 ("FCPublish", (None, "x"), 3),
                                 ("play", (None, "x", -2), 8),
                                 ("play2", (None, {"streamName": "x"}), 8)):
            with self.subTest(name):
                c = raw_connection(s.port)
                self.addCleanup(c.close)
                c.send_raw(command_block(name, 1, *args, csid=csid, stream_id=1))
                got = replies(c)
                self.assertEqual([v[3]["code"] for v in got if v[0] == "onStatus"],
                                 ["NetConnection.Call.Failed"])
                self.assertNotIn("_result", [v[0] for v in got])
                self.assertTrue(closed(c.sock, 3.0))
        self.assertNotIn("Publish.Start", s.log())

    def test_tcurl_text_never_forges_lines_or_shows_queries(self):
        s = self.server()
        for tcurl in ("rtmp://127.0.0.1/live\r\nFORGED line", "rtmp://127.0.0.1/live\nFORGED"):
            c = raw_connection(s.port)
            self.addCleanup(c.close)
            c.send_raw(command_block("connect", 1, {"app": "live", "tcUrl": tcurl}) +
                       command_block("createStream", 2, None) +
                       command_block("publish", 3, None, "crlf", "live", csid=8, stream_id=1))
            got = replies(c)
            self.assertIn("NetConnection.Connect.Rejected",
                          [v[3].get("code") for v in got if v[0] == "onStatus"])
        for tcurl in ("rtmp://127.0.0.1?key=SECRET", "x rtmp://127.0.0.1/live?key=SECRET"):
            c = raw_connection(s.port)
            self.addCleanup(c.close)
            c.send_raw(command_block("connect", 1, {"app": "live", "tcUrl": tcurl}))
            self.assertTrue(closed(c.sock, 3.0), tcurl)
        s.wait_log(r"unsupported tcurl", count=2)
        self.assertFalse(any(l.startswith("FORGED") for l in s.lines()))
        self.assertNotIn("SECRET", s.log())
        self.assertNotIn("crlf", s.log())  # never got as far as a publish

    def test_lines_from_input_are_printed_once_per_connection(self):
        s = self.server()
        c = raw_connection(s.port)
        self.addCleanup(c.close)
        c.send_raw(unhandled_block(3000))
        c.send_user_control(6, b"sync")
        c.read_until(lambda m: m.payload[2:] == b"sync")
        self.assertEqual(s.log().count("unhandled message"), 1)

    def test_gop_cache_does_not_grow_on_audio_alone(self):
        s = self.server(gop=True)
        pid = s.proc.pid
        rss0 = rss_kib(pid)
        c = gop_audio_flood(s.port, "gop", count=1500)
        self.addCleanup(c.close)
        c.send_user_control(6, b"sync")
        c.read_until(lambda m: m.payload[2:] == b"sync", timeout=30)
        s.wait_log(r"drop gop queue")
        self.assertLess(rss_kib(pid) - rss0, 80 * 1024)

    def test_relay_target_that_floods_pings_and_never_reads_is_closed(self):
        with ScriptedServer(timeout=15) as target:
            port = mvtest.free_port()
            cfg = ("<config><vhosts><vhost name=\"127.0.0.1:%d\"><forward>127.0.0.1:%d</forward>"
                   "</vhost></vhosts><rtmp><port>%d</port></rtmp><http><enable>false</enable>"
                   "</http><rtsp><enable>false</enable></rtsp></config>"
                   % (port, target.port, port))
            s = Server(config=cfg)
            self.addCleanup(s.stop)
            s.port = port
            pid = s.proc.pid
            pub = mvtest.Publisher(s.url("cam"), loops=3)
            self.addCleanup(pub.stop)
            peer = target.accept(15)
            peer.accept_handshake()
            rss0 = rss_kib(pid)
            block = ping_block()
            peer.sock.settimeout(1.0)
            end = time.monotonic() + 30
            dead = False
            while time.monotonic() < end and not dead:
                try:
                    peer.sock.sendall(block)
                except socket.timeout:
                    continue
                except OSError:
                    dead = True
            self.assertTrue(dead or closed(peer.sock, 5.0), "the target was never let go")
            s.wait_log(r"send queue overflow")
            self.assertLess(rss_kib(pid) - rss0, 64 * 1024)
            self.assertTrue(s.alive())


if __name__ == "__main__":
    unittest.main()
