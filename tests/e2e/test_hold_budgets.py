"""Floods of peers that make the server wait, each against the real server with budgets small
enough for a few tens of connections: requests whose body never finishes, recording listings
pipelined and never read, TLS handshakes that never finish. Each budget must act (its one log
line), let the flood's connections go, and a normal client must still be answered at once. The
full-size figures are bench/listener_attacks.py's (bench/README.md)."""

import os
import re
import selectors
import socket
import ssl
import time
import unittest

import mvtest
from http_util import Conn, request, write_file
from mvtest import Server

HANDSHAKES = 20
PARTIAL_REQUESTS = 20
OUTPUT_MIB = 1
ATTACKERS = 40
# A new client must be answered within this while a flood holds.
NEW_CLIENT_S = 2.0
LISTING = "/vod/%s/rec?cmd=query" % mvtest.DEFAULT_VHOST


class Flood:
    """`count` connections that each send `prelude` (bytes, or a callable that starts the
    connection itself) and then nothing, never reading: a small receive buffer keeps the server's
    answers with the server. `ended()` counts those the server let go."""

    def __init__(self, port, prelude, count, block=b""):
        self.socks = []
        self.block = block
        for _ in range(count):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.connect(("127.0.0.1", port))
            s = prelude(s) if callable(prelude) else self._send(s, prelude)
            self.socks.append(s)
        self.gone = set()

    @staticmethod
    def _send(s, data):
        s.sendall(data)
        s.setblocking(False)
        return s

    def feed(self):
        """Sends more of `block` where the socket takes it (a pipeline that never reads)."""
        for s in self.socks:
            if s not in self.gone and self.block:
                try:
                    s.send(self.block)
                except (BlockingIOError, ssl.SSLWantWriteError):
                    pass
                except OSError:
                    self.gone.add(s)

    def ended(self):
        sel = selectors.DefaultSelector()
        for s in self.socks:
            if s not in self.gone:
                sel.register(s, selectors.EVENT_READ)
        for key, _ in sel.select(0):
            s = key.fileobj
            try:
                # Raw bytes under TLS too: an end or a reset is what counts.
                got = socket.socket.recv(s, 65536)
            except (BlockingIOError, ssl.SSLError):
                continue
            except OSError:
                got = b""
            if not got and s not in self.gone:
                self.gone.add(s)
        sel.close()
        return len(self.gone)

    def wait_ended(self, n, timeout, feed=False):
        end = time.monotonic() + timeout
        while self.ended() < n and time.monotonic() < end:
            if feed:
                self.feed()
            time.sleep(0.1)
        return self.ended()

    def close(self):
        for s in self.socks:
            s.close()


def answered_in(port, text, status="HTTP/1.1 200", use_tls=False):
    """Seconds until a fresh client had its answer with `status`, or None."""
    start = time.monotonic()
    try:
        raw = socket.create_connection(("127.0.0.1", port), timeout=10)
        s = raw
        if use_tls:
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            s = ctx.wrap_socket(raw)
        s.sendall(text.encode())
        got = b""
        while b"\r\n\r\n" not in got:
            chunk = s.recv(4096)
            if not chunk:
                break
            got += chunk
        s.close()
    except OSError:
        return None
    return time.monotonic() - start if got.startswith(status.encode()) else None


class HoldBudgets(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        mvtest.need_binary(cls)
        key, cert = mvtest.tls_files(cls)
        cls.sport = mvtest.free_port()
        cls.server = Server(
            rtsp=False,
            extra_top="<maxhandshakes>%d</maxhandshakes><maxoutputmib>%d</maxoutputmib>"
                      "<ssl><serverkey>%s</serverkey><servercert>%s</servercert></ssl>"
                      % (HANDSHAKES, OUTPUT_MIB, key, cert),
            extra_http="<ssl>true</ssl><sport>%d</sport><maxpartialrequests>%d"
                       "</maxpartialrequests>" % (cls.sport, PARTIAL_REQUESTS))
        cls.server.wait_log(r"https listening on")
        # A stream directory with a year of dated recordings: each listing names 365 days.
        for day in range(365):
            os.makedirs(os.path.join(cls.server.stream_dir("rec"),
                                     time.strftime("%Y-%m-%d", time.gmtime(day * 86400))))
        write_file(os.path.join(cls.server.stream_dir("static"), "1.ts"), b"x" * 1000)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def flood(self, *args, **kw):
        f = Flood(*args, **kw)
        self.addCleanup(f.close)
        return f

    def new_line(self, pattern, since, timeout=10):
        self.server.wait_log(re.escape(pattern), timeout=timeout)
        return [l for l in self.server.lines()[since:] if pattern in l]

    def test_bodies_that_never_finish(self):
        http = self.server.http_port
        # A body is read and dropped, not held: the request is answered once it is all in, and the
        # next one on the connection is read from where the body ended.
        with Conn(http) as c:
            get = "GET /live/static/1.ts HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            c.send(get + "Content-Length: 65536\r\n\r\n" + "b" * 65536 + get + "\r\n")
            got = c.answers(2)
            self.assertEqual(["HTTP/1.1 200 OK"] * 2, [a.status for a in got])
        since = len(self.server.lines())
        head = ("POST /live/x.wms HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 65536\r\n\r\n")
        flood = self.flood(http, head.encode() + b"b" * 65535, ATTACKERS)
        # The budget of requests still arriving: the oldest go, the newest stay until their
        # time-out.
        lines = self.new_line("http requests budget(%d arriving) passed" % PARTIAL_REQUESTS, since)
        self.assertLessEqual(len(lines), 2, lines)
        self.assertGreaterEqual(flood.wait_ended(ATTACKERS - PARTIAL_REQUESTS, 10),
                                ATTACKERS - PARTIAL_REQUESTS)
        t = answered_in(http, "GET /live/static/1.ts HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        self.assertIsNotNone(t, "a new client was not answered")
        self.assertLess(t, NEW_CLIENT_S)

    def test_listings_pipelined_and_never_read(self):
        http = self.server.http_port
        one = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % LISTING).encode()
        since = len(self.server.lines())
        flood = self.flood(http, one * 64, ATTACKERS // 2, block=one * 64)
        # Each holds at most its own bound of answers; together they pass the output budget, and
        # once they have read nothing for its grace the periodic check ends the greediest, though
        # none of them queues anything more. Over loopback the kernel takes a few hundred KiB of
        # each connection's answers before any wait with us, some forty listings: on a loaded
        # machine that alone takes seconds.
        self.new_line("output budget(%d bytes) passed" % (OUTPUT_MIB << 20), since, timeout=30)
        self.assertGreater(flood.wait_ended(1, 10, feed=True), 0)
        t = answered_in(http, "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % LISTING)
        self.assertIsNotNone(t, "a new client was not answered")
        self.assertLess(t, NEW_CLIENT_S)
        got = request(http, "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % LISTING)
        self.assertEqual(365, got[0].body.count(b"\r\n"))

    def test_tls_handshakes_that_never_finish(self):
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE

        def hello_only(s):
            s.setblocking(False)
            t = ctx.wrap_socket(s, do_handshake_on_connect=False)
            try:
                t.do_handshake()  # sends the hello; the server's answer is never taken further
            except ssl.SSLWantReadError:
                pass
            return t

        since = len(self.server.lines())
        flood = self.flood(self.sport, hello_only, ATTACKERS)
        lines = self.new_line("tls handshakes budget(%d in progress) passed" % HANDSHAKES, since)
        self.assertLessEqual(len(lines), 2, lines)
        self.assertGreaterEqual(flood.wait_ended(ATTACKERS - HANDSHAKES, 10),
                                ATTACKERS - HANDSHAKES)
        t = answered_in(self.sport, "GET /live/static/1.ts HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                        use_tls=True)
        self.assertIsNotNone(t, "a new client was not answered")
        self.assertLess(t, NEW_CLIENT_S)
        # The rest are let go by the handshake's time-out.
        self.assertEqual(ATTACKERS, flood.wait_ended(ATTACKERS, 20))


if __name__ == "__main__":
    unittest.main()
