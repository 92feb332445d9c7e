"""The recordings listing, the statistics API and the web files end to end: listings of days and
times from backup files the test writes, the statistics page and stream queries while ffmpeg
publishes, the API token and the loopback check, and web files from a home directory made here,
with their content types and with paths that would leave the home refused."""

import hashlib
import os
import re
import shutil
import socket
import subprocess
import tempfile
import unittest
import urllib.error
import urllib.parse
import urllib.request

import mvtest
from http_util import curl, get_and_head, parse_answers, request, write_file
from mvtest import Publisher, Server, wait_until


def setUpModule():
    mvtest.need_binary(None)


def get(path, host):
    return "GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (path, host)


def get_from(source, port, path, host):
    """One GET sent from the given local address."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.settimeout(10)
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))
        s.sendall(get(path, host).encode())
        data = b""
        while True:
            answers, _ = parse_answers(data)
            if answers:
                return answers[0]
            chunk = s.recv(65536)
            if not chunk:
                raise AssertionError("closed without an answer: %r" % data)
            data += chunk


class ListingAndApi(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(rtsp=False,
                            extra_http='<httpcmd user="admin" pwd="secret"/>')
        cls.host = "127.0.0.1:%d" % cls.server.http_port
        cls.stream_dir = os.path.join(cls.server.dir, "127.0.0.1-%d" % cls.server.port, "rec")
        for day, times in (("2024-05-01", ("13-20-05", "18-00-00")), ("2024-05-02", ("09-15-30",))):
            for t in times:
                for ext, data in ((".m3u8", "#EXTM3U\n"), (".ts", b"\0" * 188), (".info", "")):
                    write_file(os.path.join(cls.stream_dir, day, t + ext), data)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def get(self, path):
        return request(self.server.http_port, get(path, self.host))[0]

    def lines(self, path):
        a = self.get(path)
        self.assertEqual("HTTP/1.1 200 OK", a.status, path)
        self.assertEqual("text/plain", a.header("Content-Type"))
        self.assertTrue(a.body == b"" or a.body.endswith(b"\r\n"), a.body)
        return sorted(a.body.decode().split("\r\n")[:-1])

    def test_listing_of_days_and_times(self):
        stream = "/vod/127.0.0.1-%d/rec" % self.server.port
        # Oldest first, as listed.
        self.assertEqual(b"2024%2D05%2D01\r\n2024%2D05%2D02\r\n", self.get(stream + "?cmd=query").body)
        self.assertEqual(b"13%2D20%2D05\r\n18%2D00%2D00\r\n",
                         self.get(stream + "?cmd=query&day=2024-05-01").body)
        self.assertEqual(["2024%2D05%2D01", "2024%2D05%2D02"], self.lines(stream + "?cmd=query"))
        self.assertEqual(["13%2D20%2D05", "18%2D00%2D00"],
                         self.lines(stream + "?cmd=QUERY&day=2024-05-01"))
        self.assertEqual(["09%2D15%2D30"], self.lines(stream + "?day=2024-05-02&cmd=query"))
        # A day or a stream without recordings lists nothing.
        self.assertEqual([], self.lines(stream + "?cmd=query&day=2023-01-01"))
        self.assertEqual([], self.lines("/vod/127.0.0.1-%d/none?cmd=query" % self.server.port))
        # Nothing outside the media root, and no day that is not a day.
        for path in ("/vod/%2e%2e?cmd=query", "/vod/x/../..?cmd=query",
                     stream + "?cmd=query&day=..", stream + "?cmd=query&day=2024-05-01/..",
                     stream + "?cmd=query&day=%2e%2e%2f%2e%2e"):
            self.assertEqual("HTTP/1.1 404 Not Found", self.get(path).status, path)

    def test_a_recording_made_with_the_default_settings_is_listed_and_plays(self):
        # By default the DASH output keeps the recordings of the "vod" application: the listing
        # names them as it names HLS ones, once the manifest is in place, and each time it lists
        # plays.
        with Publisher(self.server.url("vodrec", app="vod")) as pub:
            code, err = pub.wait(60)
            self.assertEqual(code, 0, err)
        stream = "/vod/%s/vodrec" % mvtest.DEFAULT_VHOST
        days = []
        wait_until(lambda: days.extend(self.lines(stream + "?cmd=query")) or days, 30, "a day")
        self.assertEqual(1, len(days), days)
        day = urllib.parse.unquote(days[0])
        times = []
        wait_until(lambda: times.extend(self.lines("%s?cmd=query&day=%s" % (stream, day))) or times,
                   30, "a recording of %s" % day)
        self.assertEqual(1, len(times), times)
        time_name = urllib.parse.unquote(times[0])
        self.assertRegex(time_name, r"^\d\d-\d\d-\d\d(_\d+)?$")
        a = self.get("/live/vodrec.mpd?day=%s&time=%s" % (day, time_name))
        self.assertRegex(a.status, r"^HTTP/1\.[01] 200 OK$", a)
        self.assertIn(b"<MPD", a.body)

    def test_statistics_and_stream_queries_while_publishing(self):
        with Publisher(self.server.url("cam"), loops=5):
            self.server.wait_log(r"rtmp-manager add publisher\(0x[0-9a-f]+, rtmp://\S+/live/cam\)!",
                                 timeout=30)
            url = self.server.key("cam")
            a = self.get("/api/statistics")
            self.assertEqual(("HTTP/1.1 200 OK", "text/plain"), (a.status, a.header("Content-Type")))
            body = a.body.decode()
            blocks = [body.find(" %s " % n) for n in ("rtmp-manager", "http-manager", "rtsp-manager")]
            self.assertTrue(0 < blocks[0] < blocks[1] < blocks[2], body)
            self.assertIn("rtmp server socket count is : ", body)
            self.assertIn("http server socket count is : ", body)

            self.assertIn(url, self.lines("/api/application"))
            # The stream's lines: the URL, then its statistics lines indented by four spaces.
            a = self.get("/api/application?stream=cam")
            lines = a.body.decode().split("\r\n")
            self.assertEqual(url, lines[0], a.body)
            self.assertGreater(len(lines), 2, a.body)
            self.assertTrue(all(l.startswith("    ") for l in lines[1:-1]), a.body)
            self.assertEqual("", lines[-1])
            counts = self.lines("/api/application?stream=cam&cmd=count")
            self.assertIn("rtmp:0", counts)
            self.play_urls_name_the_asked_host()
        # A stream that is not there: only its URL, and no counts.
        a = self.get("/api/application?stream=nothing")
        self.assertEqual((self.server.key("nothing") + "\r\n").encode(), a.body)
        self.assertEqual([], self.lines("/api/application?stream=nothing&cmd=count"))
        # An /api path that names neither query is answered, not left hanging.
        self.assertEqual("HTTP/1.1 404 Not Found", self.get("/api/other").status)

    def play_urls_name_the_asked_host(self):
        """The stream's play URLs name the host the asking client used: a player that names the
        server differently from the publisher, one behind a proxy on the default port, an
        HTTP/1.0 client without a Host, a Host that is no host."""
        port = self.server.http_port
        ours = "127.0.0.1:%d" % port
        cases = [("Host: %s\r\n" % ours, "HTTP/1.1", ours),
                 ("Host: LOCALHOST:%d\r\n" % port, "HTTP/1.1", "LOCALHOST:%d" % port),
                 ("Host: media.example\r\n", "HTTP/1.1", "media.example"),
                 # Hosts the stream query takes but a play URL cannot carry: our own address.
                 ("Host: [::1]:%d\r\n" % port, "HTTP/1.0", ours),
                 ("Host: _default_\r\n", "HTTP/1.1", ours)]
        # Ports no client can use (0, past 65535, leading zeros): our own address as well, and
        # the stream is still found.
        cases += [("Host: h:%s\r\n" % p, "HTTP/1.1", ours)
                  for p in ("99999", "65536", "0", "00080", "080")]
        # Asked twice each: an answer must not change what the next one says.
        for head, version, authority in cases + cases:
            with self.subTest(host=head):
                a = request(port, "GET /api/application?stream=cam %s\r\n%s\r\n" % (version, head))[0]
                self.assertTrue(a.body.startswith((self.server.key("cam") + "\r\n").encode()), a.body)
                urls = re.findall(r"url: (\S+?)\)", a.body.decode())
                self.assertIn("http://%s/live/cam.flv" % authority, urls, a.body)
                self.assertIn("ws://%s/live/cam" % authority, urls, a.body)
                self.assertEqual([], [u for u in urls if "://%s/" % authority not in u], a.body)

    def test_token_is_the_whole_digest(self):
        digest = hashlib.md5(b"adminsecret").hexdigest()
        for token, status in ((digest, 200), (digest[:8], 404), (digest[3], 404),
                              (digest.upper(), 404), (digest + "0", 404), ("x", 404)):
            a = self.get("/api/statistics?token=" + token)
            self.assertEqual(status, int(a.status.split()[1]), token)
            if status == 404:
                self.assertEqual(("HTTP/1.1 404 Not Found", b""), (a.status, a.body))
        with urllib.request.urlopen("http://%s/api/statistics?token=%s" % (self.host, digest),
                                    timeout=10) as r:
            self.assertIn(b"rtmp-manager", r.read())
        with self.assertRaises(urllib.error.HTTPError) as e:
            urllib.request.urlopen("http://%s/api/application?token=%s" % (self.host, digest[:31]),
                                   timeout=10)
        self.assertEqual(404, e.exception.code)

    def test_every_loopback_address_is_loopback(self):
        # 127.0.0.2 holds no "127.0.0.1" in its text and is still this machine.
        a = get_from("127.0.0.2", self.server.http_port, "/api/statistics", self.host)
        self.assertEqual("HTTP/1.1 200 OK", a.status)


class ListedUrlsPlay(unittest.TestCase):
    """Every play URL the stream query lists plays with a real client as listed: asked over HTTP
    (RTSP plain) and over HTTPS (RTSPS on), by the address, by a name, and by a Host that is no
    host (our own address instead)."""

    def server(self, tls):
        key, cert = mvtest.tls_files(self)
        sport = mvtest.free_port()
        srv = Server(extra_top="<ssl><serverkey>%s</serverkey><servercert>%s</servercert></ssl>"
                     % (key, cert),
                     extra_http="<ssl>%s</ssl><sport>%d</sport>" % (str(tls).lower(), sport),
                     extra_rtsp="<ssl>%s</ssl>" % str(tls).lower())
        self.addCleanup(srv.stop)
        srv.sport = sport
        return srv

    def plays(self, url):
        """What is wrong with playing `url` ("" when it plays)."""
        if url.startswith(("ws://", "wss://")):
            # The upgrade: 101, then binary frames whose payload is the FLV stream.
            rc, out, err = curl("-k", "-i", "--max-time", "3", "--http1.1", "-o", "-",
                                "-H", "Connection: Upgrade", "-H", "Upgrade: websocket",
                                "-H", "Sec-WebSocket-Version: 13",
                                "-H", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
                                "http" + url[2:])
            head = out.split(b"\r\n", 1)[0]
            upgraded = head.startswith(b"HTTP/1.1 101") and b"FLV" in out
            return "" if upgraded else "%r %s" % (head, err)
        args = ["ffprobe", "-v", "error", "-rw_timeout", "10000000", "-count_packets",
                "-show_entries", "stream=codec_type,nb_read_packets", "-of", "csv=p=0"]
        if url.startswith("rtsp"):
            args += ["-rtsp_transport", "tcp"]
        r = subprocess.run(args + ["-read_intervals", "%+2", url], capture_output=True, timeout=90)
        kinds = {line.split(",")[0] for line in r.stdout.decode().split()}
        if r.returncode != 0 or not {"video", "audio"} <= kinds:
            return "exit %d, %s, %s" % (r.returncode, kinds, r.stderr.decode("utf-8", "replace"))
        return ""

    def test_every_listed_url_plays(self):
        for tls in (False, True):
            srv = self.server(tls)
            port = srv.sport if tls else srv.http_port
            scheme = "https" if tls else "http"
            with Publisher(srv.url("cam"), loops=-1):
                srv.wait_log(r"rtmp-app\(\S+\) inital video sps_pps")
                # HLS and DASH list their first segments a few seconds in.
                for ext in (".m3u8", ".mpd"):
                    url = "%s://127.0.0.1:%d/live/cam%s" % (scheme, port, ext)
                    wait_until(lambda: curl("-k", "-f", "-o", "/dev/null", url)[0] == 0, 60, url)
                for host, authority in (("127.0.0.1:%d" % port, "127.0.0.1:%d" % port),
                                        ("localhost:%d" % port, "localhost:%d" % port),
                                        ("a b", "127.0.0.1:%d" % port)):
                    with self.subTest(tls=tls, host=host):
                        rc, body, err = curl("-k", "-H", "Host: " + host,
                                             "%s://127.0.0.1:%d/api/application?stream=cam"
                                             % (scheme, port))
                        self.assertEqual(rc, 0, err)
                        text = body.decode()
                        listed = dict(re.findall(r"^    ([\w-]+)\(obj: [^)]*url: (\S+?)\)\r?$",
                                                 text, re.M))
                        hostname = authority.split(":")[0]
                        rtsp = "%s://%s:%d/live/cam" % ("rtsps" if tls else "rtsp", hostname,
                                                        srv.rtsp_port)
                        self.assertEqual(listed, {
                            scheme + "-flv": "%s://%s/live/cam.flv" % (scheme, authority),
                            "websock-flv": "%s://%s/live/cam" % ("wss" if tls else "ws", authority),
                            scheme + "-hls": "%s://%s/live/cam.m3u8" % (scheme, authority),
                            scheme + "-dash": "%s://%s/live/cam.mpd" % (scheme, authority),
                            "rtsp-rtmp": rtsp}, text)
                        if host.startswith("a b"):
                            continue  # the same URLs as by the address
                        for label, url in sorted(listed.items()):
                            self.assertEqual(self.plays(url), "", "%s %s" % (label, url))
            srv.stop()


class ApiWithoutCredentials(unittest.TestCase):
    def test_token_access_is_off(self):
        with Server(rtsp=False) as server:
            host = "127.0.0.1:%d" % server.http_port
            empty = hashlib.md5(b"").hexdigest()
            # The digest of nothing is no key; a loopback peer passes on its own.
            for path in ("/api/statistics", "/api/statistics?token=" + empty):
                a = request(server.http_port, get(path, host))[0]
                self.assertEqual("HTTP/1.1 200 OK", a.status, path)


class WebFiles(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.outer = tempfile.mkdtemp(prefix="mv-e2e-web-")
        home = os.path.join(cls.outer, "www")
        cls.files = {
            "index.html": b"<html>home</html>",
            "app/main.js": b"console.log(1);",
            "app/style.css": b"body{}",
            "favicon.ico": bytes(range(256)) * 300,
            "empty.html": b"",
            "dir.html/inside": b"a directory is no page",
        }
        for name, data in cls.files.items():
            write_file(os.path.join(home, name), data)
        write_file(os.path.join(cls.outer, "secret.html"), b"secret")
        try:
            cls.server = Server(rtsp=False, extra_http="<home>%s</home>" % home)
        except Exception:
            shutil.rmtree(cls.outer, ignore_errors=True)
            raise
        cls.host = "127.0.0.1:%d" % cls.server.http_port

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.outer, ignore_errors=True)

    def get(self, path):
        return request(self.server.http_port, get(path, self.host))[0]

    def test_files_with_their_types(self):
        for path, name, ctype in (("/", "index.html", "text/html"),
                                  ("/index.html", "index.html", "text/html"),
                                  ("/app/main.js", "app/main.js", "text/javascript"),
                                  ("/app/style.css", "app/style.css", "text/css"),
                                  ("/favicon.ico", "favicon.ico", "application/octet-stream")):
            a = self.get(path)
            self.assertEqual("HTTP/1.1 200 OK", a.status, path)
            self.assertEqual(ctype, a.header("Content-Type"), path)
            self.assertEqual(str(len(self.files[name])), a.header("Content-Length"), path)
            self.assertEqual(self.files[name], a.body, path)
        rc, out, err = curl("http://%s/favicon.ico" % self.host)
        self.assertEqual((0, self.files["favicon.ico"]), (rc, out), err)

    def test_head_of_a_file_is_its_get_without_the_body(self):
        for path in ("/", "/index.html", "/app/main.js", "/favicon.ico", "/none.html",
                     "/empty.html"):
            with self.subTest(path):
                got, head, open_after = get_and_head(self.server.http_port, self.host, path)
                self.assertEqual(got.status, head.status)
                same = lambda a: [(n, v) for n, v in a.headers if n != "Date"]
                self.assertEqual(same(got), same(head))
                self.assertEqual(got.header("Connection") != "close", open_after)

    def test_missing_empty_and_outside_files(self):
        paths = ["/none.html", "/empty.html", "/dir.html", "/../secret.html", "/%2e%2e/secret.html",
                 "/app/%2e%2e/%2e%2e/secret.html", "/app/..%2f..%2fsecret.html",
                 "/..%5csecret.html", "/index.html%00.html"]
        for path in paths:
            a = self.get(path)
            self.assertEqual(("HTTP/1.1 404 Not found", b""), (a.status, a.body), path)
        rc, out, err = curl("--path-as-is", "http://%s/../secret.html" % self.host)
        self.assertEqual(0, rc, err)
        self.assertNotIn(b"secret", out)


if __name__ == "__main__":
    unittest.main()
