"""Text a peer sends (stream names, RTMP connect fields, HTTP paths and headers, RTSP URLs and
SDP fields) reaches the server's log shown, not written: a CR LF, an ESC sequence or a byte that
is not UTF-8 never starts a line of its own or reaches an operator's terminal."""

import re
import socket
import unittest

import mvtest
from mvtest import Server, wait_until
from rtmp_client import RtmpClient
from rtsp_client import RtspClient

# What an attacker would like the log to hold as a line of its own.
FORGED = "rtmp-publisher(obj: 0x1, ip: 6.6.6.6:1) publish forged"
# The control bytes and malformed UTF-8 sent around it.
NASTY = "\r\n" + FORGED + "\x1b[31m\x07\x7f\t\x0b\x0c"
NASTY_BYTES = b"\r\n" + FORGED.encode() + b"\x1b[2J\xff\xc3(\xc2\x85\xe2\x80\xa8\x00!"
# How that stands in the log, up to the NUL (which ends the text a diagnostic takes).
SHOWN_BYTES = FORGED + r"\x1B[2J\xFF\xC3(\xC2\x85\xE2\x80\xA8"
# The same in a URL: percent-encoded, since a raw CR LF would end the request line.
NASTY_URL = "%0D%0A" + FORGED.replace(" ", "%20") + "%1B%5B2J%7F%C3(%E2%80%A8"


def http_exchange(port, request):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(request)
        s.shutdown(socket.SHUT_WR)
        try:
            while s.recv(65536):
                pass
        except OSError:
            pass


class LogLinesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        mvtest.need_binary(cls)
        cls.server = Server()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def raw_log(self):
        with open(self.server.log_path, "rb") as f:
            return f.read()

    def assert_shown_not_written(self, since, expect):
        """Every line written since `since` is whole: no control byte but its newline, UTF-8
        throughout, and the forged text never at the start of a line. `expect` lists texts
        (regular expressions) that must stand in the log, each within one line: the events were
        logged at all, with what the peer sent shown."""
        rxs = [re.compile(p) for p in expect]

        def all_logged():
            lines = self.raw_log()[since:].decode("utf-8", "replace").split("\n")
            return all(any(rx.search(line) for line in lines) for rx in rxs)
        try:
            wait_until(all_logged, mvtest.START_S, "the events' lines")
        except AssertionError:
            pass  # named below, with the log
        data = self.raw_log()[since:]
        bad = sorted({b for b in data if (b < 0x20 and b != 0x0A) or b == 0x7F})
        self.assertEqual(bad, [], "raw control bytes in the log:\n%r" % data)
        text = data.decode("utf-8")  # strict: any malformed byte fails here
        for ch in "\x85\u2028\u2029":
            self.assertNotIn(ch, text)
        lines = text.split("\n")
        for line in lines:
            self.assertFalse(line.startswith(FORGED), "a forged line: %r" % line)
        for rx in rxs:
            self.assertTrue(any(rx.search(line) for line in lines),
                            "no line matches %r in:\n%s" % (rx.pattern, text))

    def test_rtmp_names_and_connect_fields(self):
        since = len(self.raw_log())
        with RtmpClient("127.0.0.1", self.server.port) as c:
            c.connect()
            c.send_command("publish", c.tid(), None, "cam" + NASTY, "live", stream_id=1, csid=8)
            c.wait_closed()
        with RtmpClient("127.0.0.1", self.server.port) as c:
            c.connect()
            c.send_command("play", c.tid(), None, "cam" + NASTY, -2, stream_id=1, csid=8)
            c.wait_closed()
        with RtmpClient("127.0.0.1", self.server.port) as c:
            c.send_command("connect", c.tid(),
                           {"app": "live" + NASTY, "tcUrl": "rtmp://h/live" + NASTY})
            c.wait_closed()
        self.assert_shown_not_written(since, [
            re.escape(r"publish cam\x0D\x0A" + FORGED + r"\x1B[31m\x07\x7F\x09\x0B\x0C"),
        ])

    def test_http_paths_and_headers(self):
        since = len(self.raw_log())
        port = self.server.http_port
        for path in ("/live/a%s.flv" % NASTY_URL, "/live/a%s.m3u8" % NASTY_URL,
                     "/live/a%s.mpd" % NASTY_URL, "/live/a%s/index.html" % NASTY_URL):
            http_exchange(port, ("GET %s HTTP/1.1\r\nHost: h\r\n\r\n" % path).encode())
        http_exchange(port, b"GET /live/b" + NASTY_BYTES + b".flv HTTP/1.1\r\nHost: h\r\n\r\n")
        http_exchange(port, b"GET /live/c.flv HTTP/1.1\r\nHost: h\r\nUser-Agent: ua" +
                      NASTY_BYTES[2:] + b"\r\n\r\n")
        self.assert_shown_not_written(since, [
            re.escape(r"(User-Agent: ua" + SHOWN_BYTES),
        ])

    def test_rtsp_urls_and_sdp(self):
        since = len(self.raw_log())
        port = self.server.rtsp_port
        base = "rtsp://127.0.0.1:%d/live/" % port
        with RtspClient(port) as r:
            r.request("OPTIONS", base + "a" + NASTY_URL)
            r.request("DESCRIBE", base + "a" + NASTY_URL)
            sdp = (b"v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=" + NASTY_BYTES[2:] +
                   b"\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\n"
                   b"a=rtpmap:96 X\x1b[2J\xff\xc3(\xc2\x85\xe2\x80\xa8\x7f/90000\r\n"
                   b"a=control:track0\r\n")
            r.request("ANNOUNCE", base + "s",
                      headers=[("Content-Type", "application/sdp")], body=sdp)
        with RtspClient(port) as r:
            # No version after the URL: the request line is refused and shown.
            r.send_raw(b"DESCRIBE " + base.encode() + b"b" + NASTY_BYTES[2:] +
                       b"\r\nCSeq: 1\r\n\r\n")
            try:
                r.read_reply()
            except (OSError, ConnectionError):
                pass
        self.assert_shown_not_written(since, [
            # The codec name is taken in lower case.
            re.escape(r"video codec(x\x1B[2j\xFF\xC3(\xC2\x85\xE2\x80\xA8\x7F)"),
            re.escape(r"bad rtsp header(DESCRIBE " + base + "b" + SHOWN_BYTES),
        ])


if __name__ == "__main__":
    unittest.main()
