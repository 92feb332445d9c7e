"""SIGTERM with every kind of client connected at once: RTMP (or RTMPS) and RTSP publishers over
TCP and UDP (also published on the RTMP side), RTMP, HTTP-FLV, WebSocket-FLV and RTSP players over
TCP and UDP, HLS and DASH being written, and a relay to a second server. Several rounds in one
run, alternating plain RTMP and RTMPS: each must exit 0 within its bound, say it lost nothing,
leave every segment its playlists list decodable, and end every player with a readable file, an
HTTP-FLV body with its last chunk and a WebSocket player with a closing frame."""

import os
import re
import signal
import subprocess
import tempfile
import threading
import time
import unittest

import mvtest
from mvtest import Publisher, Server, decode_errors, m3u8_uris, read_text, wait_until
from test_http_flv import WsClient

# Alternating plain RTMP and RTMPS; fewer under the sanitizers, whose server is several times slower.
ROUNDS = 3 if mvtest.SANITIZED else 4
STOP_BOUND_MS = 10000
DONE_LINE = re.compile(r"the server stopped in (\d+) ms, nothing lost")


def setUpModule():
    mvtest.need_binary(None)
    for kind in ("default", "b30"):
        mvtest.clip_path(kind)


class WsReader(threading.Thread):
    """A WebSocket-FLV player that reads frames until the server closes the connection, and the
    status code of the closing frame it got (None without one)."""

    def __init__(self, port, name):
        super().__init__(daemon=True)
        self.client = WsClient(port, name)
        self.frames = 0
        self.ended = False
        self.close_code = None
        self.error = None

    def run(self):
        try:
            while True:
                _, op, _, payload = self.client.frame()
                if op == 2:
                    self.frames += 1
                elif op == 8 and len(payload) >= 2:
                    self.close_code = int.from_bytes(payload[:2], "big")
        except EOFError:
            self.ended = True
        except Exception as e:  # recorded for the test to report
            self.error = e

    def close(self):
        self.client.close()
        self.join(5)


class FullStopTest(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="mv-full-stop-")
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", self.tmp]))
        self.key, self.cert = mvtest.tls_files(self, alt_name=True)
        self.ssl = ("<ssl><serverkey>%s</serverkey><servercert>%s</servercert>"
                    "<clientca>%s</clientca></ssl>" % (self.key, self.cert, self.cert))
        # The relays' targets live through every round; a server whose RTMP port speaks RTMPS
        # relays over RTMPS.
        self.targets = {}
        for tls in (False, True):
            target = Server(http=False, rtsp=False, extra_top=self.ssl,
                            extra_rtmp="<ssl>%s</ssl>" % ("true" if tls else "false"))
            self.addCleanup(target.stop)
            self.targets[tls] = target

    def proc(self, args, name):
        return mvtest.spawn(self, args, os.path.join(self.tmp, name + ".err"))

    def record(self, url, out, rtsp_transport=None):
        args = ["ffmpeg", "-nostdin", "-v", "error", "-y"]
        copy = ["-c", "copy"]
        if rtsp_transport:
            args += mvtest.rtsp_transport_options(rtsp_transport)
            # ffmpeg's H.264 parser gives the first picture it reads from any RTP source no
            # timestamp (its packets carry no byte position). A copy drops that picture when it
            # is not a key frame; when the player joined right at a key frame, no FLV muxer
            # takes it from a B-frame stream ("Packet is missing PTS") and the recorder would
            # quit at once. Its decoding time stands in for it, as ffmpeg itself does without
            # B-frames: what this test checks is the stop, not where a join lands.
            copy += ["-bsf:v", "setts=pts=if(eq(PTS\\,NOPTS)\\,DTS\\,PTS)"]
        return self.proc(args + ["-i", url] + copy + ["-f", "flv", out], os.path.basename(out))

    def one_round(self, n, tls):
        port = mvtest.free_port()
        target = self.targets[tls]
        vhost = ('<vhosts><vhost name="127.0.0.1:%d"><forward>127.0.0.1:%d</forward></vhost>'
                 '</vhosts>' % (port, target.port))
        server = Server(rtsp=True, extra_top=self.ssl + vhost, write_port=False,
                        extra_rtmp="<port>%d</port><ssl>%s</ssl><stoptimeout>%d</stoptimeout>"
                        % (port, "true" if tls else "false", STOP_BOUND_MS),
                        # A packager that falls behind drops frames past `ioshrink` (24 by
                        # default), which a slow sanitizer build on a busy machine does: that
                        # is not what this test is about.
                        extra_http="<hlsduration>2</hlsduration><dashduration>2</dashduration>"
                                   "<ioshrink>4096</ioshrink>",
                        extra_rtsp="<hasrtmp>true</hasrtmp>")
        server.port = port
        self.addCleanup(server.stop)
        scheme = "rtmps" if tls else "rtmp"
        rtmp_url = "%s://127.0.0.1:%d/live/cam" % (scheme, server.port)
        pubs = [Publisher(rtmp_url, loops=20, kind="b30"),
                Publisher(server.rtsp_url("rtcp"), loops=20, transport="tcp"),
                Publisher(server.rtsp_url("rudp"), loops=20, transport="udp")]
        for p in pubs:
            self.addCleanup(p.stop)
        server.wait_log(r"rtmp-manager add publisher\(", count=3, timeout=20)
        target.wait_log(r"add publisher\(.*/live/cam", count=n // 2 + 1, timeout=20)

        out = lambda name: os.path.join(self.tmp, "r%d-%s.flv" % (n, name))
        players = {
            "rtmp": self.record(rtmp_url, out("rtmp")),
            "flv": self.record("http://127.0.0.1:%d/live/cam.flv" % server.http_port, out("flv")),
            # curl tells a chunked body that ends with its last chunk from one that is cut (18).
            "flv-curl": self.proc(["curl", "-sS", "-o", out("flv-curl"), "http://127.0.0.1:%d/live/"
                                   "cam.flv" % server.http_port], os.path.basename(out("flv-curl"))),
            "rtsp-tcp": self.record(server.rtsp_url("rtcp"), out("rtsp-tcp"), "tcp"),
            "rtsp-udp": self.record(server.rtsp_url("rudp"), out("rtsp-udp"), "udp"),
            # Over TCP: 2 Mbit/s of RTP over UDP loses packets on a busy machine, which is no
            # fault of the stop.
            "rtsp-of-rtmp": self.record(server.rtsp_url("cam"), out("rtsp-of-rtmp"), "tcp"),
        }
        ws = WsReader(server.http_port, "cam")
        self.addCleanup(ws.close)
        ws.start()

        # Everyone is in and has had media; the packagers have closed segments of every stream.
        # The relay makes 127.0.0.1 a virtual host of its own.
        dirs = {name: server.stream_dir(name, vhost="127.0.0.1")
                for name in ("cam", "rtcp", "rudp")}
        for name, d in dirs.items():
            wait_until(lambda: len(m3u8_uris(read_text(os.path.join(d, "live.m3u8")))) >= 2, 40,
                       "two HLS segments of %s" % name)
        for name in players:
            wait_until(lambda: os.path.exists(out(name)) and os.path.getsize(out(name)) > 20000,
                       20, "media at the %s player in round %d (%s)" % (
                           name, n, read_text(os.path.join(self.tmp, os.path.basename(out(name))
                                                           + ".err"))))
        wait_until(lambda: ws.frames > 50, 20, "media at the WebSocket player")
        self.assertIsNone(ws.error)

        began = time.monotonic()
        server.proc.send_signal(signal.SIGTERM)
        rc = server.proc.wait(STOP_BOUND_MS / 1000 + 5)
        took = time.monotonic() - began
        log = server.log()
        self.assertEqual(0, rc, log[-4000:])
        self.assertLess(took * 1000, STOP_BOUND_MS, log[-4000:])
        done = DONE_LINE.findall(log)
        self.assertEqual(1, len(done), log[-4000:])
        self.assertNotIn("lost:", log)

        # Every player was ended, and what it got decodes.
        for name, p in players.items():
            with self.subTest(round=n, player=name):
                p.wait(15)
                if name == "flv-curl":
                    self.assertEqual(0, p.returncode,
                                     read_text(os.path.join(self.tmp, "r%d-flv-curl.flv.err" % n)))
                if name == "rtsp-udp":
                    # RTP over UDP may lose a packet on a busy machine: what matters here is
                    # that the player was ended and its file is readable.
                    r = subprocess.run(["ffprobe", "-v", "error", "-show_entries",
                                        "format=duration", "-of", "csv=p=0", out(name)],
                                       capture_output=True, timeout=60)
                    self.assertEqual(0, r.returncode, r.stderr)
                    continue
                errors = decode_errors(out(name))
                if name == "rtsp-of-rtmp":
                    # RTP carries no decoding times: a copy of a B-frame stream out of RTSP has
                    # repeated ones, which ffmpeg complains about. That is not the stop's doing.
                    errors = "\n".join(l for l in errors.splitlines()
                                       if "non monotonically increasing dts" not in l)
                self.assertEqual("", errors)
        ws.join(10)
        self.assertTrue(ws.ended, "the WebSocket player was closed")
        self.assertIsNone(ws.error)
        self.assertEqual(1001, ws.close_code, "the WebSocket player was told the server goes away")
        # The RTMP publisher was told the stream ended and is gone; so are the RTSP publishers.
        for p in pubs:
            wait_until(lambda: p.proc.poll() is not None, 15, "the publisher to end")

        # Every segment every playlist lists decodes; every DASH manifest is whole.
        for name, d in dirs.items():
            uris = m3u8_uris(read_text(os.path.join(d, "live.m3u8")))
            self.assertTrue(uris, name)
            for uri in uris:
                with self.subTest(round=n, stream=name, segment=uri):
                    path = os.path.join(d, os.path.basename(uri))
                    self.assertTrue(os.path.exists(path))
                    drops = [l for l in log.splitlines() if "drop" in l]
                    self.assertEqual("", decode_errors(path), "\n".join(drops[-20:]))
            mpd = read_text(os.path.join(d, "live.mpd"))
            self.assertTrue(mpd.rstrip().endswith("</MPD>"), name + ": " + mpd[-300:])

        # The relay link was closed: the target saw its publisher leave.
        try:
            target.wait_log(r"rtmp-app\(\S+\) delete publisher\(\S+\)!", count=n // 2 + 1,
                            timeout=15)
        except AssertionError:
            self.fail("round %d, relay target:\n%s" % (n, target.log()[-3000:]))
        server.stop()

    def test_sigterm_with_every_kind_of_client(self):
        for n in range(ROUNDS):
            self.one_round(n, tls=n % 2 == 1)
        for target in self.targets.values():
            self.assertTrue(target.alive())


if __name__ == "__main__":
    unittest.main()
