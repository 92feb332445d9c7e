"""One stream, whatever address a client uses for it: a stream published over RTMP or RTSP under
one spelling of this machine's address plays over every output under the others (127.0.0.1,
localhost in any case, another loopback address standing in for the machine's LAN address, with
and without the port), and a second publisher of the same stream is refused under every spelling.
"""

import concurrent.futures
import fcntl
import os
import re
import shutil
import socket
import ssl
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

import mvtest
from http_util import AuthService
from mvtest import Publisher, Server, wait_until
from rtmp_client import ConnectionClosed, RtmpClient, status_codes
from rtsp_client import RtspClient, sdp

# The hosts a client may name this machine by. 127.0.0.2 is routed to the loopback interface like
# the machine's LAN address would be, without sending a packet anywhere else. Spellings a resolver
# may not take ("localhost.") are sent in Host headers and RTSP URLs by the raw clients.
HOSTS = ("127.0.0.1", "localhost", "LOCALHOST", "127.0.0.2")
DEFAULT_PORTS_LOCK = "/tmp/morvalentix-default-ports.lock"


def setUpModule():
    mvtest.need_binary(None)


def frames_played(url, extra=(), timeout=60):
    """ffmpeg as a player of `url`: the number of video frames it received (up to 10)."""
    # RTSP has no I/O time-out option; the process time-out bounds it.
    wait = [] if url.startswith("rtsp") else ["-rw_timeout", "15000000"]
    cmd = ["ffmpeg", "-nostdin", "-v", "error"] + wait + list(extra) + [
        "-i", url, "-map", "0:v:0", "-frames:v", "10", "-c", "copy", "-f", "framecrc", "-"]
    try:
        r = subprocess.run(cmd, capture_output=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return 0, "timed out"
    lines = [l for l in r.stdout.decode("latin-1").splitlines() if l and not l.startswith("#")]
    return len(lines), r.stderr.decode("utf-8", "replace")


def websocket_flv(connect_host, port, host_header, name, timeout=10):
    """A WebSocket-FLV player whose Host header names the server as given: the payload of its
    first binary frame (the FLV header), or the status line when it was refused."""
    s = socket.create_connection((connect_host, port), timeout=timeout)
    try:
        s.sendall(("GET /live/%s HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\n"
                   "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                   "Sec-WebSocket-Version: 13\r\n\r\n" % (name, host_header)).encode())
        data = b""
        deadline = time.monotonic() + timeout

        def need(n):
            nonlocal data
            while len(data) < n:
                if time.monotonic() > deadline:
                    raise socket.timeout("websocket frame")
                got = s.recv(65536)
                if not got:
                    raise ConnectionError("closed: %r" % data[:80])
                data += got

        while b"\r\n\r\n" not in data:
            need(len(data) + 1)
        head, data = data.split(b"\r\n\r\n", 1)
        status = head.split(b"\r\n")[0].decode()
        if " 101 " not in status:
            return status
        need(2)
        n, at = data[1] & 0x7F, 2
        if n == 126:
            need(4)
            n, at = int.from_bytes(data[2:4], "big"), 4
        elif n == 127:
            need(10)
            n, at = int.from_bytes(data[2:10], "big"), 10
        need(at + n)
        return data[at:at + n]
    finally:
        s.close()


class IdentityCase:
    """What one output table runs: a stream published under one spelling, played over every
    output under the others."""

    def plays(self, server, name, rtmp_port, http_port, rtsp_port):
        """(what, check) for every output and host spelling; check() gives (ok, detail)."""

        def port(p, default):
            return "" if p == default else ":%d" % p

        rows = []
        for i, host in enumerate(HOSTS):
            # Each output is played under two spellings, and each spelling serves several outputs.
            h1, h2 = host, HOSTS[(i + 1) % len(HOSTS)]
            if i % 2 == 0:
                rows.append(("rtmp " + h1, lambda h=h1: frames_played(
                    "rtmp://%s%s/live/%s" % (h, port(rtmp_port, 1935), name))))
                rows.append(("http-flv " + h2, lambda h=h2: frames_played(
                    "http://%s%s/live/%s.flv" % (h, port(http_port, 80), name))))
                rows.append(("hls " + h1, lambda h=h1: frames_played(
                    "http://%s%s/live/%s.m3u8" % (h, port(http_port, 80), name))))
            else:
                rows.append(("dash " + h1, lambda h=h1: frames_played(
                    "http://%s%s/live/%s.mpd" % (h, port(http_port, 80), name))))
                rows.append(("rtsp " + h2, lambda h=h2: frames_played(
                    "rtsp://%s%s/live/%s" % (h, port(rtsp_port, 554), name),
                    ["-rtsp_transport", "tcp"])))
            connect = "127.0.0.2" if h1 == "127.0.0.2" else "127.0.0.1"
            # The Host header as browsers send it: with the port, or without it.
            for header in ("%s:%d" % (h1, http_port), h1.upper() + "."):
                rows.append(("websocket-flv Host: " + header,
                             lambda c=connect, hh=header: websocket_flv(c, http_port, hh, name)))
        return rows

    def run_rows(self, rows):
        with concurrent.futures.ThreadPoolExecutor(max_workers=6) as pool:
            futures = [(what, pool.submit(check)) for what, check in rows]
            for what, f in futures:
                got = f.result()
                with self.subTest(what):
                    if what.startswith("websocket"):
                        self.assertTrue(isinstance(got, bytes) and got.startswith(b"FLV"), got)
                    else:
                        frames, err = got
                        self.assertGreaterEqual(frames, 10, err)

    def impostors(self, server, name, rtsp_port, rtmp_port, with_port=True):
        """Second publishers of `name` under every spelling: RTSP ANNOUNCE and RTMP publish, each
        refused with its protocol's refusal. A free name under the same spellings is taken, so
        the refusals are for the stream and nothing else."""
        p = ":%d" % rtsp_port if with_port else ""
        spellings = ["rtsp://127.0.0.1%s/live/%s" % (p, name),
                     "rtsp://localhost%s/live/%s" % (p, name),
                     "rtsp://LOCALHOST%s/live/%s" % (p, name),
                     "rtsp://localhost./live/%s" % name,
                     "rtsp://127.0.0.1/live/%s" % name,
                     "rtsp://127.0.0.2%s/live/%s/" % (p, name),
                     "rtsp://127.0.0.1%s//live//%s" % (p, name),
                     "rtsp://[::1]:554/live/%s?key=x" % name]
        for url in spellings:
            with self.subTest(announce=url):
                with RtspClient(rtsp_port) as c:
                    r = c.request("ANNOUNCE", url, [("Content-Type", "application/sdp")], sdp())
                    self.assertEqual(403, r.status)
        tcurls = ["rtmp://LOCALHOST.:%d/live" % rtmp_port, "rtmp://127.0.0.2/live",
                  "rtmps://localhost:443/vod"]
        for tcurl in tcurls:
            for stream in (name, name + "/", "/" + name + "?key=1"):
                with self.subTest(tcurl=tcurl, stream=stream):
                    with RtmpClient("127.0.0.1", rtmp_port) as c:
                        c.connect(tcurl=tcurl, app=tcurl.rsplit("/", 1)[1])
                        c.send_command("publish", c.tid(), None, stream, "live", stream_id=1,
                                       csid=8)
                        codes = [m.amf()[3].get("code") for m in c.wait_closed()
                                 if m.type_id == 20 and len(m.amf()) > 3
                                 and isinstance(m.amf()[3], dict)]
                        self.assertIn("NetStream.Publish.BadName", codes)
        # The control: the same request for a free name is accepted.
        with RtspClient(rtsp_port) as c:
            r = c.request("ANNOUNCE", "rtsp://LOCALHOST%s/live/%s-free/" % (p, name),
                          [("Content-Type", "application/sdp")], sdp())
            self.assertEqual(200, r.status)


class StreamIdentityTest(IdentityCase, unittest.TestCase):
    def start(self, convert):
        # With RTMP conversion an RTSP push feeds every output; without it, RTSP players only.
        self.server = Server(extra_http="<hlssegment>1</hlssegment>",
                             extra_rtsp="<hasrtmp>%s</hasrtmp>" % ("true" if convert else "false"))
        self.addCleanup(self.server.stop)
        return self.server

    def publish_and_wait(self, url, name, files=True):
        pub = Publisher(url, loops=-1)
        self.addCleanup(pub.stop)
        d = self.server.stream_dir(name)
        if files:
            wait_until(lambda: os.path.exists(os.path.join(d, "live.m3u8"))
                       and os.path.exists(os.path.join(d, "live.mpd")), 30,
                       "the playlists of " + name)
        else:
            self.server.wait_log(r"rtsp-manager add publisher\(0x[0-9a-f]+, %s\)!"
                                 % self.server.key(name, scheme="rtsp"), 30)
        return pub

    def test_rtmp_and_rtsp_publishes_play_under_every_spelling(self):
        s = self.start(convert=True)
        self.publish_and_wait("rtmp://localhost:%d/live/byrtmp" % s.port, "byrtmp")
        self.publish_and_wait("rtsp://127.0.0.2:%d/live/byrtsp" % s.rtsp_port, "byrtsp")
        # One registry entry each, under the identity.
        s.wait_log(r"rtmp-manager add publisher\(0x[0-9a-f]+, %s\)!" % s.key("byrtmp"))
        s.wait_log(r"rtmp-manager add publisher\(0x[0-9a-f]+, %s\)!" % s.key("byrtsp"))
        rows = (self.plays(s, "byrtmp", s.port, s.http_port, s.rtsp_port)
                + self.plays(s, "byrtsp", s.port, s.http_port, s.rtsp_port))
        self.run_rows(rows)
        # With conversion on, the RTSP push is the RTMP side's publisher too.
        self.impostors(s, "byrtsp", s.rtsp_port, s.port)
        self.assertTrue(s.alive())

    def test_second_publishers_are_refused_under_every_spelling(self):
        # Conversion off: the RTSP push and the RTMP publisher live on their own sides, and each
        # side still refuses the other's stream.
        s = self.start(convert=False)
        self.publish_and_wait(s.rtsp_url("cam3"), "cam3", files=False)
        self.publish_and_wait("rtmp://127.0.0.2:%d/live/cam4" % s.port, "cam4")
        # A push to "vod" is the stream live/cam5, under the same rule.
        self.publish_and_wait(s.rtsp_url("cam5", app="vod"), "cam5", files=False)
        for name in ("cam3", "cam4", "cam5"):
            self.impostors(s, name, s.rtsp_port, s.port)
        # The RTSP-only pushes are offered over RTSP alone: no FLV viewer joins them, no packager
        # writes them (nor records the "vod" one).
        for name in ("cam3", "cam5"):
            with self.assertRaises(urllib.error.HTTPError) as refused:
                urllib.request.urlopen("http://127.0.0.1:%d/live/%s.flv" % (s.http_port, name),
                                       timeout=10)
            self.assertEqual(404, refused.exception.code)
            for made in ("live.m3u8", "vod.mpd"):
                self.assertFalse(os.path.exists(os.path.join(s.stream_dir(name), made)))
        # RTSP players of each, under another spelling, get the one publisher's media.
        self.run_rows([(
            "rtsp %s" % name, lambda n=name: frames_played(
                "rtsp://LOCALHOST:%d//live/%s/" % (s.rtsp_port, n), ["-rtsp_transport", "tcp"]))
            for name in ("cam3", "cam4", "cam5")])
        self.assertTrue(s.alive())


# ---- "vod" is the live stream, recorded -------------------------------------------------------

# What cameras and OBS send: 30 fps with B-frames, a key frame a second; small pictures keep six
# publishes and their readers cheap.
mvtest.CLIP_KINDS.setdefault("vod-b30", ("clip-vod-b30.flv", [
    "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30",
    "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
    "-t", "6", "-c:v", "libx264", "-preset", "veryfast", "-profile:v", "main", "-bf", "2",
    "-g", "30", "-keyint_min", "30", "-sc_threshold", "0", "-pix_fmt", "yuv420p",
    "-c:a", "aac", "-b:a", "64k", "-ac", "2", "-f", "flv"]))
INGESTS = ("rtmp", "rtsp-tcp", "rtsp-udp")
APPS = ("live", "vod")


def refusals(server, name):
    """What a second publisher of live/NAME gets on every side and under both applications:
    {(side, app): RTSP status or whether RTMP answered NetStream.Publish.BadName}."""
    got = {}
    for app in APPS:
        with RtspClient(server.rtsp_port) as c:
            got[("rtsp", app)] = c.request("ANNOUNCE", server.rtsp_url(name, app=app),
                                           [("Content-Type", "application/sdp")], sdp()).status
        with RtmpClient("127.0.0.1", server.port) as c:
            c.connect(tcurl="rtmp://127.0.0.1:%d/%s" % (server.port, app), app=app)
            c.send_command("publish", c.tid(), None, name, "live", stream_id=1, csid=8)
            codes = [m.amf()[3].get("code") for m in c.wait_closed()
                     if m.type_id == 20 and len(m.amf()) > 3 and isinstance(m.amf()[3], dict)]
            got[("rtmp", app)] = "NetStream.Publish.BadName" in codes
    return got


class VodIsTheLiveStreamTest(IdentityCase, unittest.TestCase):
    """A publish to "vod" is the stream live/NAME plus its recordings, whichever ingest brings it:
    RTMP, RTSP over TCP and RTSP over UDP each publish one stream to "live" and one to "vod", all
    at once; every output plays each at its /live/ URL, a second publisher of any of them is
    refused on both sides under both applications, and only the "vod" ones are recorded: their
    recordings are listed and play."""

    def test_every_ingest_to_live_and_vod(self):
        s = Server(extra_http="<hlsduration>1</hlsduration><dashduration>1</dashduration>",
                   extra_rtsp="<hasrtmp>true</hasrtmp>")
        self.addCleanup(s.stop)
        pubs = {}
        for ingest in INGESTS:
            for app in APPS:
                name = ingest.replace("-", "") + app
                url = s.url(name, app=app) if ingest == "rtmp" else s.rtsp_url(name, app=app)
                pubs[name] = (app, Publisher(url, loops=-1, kind="vod-b30",
                                             transport=ingest[5:] or "tcp"))
                self.addCleanup(pubs[name][1].stop)
        for name in pubs:
            # One registry entry, the live application's, whatever application the push named.
            s.wait_log(r"rtmp-manager add publisher\(0x[0-9a-f]+, %s\)!" % re.escape(s.key(name)))
            d = s.stream_dir(name)
            wait_until(lambda: os.path.exists(os.path.join(d, "live.m3u8"))
                       and os.path.exists(os.path.join(d, "live.mpd")), 30, "the lists of " + name)
        self.assertNotIn("/vod/", "".join(l for l in s.lines() if "add publisher" in l))

        live = "http://127.0.0.1:%d/live/%s" % (s.http_port, "%s")
        rows = []
        for name in pubs:
            rows += [
                ("rtmp " + name, lambda n=name: frames_played(s.url(n))),
                ("http-flv " + name, lambda n=name: frames_played(live % n + ".flv")),
                ("websocket-flv " + name, lambda n=name: websocket_flv(
                    "127.0.0.1", s.http_port, "127.0.0.1:%d" % s.http_port, n)),
                ("hls " + name, lambda n=name: frames_played(live % n + ".m3u8")),
                ("dash " + name, lambda n=name: frames_played(live % n + ".mpd")),
                ("rtsp-tcp " + name, lambda n=name: frames_played(
                    s.rtsp_url(n), ["-rtsp_transport", "tcp"])),
                ("rtsp-udp " + name, lambda n=name: frames_played(
                    s.rtsp_url(n), mvtest.rtsp_transport_options("udp"))),
            ]
        self.run_rows(rows)

        want = {(side, app): 403 if side == "rtsp" else True
                for side in ("rtsp", "rtmp") for app in APPS}
        for name in pubs:
            with self.subTest(second_publisher=name):
                self.assertEqual(want, refusals(s, name))

        # The publishers end as an operator ends them: each "vod" stream's recording is made.
        for _, pub in pubs.values():
            pub.interrupt()
        listing = "http://127.0.0.1:%d/vod/%s/%s?cmd=query%s"

        def lines(name, day=""):
            with urllib.request.urlopen(listing % (s.http_port, mvtest.DEFAULT_VHOST, name, day),
                                        timeout=10) as r:
                return r.read().decode().split("\r\n")[:-1]

        recordings = [n for n, (app, _) in pubs.items() if app == "vod"]
        for name in recordings:
            with self.subTest(recording=name):
                days = wait_until(lambda n=name: lines(n), 30, "a day of " + name)
                self.assertEqual(1, len(days), days)
                day = urllib.parse.unquote(days[0])
                times = wait_until(lambda n=name: lines(n, "&day=" + day), 30, "a time of " + name)
                frames, err = frames_played("%s.mpd?day=%s&time=%s" % (
                    live % name, day, urllib.parse.unquote(times[-1])))
                self.assertGreaterEqual(frames, 10, err)
        # The "live" ones, which ended with them, have none.
        for name in set(pubs) - set(recordings):
            self.assertEqual([], lines(name), name)
        self.assertTrue(s.alive())


# ---- authorisation under every spelling ------------------------------------------------------

def cam1_players_refused(path):
    """The authorisation rule of these tests: cam1's publisher is let in and its players are
    refused, whatever they are asked about; every other path is admitted."""
    return not (path.split("?")[0] == "/live/cam1" and "role=player" in path)


def tls_wrap(sock):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx.wrap_socket(sock)


def rtmp_media(port, tls, tcurl, name, seconds=2.0, enough=0):
    """An RTMP(S) player: the audio and video messages it got within `seconds` of its play, or
    as soon as it got `enough` of them (0: the whole window)."""
    c = RtmpClient("127.0.0.1", port, handshake=False)
    try:
        if tls:
            c.sock = tls_wrap(c.sock)
            c.sock.settimeout(c.timeout)
        c.handshake()
        c.connect(app=tcurl.rsplit("/", 1)[1], tcurl=tcurl)
        c.send_command("play", c.tid(), None, name, -2, stream_id=1, csid=8)
        media = 0
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            m = c.read_message(timeout=max(0.05, deadline - time.monotonic()))
            if m is not None and m.type_id in (8, 9):
                media += 1
                if media == enough:
                    break
    except (ConnectionClosed, OSError):
        pass
    finally:
        c.close()
    return media


def rtsp_media(port, tls, url, seconds=2.0):
    """An RTSP(S) player over interleaved TCP: (DESCRIBE's status, RTP packets got after PLAY)."""
    c = RtspClient(port)
    try:
        if tls:
            c.sock = tls_wrap(c.sock)
        r = c.request("DESCRIBE", url, [("Accept", "application/sdp")])
        if r.status != 200:
            return r.status, 0
        controls = re.findall(r"a=control:(\S+)", r.body.decode("latin-1"))
        track = [t for t in controls if t != "*"][0]
        s = c.request("SETUP", track if "://" in track else url + "/" + track,
                      [("Transport", "RTP/AVP/TCP;unicast;interleaved=0-1")])
        p = c.request("PLAY", url, [("Session", (s.header("Session") or "").split(";")[0])])
        c.read_frames(seconds)
        return p.status, len(c.frames)
    except (ConnectionError, OSError):
        return 0, 0
    finally:
        c.close()


def http_get(port, target, host, upgrade=False, seconds=2.0):
    """A raw GET: its status line and every byte the server sent within `seconds`."""
    extra = ("Upgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
             if upgrade else "")
    s = socket.create_connection(("127.0.0.1", port), timeout=seconds)
    data = b""
    try:
        s.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\n%s\r\n" % (target, host, extra)).encode())
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            s.settimeout(max(0.05, deadline - time.monotonic()))
            try:
                got = s.recv(65536)
            except socket.timeout:
                break
            if not got:
                break
            data += got
            # A whole answer with a length is all there is to see.
            head, _, body = data.partition(b"\r\n\r\n")
            n = re.search(rb"Content-Length: (\d+)", head, re.I)
            if n and len(body) >= int(n.group(1)):
                break
    except OSError:
        pass
    finally:
        s.close()
    return data.split(b"\r\n", 1)[0].decode("latin-1"), data


def make_tls_files(test):
    key, cert = mvtest.tls_files(test)
    return "<ssl><serverkey>%s</serverkey><servercert>%s</servercert></ssl>" % (key, cert)


# How a client may spell the stream /live/<name>: (what, the path with `sfx` after the name).
# Each is asked about, and refused, as the stream itself; "." and ".." are refused outright.
PATH_SPELLINGS = [
    ("trailing /", lambda n, sfx: "/live/%s/%s" % (n, sfx)),
    ("//", lambda n, sfx: "/live//%s%s" % (n, sfx)),
    ("leading //", lambda n, sfx: "//live/%s%s" % (n, sfx)),
    ("./", lambda n, sfx: "/live/./%s%s" % (n, sfx)),
    ("x/../", lambda n, sfx: "/live/x/../%s%s" % (n, sfx)),
    ("query", lambda n, sfx: "/live/%s%s?token=t" % (n, sfx)),
]
# The host as a client may name it: case, trailing dot, another loopback address, port or none.
HOST_SPELLINGS = ["LOCALHOST:%d", "127.0.0.1", "localhost.:%d", "127.0.0.2", "Localhost"]


class AuthorisationUnderEverySpellingTest(unittest.TestCase):
    """A service that refuses cam1's players: no spelling of cam1 gets a byte of its media on any
    side, while a stream the service admits plays under the same spellings' plain form."""

    def setUp(self):
        mvtest.need_binary(self)
        if shutil.which("openssl") is None:
            self.skipTest("openssl not installed")
        self.auth = AuthService(cam1_players_refused)
        self.addCleanup(self.auth.close)
        auth = "<authurl>127.0.0.1:%d</authurl>" % self.auth.server_address[1]
        self.plain = Server(extra_top=auth, extra_http="<hlsduration>1</hlsduration>")
        self.addCleanup(self.plain.stop)
        # RTMPS and RTSPS speak on the RTMP and RTSP ports of a server of their own.
        self.tls = Server(http=False, extra_top=auth + make_tls_files(self),
                          extra_rtmp="<ssl>true</ssl>", extra_rtsp="<ssl>true</ssl>")
        self.addCleanup(self.tls.stop)
        for server, scheme in ((self.plain, "rtmp"), (self.tls, "rtmps")):
            for name in ("cam1", "open"):
                pub = Publisher("%s://127.0.0.1:%d/live/%s" % (scheme, server.port, name),
                                loops=-1)
                self.addCleanup(pub.stop)
        for name in ("cam1", "open"):
            d = self.plain.stream_dir(name)
            wait_until(lambda: os.path.exists(os.path.join(d, "live.m3u8"))
                       and os.path.exists(os.path.join(d, "live.mpd")), 30, name + "'s lists")
        for name in ("cam1", "open"):
            self.tls.wait_log(r"rtmp-manager add publisher\(0x[0-9a-f]+, %s\)!"
                              % re.escape(self.tls.key(name)), 30)

    def segment(self, name, ending):
        """The newest file of the stream with that ending (segments come and go)."""
        d = self.plain.stream_dir(name)
        files = [f for f in os.listdir(d) if f.endswith(ending)]
        return max(files, key=lambda f: os.path.getmtime(os.path.join(d, f)))

    def rows(self, name, admitted=False):
        """(side, spelling, check) for every side and spelling; check() gives the bytes of
        media the client got (0 when refused). An admitted RTMP player is waited for until its
        first media, as long as a start may take on a loaded machine."""
        p, t = self.plain, self.tls
        ts, m4v = "/" + self.segment(name, ".ts"), "/init.m4v"

        def http(target, host, upgrade=False):
            status, data = http_get(p.http_port, target, host, upgrade)
            ok = (" 101 " in status and b"FLV" in data) or " 200 " in status
            return len(data) if ok else 0

        rows = []
        for i, (what, spell) in enumerate(PATH_SPELLINGS):
            hh = HOST_SPELLINGS[i % len(HOST_SPELLINGS)]
            host = lambda port, hh=hh: hh % port if "%" in hh else hh
            rtmp_name = spell(name, "")[len("/live/"):] if spell(name, "").startswith(
                "/live/") else None
            for side, server, tls in (("rtmp", p, False), ("rtmps", t, True)):
                if rtmp_name is None:  # the leading "//" is the tcUrl's
                    tcurl, n = "rtmp://%s//live" % host(server.port), name
                else:
                    tcurl, n = "rtmp://%s/live" % host(server.port), rtmp_name
                wait = dict(seconds=mvtest.START_S, enough=1) if admitted else {}
                rows.append((side, what, lambda s=server, tl=tls, tc=tcurl, nn=n, w=wait:
                             rtmp_media(s.port, tl, tc, nn, **w)))
            for side, server, tls in (("rtsp", p, False), ("rtsps", t, True)):
                url = "rtsp%s://%s%s" % ("s" if tls else "", host(server.rtsp_port),
                                         spell(name, ""))
                rows.append((side, what, lambda s=server, tl=tls, u=url:
                             rtsp_media(s.rtsp_port, tl, u)[1]))
            h = host(p.http_port)
            for side, sfx, up in (("http-flv", ".flv", False), ("websocket-flv", "", True),
                                  ("hls playlist", ".m3u8", False), ("hls segment", ts, False),
                                  ("dash manifest", ".mpd", False),
                                  ("dash segment", m4v, False)):
                rows.append((side, what, lambda tg=spell(name, sfx), h=h, up=up: http(tg, h, up)))
        return rows

    def test_no_spelling_of_a_refused_stream_gets_its_media(self):
        def run(rows):
            with concurrent.futures.ThreadPoolExecutor(max_workers=12) as pool:
                return [(side, what, pool.submit(check)) for side, what, check in rows]

        refused = run(self.rows("cam1"))
        admitted = run([r for r in self.rows("open", admitted=True)
                        if r[1] in ("trailing /", "query")])
        for side, what, f in refused:
            with self.subTest(side=side, spelling=what):
                self.assertEqual(0, f.result(), "cam1's media reached a refused player")
        # The control: the service's admitted stream plays on every side.
        for side, what, f in admitted:
            with self.subTest(side=side, spelling=what, stream="open"):
                self.assertGreater(f.result(), 0)
        # Every question was about the stream's identity: no raw spelling reached the service.
        for path in self.auth.paths:
            self.assertRegex(path, r"^/live/(cam1|open)\?", path)
        self.assertTrue(self.plain.alive() and self.tls.alive())


# ---- names an encoder may publish ------------------------------------------------------------

class PublishedNamesTest(unittest.TestCase):
    """A name accepted at publish plays as HLS and DASH (asked for percent-encoded, as the
    playlist and manifest name their files); a name the file system cannot hold is refused at
    publish with the side's refusal, so the encoder is told."""

    # (what, name, accepted)
    NAMES = [
        ("an element of 255 bytes", "x" * 255, True),
        ("unicode", "caf\u00e9-\u00fc\u6f22", True),
        ("a per cent sign", "50%off", True),
        ("an escaped slash as it stands", "a%2Fb", True),
        ("blanks", "two words", True),
        ("5000 bytes", "n" * 5000, False),
        ("an element of 256 bytes", "x" * 256, False),
        ("1100 bytes in short elements", "/".join(["e" * 99] * 11), False),
    ]

    def setUp(self):
        mvtest.need_binary(self)
        self.server = Server(extra_http="<hlsduration>1</hlsduration>")
        self.addCleanup(self.server.stop)

    def served(self, name):
        """(playlist, first segment, manifest, initialisation segment) statuses and the bytes of
        the two segments, fetched under the URLs the lists give."""
        port = self.server.http_port
        base = "/live/%s" % urllib.parse.quote(name, safe="")
        out = []
        status, data = http_get(port, base + ".m3u8", "127.0.0.1")
        body = data.partition(b"\r\n\r\n")[2].decode("utf-8", "replace")
        uris = [l for l in body.splitlines() if l and not l.startswith("#")]
        out.append(status)
        seg_status, seg = http_get(port, urllib.parse.urljoin(base + ".m3u8", uris[0]),
                                   "127.0.0.1") if uris else ("no uri", b"")
        out.append(seg_status)
        status, data = http_get(port, base + ".mpd", "127.0.0.1")
        body = data.partition(b"\r\n\r\n")[2].decode("utf-8", "replace")
        init = re.search(r'initialization="([^"]+)"', body)
        out.append(status)
        init_status, mp4 = http_get(
            port, urllib.parse.urljoin(base + ".mpd", init.group(1).replace("&amp;", "&")),
            "127.0.0.1") if init else ("no initialization", b"")
        out.append(init_status)
        return out, seg.partition(b"\r\n\r\n")[2], mp4.partition(b"\r\n\r\n")[2]

    def test_accepted_names_are_packaged_and_the_others_refused_at_publish(self):
        s = self.server
        for what, name, accepted in self.NAMES:
            if accepted:
                pub = Publisher("rtmp://127.0.0.1:%d" % s.port, loops=-1,
                                options=["-rtmp_app", "live", "-rtmp_playpath", name])
                self.addCleanup(pub.stop)
        for what, name, accepted in self.NAMES:
            with self.subTest(what, side="rtmp"):
                if not accepted:
                    with RtmpClient("127.0.0.1", s.port) as c:
                        c.connect()
                        c.create_stream()
                        c.send_command("publish", c.tid(), None, name, "live", stream_id=1,
                                       csid=8)
                        self.assertIn("NetStream.Publish.BadName",
                                      status_codes(c.wait_closed()))
                    continue
                d = s.stream_dir(name)
                wait_until(lambda: os.path.exists(os.path.join(d, "live.m3u8"))
                           and os.path.exists(os.path.join(d, "live.mpd")), 30,
                           "the lists of " + what)
                statuses, ts, mp4 = self.served(name)
                self.assertEqual([True] * 4, [" 200 " in x for x in statuses], statuses)
                self.assertEqual(b"\x47", ts[:1], "an MPEG-TS segment")
                self.assertEqual(b"ftyp", mp4[4:8], "an initialisation segment")
            if not accepted:
                with self.subTest(what, side="rtsp"):
                    with RtspClient(s.rtsp_port) as c:
                        r = c.request("ANNOUNCE", "%s/%s" % (s.rtsp_url("live")[:-5], name),
                                      [("Content-Type", "application/sdp")], sdp())
                        self.assertEqual(400, r.status)
        self.assertTrue(s.alive())


def default_ports_free():
    for port in (1935, 8080, 554):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("0.0.0.0", port))
        except OSError:
            return False
        finally:
            s.close()
    return True


class DefaultPortsTest(IdentityCase, unittest.TestCase):
    """URLs without a port, as a new user types them, against a server on 1935, 8080 and 554. The
    ports are the machine's: one such server at a time, across every test process."""

    def setUp(self):
        self.lock = open(DEFAULT_PORTS_LOCK, "w")
        self.addCleanup(self.lock.close)
        fcntl.flock(self.lock, fcntl.LOCK_EX)
        if not default_ports_free():
            self.skipTest("a default port is taken by something else; the port-less forms are "
                          "covered by the other tests' Host headers and RTSP URLs")
        config = ("<config>\n <rtmp><port>1935</port></rtmp>\n"
                  " <http><enable>true</enable><port>8080</port><hlssegment>1</hlssegment></http>\n"
                  " <rtsp><enable>true</enable><port>554</port><hasrtmp>true</hasrtmp></rtsp>\n"
                  "</config>\n")
        self.server = Server(config=config)
        self.server.port, self.server.http_port, self.server.rtsp_port = 1935, 8080, 554
        self.addCleanup(self.server.stop)

    def test_port_less_urls(self):
        s = self.server
        pubs = [Publisher("rtmp://127.0.0.1/live/dp", loops=-1),
                Publisher("rtsp://localhost/live/dprtsp", loops=-1)]
        for p in pubs:
            self.addCleanup(p.stop)
        for name in ("dp", "dprtsp"):
            d = s.stream_dir(name)
            wait_until(lambda: os.path.exists(os.path.join(d, "live.m3u8")), 30, name)
        rows = [
            ("rtmp localhost", lambda: frames_played("rtmp://localhost/live/dprtsp")),
            ("rtmp 127.0.0.2", lambda: frames_played("rtmp://127.0.0.2/live/dp")),
            ("http-flv LOCALHOST", lambda: frames_played("http://LOCALHOST:8080/live/dp.flv")),
            ("hls 127.0.0.2", lambda: frames_played("http://127.0.0.2:8080/live/dprtsp.m3u8")),
            ("rtsp 127.0.0.2", lambda: frames_played("rtsp://127.0.0.2/live/dp",
                                                    ["-rtsp_transport", "tcp"])),
            ("rtsp LOCALHOST", lambda: frames_played("rtsp://LOCALHOST/live/dprtsp",
                                                     ["-rtsp_transport", "tcp"])),
            ("websocket-flv Host without port",
             lambda: websocket_flv("127.0.0.1", 8080, "localhost", "dprtsp")),
        ]
        self.run_rows(rows)
        self.impostors(s, "dprtsp", 554, 1935, with_port=False)


if __name__ == "__main__":
    unittest.main()
