"""The HTTP side end to end with curl and raw sockets: exact answers (status lines, header order,
Date, Server, cross-origin block), HTTPS, media files and recordings below the HLS root (written by
the test itself), refusals of paths that would leave the root, requests pipelined or split, HTTP/1.0
and 1.1 keep-alive, the authorisation request and the gateway signalling relay, and the ends of idle
and slow connections."""

import os
import re
import socket
import subprocess
import time
import unittest

import mvtest
from http_util import (CORS_ANY, DATE, Conn, ScriptedHttp, cors_for, curl, get_and_head,
                       parse_answers, request, write_file)
from mvtest import Publisher, Server, free_port
from rtmp_client import RtmpClient, status_codes


def setUpModule():
    mvtest.need_binary(None)


def media_dir(server, stream="cam"):
    """A stream's directory below the HLS root (the working directory), as the packagers name it:
    the virtual host (every address of this machine is the default one), then the stream."""
    return server.stream_dir(stream)


def get(path, host="127.0.0.1", extra="", version="HTTP/1.1", method="GET"):
    return "%s %s %s\r\nHost: %s\r\n%s\r\n" % (method, path, version, host, extra)


class HttpFiles(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(rtsp=False)
        d = media_dir(cls.server)
        cls.segment = bytes(range(256)) * 4096 + b"tail"  # 1 MiB and a little
        write_file(os.path.join(d, "12.ts"), cls.segment)
        write_file(os.path.join(d, "live.m3u8"), "#EXTM3U\n#EXT-X-VERSION:3\ncam/12.ts\n")
        write_file(os.path.join(d, "vod.m3u8"), "#EXTM3U\n#VOD\n")
        write_file(os.path.join(d, "live.mpd"), "<MPD/>")
        write_file(os.path.join(d, "init.m4v"), b"\0\0\0\x08ftyp")
        # A recording: the box holds 11.ts, then 1.ts; its index, its playlist.
        day = os.path.join(d, "2024-05-01")
        write_file(os.path.join(day, "13-20-05.ts"), b"A" * 5000 + b"B" * 7000)
        write_file(os.path.join(day, "13-20-05.info"), "11.ts|5000|0\r\n1.ts|7000|5000\r\n")
        write_file(os.path.join(day, "13-20-05.m3u8"), "#EXTM3U\n#BACKUP\n")
        cls.host = "127.0.0.1:%d" % cls.server.http_port
        cls.base = "http://%s" % cls.host

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def get(self, path, **kw):
        return request(self.server.http_port, get(path, self.host, **kw))[0]

    def test_exact_heads_with_and_without_origin(self):
        a = self.get("/live/cam/12.ts")
        self.assertEqual("HTTP/1.1 200 OK", a.status)
        self.assertEqual(["Date", "Server", "Content-Type", "Content-Length"] + [n for n, _ in CORS_ANY],
                         a.names())
        self.assertRegex(a.header("Date"), DATE)
        self.assertEqual([("Server", "morvalentix"), ("Content-Type", "video/MP2T"),
                          ("Content-Length", str(len(self.segment)))] + CORS_ANY, a.headers[1:])
        self.assertEqual(self.segment, a.body)

        a = self.get("/live/cam/init.m4v", extra="Origin: https://player.example\r\n")
        self.assertEqual([("Server", "morvalentix"), ("Content-Type", "video/mp4"),
                          ("Content-Length", "8")] + cors_for("https://player.example"), a.headers[1:])

        a = self.get("/live/cam/none.ts", extra="Origin: https://player.example\r\n")
        self.assertEqual("HTTP/1.1 404 Not Found", a.status)
        self.assertEqual([("Server", "morvalentix"), ("Connection", "close"), ("Content-Length", "0")]
                         + cors_for("https://player.example"), a.headers[1:])
        self.assertRegex(a.header("Date"), DATE)

    def test_get_and_head_with_curl(self):
        rc, out, err = curl(self.base + "/live/cam/12.ts")
        self.assertEqual(0, rc, err)
        self.assertEqual(self.segment, out)
        rc, out, err = curl("-I", self.base + "/live/cam/12.ts")
        self.assertEqual(0, rc, err)
        head = out.decode()
        self.assertTrue(head.startswith("HTTP/1.1 200 OK\r\n"), head)
        self.assertIn("Content-Length: %d\r\n" % len(self.segment), head)
        # HEAD of a playlist goes through the worker and still carries no body.
        with Conn(self.server.http_port) as c:
            c.send(get("/live/cam.m3u8", self.host, method="HEAD") + get("/live/cam/init.m4v", self.host))
            heads = c.answers(1, heads_only=True)
            self.assertEqual("HTTP/1.0 200 OK", heads[0].status)
            self.assertEqual("application/vnd.apple.mpegurl", heads[0].header("Content-Type"))
            rest = c.buf[c.buf.find(b"\r\n\r\n") + 4:]
            self.assertTrue(rest.startswith(b"HTTP/1.1 200 OK\r\n") or rest == b"", rest[:40])

    def test_playlists_manifests_and_recordings(self):
        a = self.get("/live/cam.m3u8")
        self.assertEqual("HTTP/1.0 200 OK", a.status)
        self.assertEqual("application/vnd.apple.mpegurl", a.header("Content-Type"))
        self.assertEqual(b"#EXTM3U\n#EXT-X-VERSION:3\ncam/12.ts\n", a.body)
        self.assertEqual(b"#EXTM3U\n#VOD\n", self.get("/vod/cam.m3u8").body)
        a = self.get("/live/cam.mpd")
        self.assertEqual(("HTTP/1.0 200 OK", "application/dash+xml", b"<MPD/>"),
                         (a.status, a.header("Content-Type"), a.body))
        a = self.get("/live/cam.m3u8?day=2024-05-01&time=13-20-05")
        self.assertEqual((a.status, a.body), ("HTTP/1.0 200 OK", b"#EXTM3U\n#BACKUP\n"))
        for q in ("day=2024-05-01", "time=13-20-05", "day=2024-05-01&time=13:20:05",
                  "day=..&time=13-20-05", "day=2024-05-02&time=13-20-05"):
            self.assertEqual("HTTP/1.1 404 Not Found", self.get("/live/cam.m3u8?" + q).status, q)
        # Segments of the recording, out of the box, by GET and by HEAD; 1.ts is not 11.ts.
        for app in ("live", "vod"):
            a = self.get("/%s/cam/2024-05-01/13-20-05/1.ts" % app)
            self.assertEqual((a.status, a.body), ("HTTP/1.1 200 OK", b"B" * 7000), app)
            rc, out, err = curl("-I", self.base + "/%s/cam/2024-05-01/13-20-05/11.ts" % app)
            self.assertIn("Content-Length: 5000\r\n", out.decode(), err)
        self.assertEqual("HTTP/1.1 404 Not Found",
                         self.get("/live/cam/2024-05-01/13-20-05/2.ts").status)

    def test_paths_that_would_leave_the_root(self):
        secret = os.path.join(self.server.dir, "config.xml")
        self.assertTrue(os.path.exists(secret))
        attempts = [
            get("/live/../config.xml", self.host),
            get("/live/cam/../../../config.xml", self.host),
            get("/live/cam/%2e%2e/%2e%2e/config.xml", self.host),
            get("/live/cam/..%2f..%2fconfig.xml", self.host),
            get("/live/cam/..%5c..%5cconfig.xml", self.host),
            get("/live/cam/12.ts%00.m3u8", self.host),
            get("/live/cam/12.ts", ".."),
            get("/live/cam/12.ts", "127.0.0.1/../x"),
            get("/live/cam/12.ts", "127.0.0.1 x"),
            get("/live/x.m3u8?day=../../..&time=13-20-05", self.host),
            get("/config.xml", self.host, method="HEAD"),
            get("/vod/../config.xml", self.host),
        ]
        for text in attempts:
            with Conn(self.server.http_port) as c:
                c.send(text)
                got = c.answers(1)
                self.assertEqual(1, len(got), text)
                self.assertEqual("HTTP/1.1 404 Not Found", got[0].status, text)
                self.assertTrue(c.wait_closed(), text)
        rc, out, err = curl("--path-as-is", self.base + "/live/../../config.xml")
        self.assertNotIn(b"<config>", out)
        self.assertTrue(self.server.alive())

    def test_pipelined_split_and_keep_alive(self):
        three = (get("/live/cam/12.ts", self.host) + get("/live/cam.m3u8", self.host)
                 + get("/live/cam/init.m4v", self.host))
        for split in (False, True):
            with Conn(self.server.http_port) as c:
                if split:
                    for i in range(0, len(three), 7):
                        c.send(three[i:i + 7])
                        time.sleep(0.002)
                else:
                    c.send(three)
                got = c.answers(3)
                self.assertEqual(["HTTP/1.1 200 OK", "HTTP/1.0 200 OK", "HTTP/1.1 200 OK"],
                                 [a.status for a in got], split)
                self.assertEqual([self.segment, b"#EXTM3U\n#EXT-X-VERSION:3\ncam/12.ts\n",
                                  b"\0\0\0\x08ftyp"], [a.body for a in got])
                # HTTP/1.1: the connection stays for the next request.
                c.send(get("/live/cam/init.m4v", self.host))
                self.assertEqual(4, len(c.answers(4)))
                self.assertFalse(c.closed)
        # HTTP/1.0: closed after the answer, unless the client asks to keep it.
        with Conn(self.server.http_port) as c:
            c.send(get("/live/cam/init.m4v", self.host, version="HTTP/1.0"))
            self.assertEqual("HTTP/1.0 200 OK", c.answers(1)[0].status)
            self.assertTrue(c.wait_closed())
        with Conn(self.server.http_port) as c:
            c.send(get("/live/cam/init.m4v", self.host, version="HTTP/1.0",
                       extra="Connection: keep-alive\r\n"))
            a = c.answers(1)[0]
            self.assertEqual(("HTTP/1.0 200 OK", "keep-alive"), (a.status, a.header("Connection")))
            c.send(get("/live/cam/init.m4v", self.host, version="HTTP/1.0"))
            self.assertEqual(2, len(c.answers(2)))
            self.assertTrue(c.wait_closed())
        # HTTP/1.1 "Connection: close" is honoured.
        with Conn(self.server.http_port) as c:
            c.send(get("/live/cam/init.m4v", self.host, extra="Connection: close\r\n"))
            self.assertEqual(1, len(c.answers(1)))
            self.assertTrue(c.wait_closed())
        # curl re-uses one connection for two URLs.
        rc, out, err = curl("-v", "-o", "/dev/null", "-o", "/dev/null",
                            self.base + "/live/cam/init.m4v", self.base + "/live/cam/12.ts")
        self.assertEqual(0, rc, err)
        self.assertIn("Re-using existing connection", err)

    def test_head_answers_as_get_without_the_body(self):
        # path, whether its Content-Length may differ between two answers (the statistics count
        # the connections open at the time)
        cases = [("/live/cam/12.ts", False), ("/live/cam/init.m4v", False),
                 ("/live/cam.m3u8", False), ("/live/cam.mpd", False), ("/vod/cam.m3u8", False),
                 ("/live/cam.m3u8?day=2024-05-01&time=13-20-05", False),
                 ("/vod/cam/2024-05-01/13-20-05/1.ts", False),
                 ("/vod/%s/cam?cmd=query" % mvtest.DEFAULT_VHOST, False),
                 ("/api/statistics", True), ("/live/cam/none.ts", False), ("/index.html", False),
                 ("/nothing/here", False)]
        for path, varies in cases:
            with self.subTest(path):
                got, head, open_after = get_and_head(self.server.http_port, self.host, path)
                self.assertEqual(got.status, head.status)
                same = lambda a: [(n, v) for n, v in a.headers
                                  if n != "Date" and not (varies and n == "Content-Length")]
                self.assertEqual(same(got), same(head))
                self.assertEqual(got.header("Connection") != "close", open_after)

    def test_methods_and_routes_without_a_handler(self):
        for method, path in (("PUT", "/live/cam.m3u8"), ("DELETE", "/live/cam/12.ts"),
                             ("OPTIONS", "/live/cam/12.ts"), ("POST", "/live/cam.m3u8"),
                             ("GET", "/nothing/here")):
            a = request(self.server.http_port, get(path, self.host, method=method))
            self.assertEqual("HTTP/1.1 404 Not Found", a[0].status, method)
        self.server.wait_log(re.escape("http request method(DELETE) no support."))
        self.server.wait_log(re.escape("http request method(OPTIONS) no support."))

    def test_malformed_requests_close_the_connection(self):
        for text, status in (
                ("GARBAGE\r\n\r\n", b"400"), ("GET / HTTP/1.1\r\nNoColon\r\n\r\n", b"400"),
                # A CR inside a value (an Origin we would echo) could add a header.
                ("GET /live/cam/12.ts HTTP/1.1\r\nHost: h\r\nOrigin: a\rSet-Cookie: x\r\n\r\n",
                 b"400"),
                ("GET /live/cam/12.ts HTTP/1.1\r\nHost: h\r\nX: " + "a" * 20000 + "\r\n\r\n",
                 b"431"),
                ("POST /live/cam.wms HTTP/1.1\r\nHost: h\r\nContent-Length: 70000\r\n\r\n",
                 b"413"),
                # Two framings of one body, in either order: whichever we took, a proxy in front
                # may have taken the other and passed the rest on as a request of its own.
                ("GET /live/cam/12.ts HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n"
                 "Content-Length: 5\r\n\r\n0\r\n\r\n", b"400"),
                ("POST /live/cam.wms HTTP/1.1\nHost: h\nContent-Length: 4\n"
                 "Transfer-Encoding: chunked\n\n0\r\n\r\n", b"400"),
                ("POST /live/cam.wms HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n"
                 "\r\n", b"400"),
                ("POST /live/cam.wms HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n"
                 "Content-Length: 5\r\n\r\nabcde", b"400")):
            with Conn(self.server.http_port) as c:
                try:
                    c.send(text)
                except OSError:
                    pass
                self.assertTrue(c.wait_closed(), text[:40])
                # Told why, and nothing of the request echoed.
                self.assertTrue(c.buf.startswith(b"HTTP/1.1 " + status + b" "), c.buf)
                self.assertIn(b"\r\nConnection: close\r\nContent-Length: 0\r\n", c.buf)
                self.assertNotIn(b"Set-Cookie", c.buf)
        self.server.wait_log(r"http session\(0x[0-9a-f]+:127\.0\.0\.1:\d+\) recv_data error\(110\)")
        self.assertTrue(self.server.alive())


    def test_bare_line_feeds_are_line_ends(self):
        """Requests typed into nc or written by a script with "\\n": answered like any other, and
        the connection is kept or closed as their version says."""
        for version, kept in (("HTTP/1.1", True), ("HTTP/1.0", False)):
            with Conn(self.server.http_port) as c:
                c.send("GET /live/cam/init.m4v %s\nHost: %s\n\n" % (version, self.host))
                a = c.answers(1, timeout=5)
                self.assertEqual(1, len(a), version)
                self.assertEqual((version + " 200 OK", b"\0\0\0\x08ftyp"), (a[0].status, a[0].body))
                if kept:
                    c.buf = b""  # the first answer was whole
                    c.send("HEAD /live/cam/12.ts HTTP/1.1\r\nHost: %s\n\r\n" % self.host)
                    a = c.answers(1, heads_only=True, timeout=5)
                    self.assertEqual("HTTP/1.1 200 OK", a[0].status)
                    self.assertEqual(str(len(self.segment)), a[0].header("Content-Length"))
                else:
                    self.assertTrue(c.wait_closed(5))
        rc, out, err = curl(self.base + "/live/cam/init.m4v")
        self.assertEqual((0, b"\0\0\0\x08ftyp"), (rc, out), err)

    def test_a_refused_client_that_goes_on_sending_is_not_read(self):
        """Header lines without end: the server answers 431 once the head passes its limit and
        closes at once. Nothing more is read, so the sender's writes fail as soon as the kernel's
        buffers are full instead of being read and dropped for seconds."""
        with socket.create_connection(("127.0.0.1", self.server.http_port)) as s:
            s.sendall(b"GET /live/cam/12.ts HTTP/1.1\r\nHost: h\r\n")
            s.settimeout(0.2)
            block = b"X-Fill: " + b"a" * 56 + b"\r\n"
            block *= 256
            sent, ended, t0 = 0, False, time.monotonic()
            while time.monotonic() - t0 < 4:
                try:
                    sent += s.send(block)
                except socket.timeout:
                    continue
                except OSError:
                    ended = True
                    break
            self.assertTrue(ended, "still taking bytes after %d" % sent)
            # The kernel's buffers on both sides, no more.
            self.assertLess(sent, 32 << 20)
            got = b""
            try:
                s.settimeout(2)
                got = s.recv(4096)
            except OSError:
                pass
            self.assertTrue(got.startswith(b"HTTP/1.1 431 "), got[:60])
        self.assertTrue(self.server.alive())

    def test_a_client_that_never_reads_cannot_swell_the_server(self):
        def rss_kib():
            with open("/proc/%d/status" % self.server.proc.pid) as f:
                return int(re.search(r"VmRSS:\s+(\d+) kB", f.read()).group(1))

        before = rss_kib()
        one = get("/live/cam/12.ts", self.host, method="HEAD").encode()
        with socket.create_connection(("127.0.0.1", self.server.http_port)) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.settimeout(0.2)
            sent, t0 = 0, time.monotonic()
            while time.monotonic() - t0 < 3:
                try:
                    sent += s.send(one * 256)
                except socket.timeout:
                    pass
            # Tens of MB of requests were offered; the answers wait in a bounded queue. (Under
            # AddressSanitizer freed memory is held back on purpose, so RSS tells nothing there.)
            self.assertGreater(sent, 1 << 20)
            if "ASAN_OPTIONS" not in os.environ:
                self.assertLess(rss_kib() - before, 32 * 1024)
        self.assertTrue(self.server.alive())


class HttpsFiles(unittest.TestCase):
    def test_https_with_a_key_and_certificate_made_here(self):
        mvtest.need_binary(self)
        sport = free_port()
        # The key pair lives in the server's own directory, made before it starts.
        key, cert = mvtest.tls_files(self)
        server = Server(rtsp=False, extra_http="<ssl>true</ssl><sport>%d</sport>" % sport,
                        extra_top="<ssl><serverkey>%s</serverkey><servercert>%s</servercert></ssl>"
                        % (key, cert))
        self.addCleanup(server.stop)
        server.wait_log(r"the https server ip: 0\.0\.0\.0, port is: %d" % sport)
        write_file(os.path.join(media_dir(server), "3.ts"), b"tls-bytes" * 1000)
        rc, out, err = curl("-k", "-D", "-", "https://127.0.0.1:%d/live/cam/3.ts" % sport)
        self.assertEqual(0, rc, err)
        got, rest = parse_answers(out)
        self.assertEqual("HTTP/1.1 200 OK", got[0].status)
        self.assertEqual([("Server", "morvalentix"), ("Content-Type", "video/MP2T"),
                          ("Content-Length", "9000")] + CORS_ANY, got[0].headers[1:])
        self.assertEqual(b"tls-bytes" * 1000, got[0].body)
        rc, out, err = curl("-k", "-o", "/dev/null", "-w", "%{http_code}",
                            "https://127.0.0.1:%d/live/cam/none.ts" % sport)
        self.assertEqual(b"404", out)
        # The plain listener runs beside it.
        rc, out, err = curl("http://127.0.0.1:%d/live/cam/3.ts" % server.http_port)
        self.assertEqual(b"tls-bytes" * 1000, out)

    def test_tls_readers_that_stop_are_held_to_the_output_budget(self):
        """HTTPS clients that ask for a large file and then stop reading: what each makes us hold
        (the plaintext piece and its encrypted records) counts toward the budget of all
        connections; once they have read nothing for a while, the greediest are let go until the
        rest fits, although none of them queues anything more. A client that reads gets the
        whole file meanwhile."""
        mvtest.need_binary(self)
        import ssl
        sport = free_port()
        key, cert = mvtest.tls_files(self)
        server = Server(rtsp=False, extra_http="<ssl>true</ssl><sport>%d</sport>" % sport,
                        extra_top="<maxoutputmib>2</maxoutputmib><ssl><serverkey>%s</serverkey>"
                        "<servercert>%s</servercert></ssl>" % (key, cert))
        self.addCleanup(server.stop)
        server.wait_log(r"the https server ip: 0\.0\.0\.0, port is: %d" % sport)
        body = os.urandom(4 << 20)
        write_file(os.path.join(media_dir(server), "big.ts"), body)
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        stuck = []
        for _ in range(48):
            raw = socket.socket()
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            raw.connect(("127.0.0.1", sport))
            c = ctx.wrap_socket(raw)
            c.sendall(b"GET /live/cam/big.ts HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            self.addCleanup(c.close)
            stuck.append(c)
        # 48 connections each holding about a TLS piece and its records pass 2 MiB together.
        rc, out, err = curl("-k", "https://127.0.0.1:%d/live/cam/big.ts" % sport)
        self.assertEqual(0, rc, err)
        self.assertEqual(body, out)
        server.wait_log(r"output budget\(%d bytes\) passed: a connection holding \d+ bytes" % (2 << 20),
                        timeout=20)
        self.assertTrue(server.alive())

    def test_tls_without_key_and_certificate_starts_no_listener(self):
        # Serving plain HTTP while the settings ask for HTTPS would hide the mistake until a
        # client fails: the start ends instead, before any listener serves, and says why.
        mvtest.need_binary(self)
        with self.assertRaises(AssertionError) as caught:
            Server(rtsp=False, extra_http="<ssl>true</ssl><sport>%d</sport>" % free_port())
        log = str(caught.exception)
        self.assertIn("server exited (1)", log)
        self.assertIn("the server cannot start: the https server must config key & cert.", log)
        self.assertNotIn("listening on", log)


class HttpAuth(unittest.TestCase):
    def setUp(self):
        mvtest.need_binary(self)
        self.status = "403 Forbidden"
        self.auth = ScriptedHttp(
            lambda raw: ("HTTP/1.0 %s\r\nContent-Length: 0\r\n\r\n" % self.status).encode())
        self.addCleanup(self.auth.close)
        self.server = Server(rtsp=False, extra_top="<authurl>127.0.0.1:%d</authurl>" % self.auth.port)
        self.addCleanup(self.server.stop)
        write_file(os.path.join(media_dir(self.server), "live.m3u8"), "#EXTM3U\n")
        self.host = "127.0.0.1:%d" % self.server.http_port

    def request_lines(self, raw):
        text = raw.decode("latin-1")
        lines = text.split("\r\n")
        # "Host" carries this server's own address, whatever the machine's is.
        self.assertTrue(lines[1].startswith("Host: "), text)
        return [lines[0]] + lines[2:]

    def test_playlist_request_asks_with_the_exact_put(self):
        path = "/live/cam.m3u8?token=a%20b&role=publisher&type=rtmp"
        a = request(self.server.http_port, get(path, self.host))[0]
        self.assertEqual("HTTP/1.1 401 Access Forbidden", a.status)
        self.assertEqual(
            ["PUT /live/cam?token=a%20b&type=http&role=player HTTP/1.0", "Connection: close",
             "User-Agent: morvalentix-auth/1.0", "Content-Type: text/plain;charset=UTF-8",
             "Content-Length: 0", "", ""],
            self.request_lines(self.auth.requests[0]))
        self.status = "200 Whatever"
        a = request(self.server.http_port, get(path, self.host))[0]
        self.assertEqual((a.status, a.body), ("HTTP/1.0 200 OK", b"#EXTM3U\n"))
        self.status = "201 Created"
        self.assertEqual("HTTP/1.1 401 Access Forbidden",
                         request(self.server.http_port, get(path, self.host))[0].status)
        # A segment is asked about as its stream's playlist is, or a refused player would fetch
        # the media by name.
        n = len(self.auth.requests)
        request(self.server.http_port, get("/live/cam/1.ts?token=t", self.host))
        self.assertEqual(n + 1, len(self.auth.requests))
        self.assertEqual("PUT /live/cam?token=t&type=http&role=player HTTP/1.0",
                         self.request_lines(self.auth.requests[-1])[0])

    def test_flv_plays_ask_alike_whatever_their_framing(self):
        upgrade = ("Upgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n")
        for name, extra in (("http-flv", ""), ("websocket-flv", upgrade)):
            with self.subTest(name):
                self.status = "403 Forbidden"
                text = "GET /live/cam.flv?token=t HTTP/1.1\r\nHost: %s\r\n%s\r\n" % (self.host,
                                                                                     extra)
                n = len(self.auth.requests)
                a = request(self.server.http_port, text, heads_only=True)[0]
                self.assertEqual("HTTP/1.1 401 Access Forbidden", a.status)
                self.assertEqual(n + 1, len(self.auth.requests))
                self.assertTrue(self.request_lines(self.auth.requests[-1])[0].startswith(
                    "PUT /live/cam?token=t&type=http&role=player "))
                # Admitted, the play goes on to look for the stream (there is none).
                self.status = "200 OK"
                a = request(self.server.http_port, text, heads_only=True)[0]
                self.assertEqual("HTTP/1.1 404 Not Found", a.status)

    def test_rtmp_publish_is_admitted_only_on_200(self):
        with RtmpClient("127.0.0.1", self.server.port) as c:
            c.connect()
            c.create_stream()
            c.send_command("publish", 5, None, "cam?key=k1", "live", stream_id=1, csid=8)
            c.wait_closed(timeout=10)
        self.server.wait_log(re.escape("rtmp request auth failed(publisher)."))
        self.assertEqual(
            ["PUT /live/cam?key=k1&type=rtmp&role=publisher HTTP/1.0", "Connection: close",
             "User-Agent: morvalentix-auth/1.0", "Content-Type: text/plain;charset=UTF-8",
             "Content-Length: 0", "", ""],
            self.request_lines(self.auth.requests[-1]))
        self.status = "200 OK"
        with RtmpClient("127.0.0.1", self.server.port) as c:
            c.connect()
            c.create_stream()
            self.assertIn("NetStream.Publish.Start", status_codes(c.publish("cam?key=k1")))


class HttpSignalling(unittest.TestCase):
    def test_wms_relay_to_the_gateway_of_the_stream(self):
        mvtest.need_binary(self)
        gateway_http = ScriptedHttp(
            lambda raw: b"HTTP/1.0 200 OK\r\nContent-Type: application/sdp\r\n\r\nv=0\r\ns=gw\r\n")
        self.addCleanup(gateway_http.close)
        gateway_rtmp = Server(http=False, rtsp=False)
        self.addCleanup(gateway_rtmp.stop)
        server = Server(rtsp=False, extra_top='<webrtc><host rtmp="127.0.0.1:%d" http="127.0.0.1:%d"/>'
                        '</webrtc>' % (gateway_rtmp.port, gateway_http.port))
        self.addCleanup(server.stop)
        pub = Publisher(server.url("cam"), loops=5)
        self.addCleanup(pub.stop)
        url = server.key("cam")
        server.wait_log(re.escape("rtmp-manager add webrtc(%s)." % url), timeout=20)
        host = "127.0.0.1:%d" % server.http_port

        a = request(server.http_port, get("/live/cam.wms?offer=x%20y", host))[0]
        self.assertEqual(("HTTP/1.1 200 OK", "text/plain", b"v=0\r\ns=gw\r\n"),
                         (a.status, a.header("Content-Type"), a.body))
        raw = gateway_http.requests[-1].decode("latin-1").split("\r\n")
        self.assertEqual("GET /live/cam.wms?offer=x%20y HTTP/1.0", raw[0])
        self.assertTrue(raw[1].startswith("Host: "))
        self.assertEqual(["Connection: close", "Rtmp-WebRtc: %s" % url,
                          "User-Agent: morvalentix-auth/1.0",
                          "Content-Type: text/plain;charset=UTF-8", "", ""], raw[2:])
        body = "offer-body"
        a = request(server.http_port, "POST /live/cam.wms HTTP/1.1\r\nHost: %s\r\nContent-Length: %d"
                    "\r\n\r\n%s" % (host, len(body), body))[0]
        self.assertEqual((a.status, a.body), ("HTTP/1.1 200 OK", b"v=0\r\ns=gw\r\n"))

        a = request(server.http_port, get("/live/other.wms", host))[0]
        self.assertEqual("HTTP/1.1 404 Not found stream", a.status)
        gateway_http.close()
        a = request(server.http_port, get("/live/cam.wms", host))[0]
        self.assertEqual("HTTP/1.1 404 Not found sdp", a.status)


class HttpWatch(unittest.TestCase):
    def test_idle_and_slow_connections_are_closed(self):
        mvtest.need_binary(self)
        server = Server(rtsp=False)
        self.addCleanup(server.stop)
        write_file(os.path.join(media_dir(server), "1.ts"), b"x")
        host = "127.0.0.1:%d" % server.http_port
        idle = Conn(server.http_port, timeout=60)
        served = Conn(server.http_port, timeout=60)
        slow = Conn(server.http_port, timeout=60)
        for c in (idle, served, slow):
            self.addCleanup(c.close)
        served.send(get("/live/cam/1.ts", host))
        self.assertEqual(1, len(served.answers(1)))
        slow.send("GET /live/cam/1.ts HTTP/1.1\r\n")
        t0 = time.monotonic()
        # The slow client keeps sending a byte now and then, never finishing its request.
        while time.monotonic() - t0 < 45 and not (idle.closed and served.closed and slow.closed):
            if not slow.closed:
                try:
                    slow.send("X")
                except OSError:
                    pass
            for c in (idle, served, slow):
                c.wait_closed(timeout=1)
        for c in (idle, served, slow):
            self.assertTrue(c.closed)
        self.assertGreater(time.monotonic() - t0, 25)
        server.wait_log(r"closed: idle")
        server.wait_log(r"closed: request not complete in time")


if __name__ == "__main__":
    unittest.main()
