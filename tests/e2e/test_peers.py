"""The server with encoders and players written by others: GStreamer (rtmp2sink, rtmp2src),
rtmpdump (librtmp, over GnuTLS for RTMPS) and ffmpeg. Streams stop cleanly on both sides, players
finish on their own when the publisher leaves, and every refusal reaches the client as a text it
prints."""

import http.server
import os
import re
import shutil
import subprocess
import tempfile
import threading
import unittest

from mvtest import (Publisher, Server, clip_frame_counts, clip_path, need_binary, probe, spawn,
                    tls_files, wait_until)
from rtmp_client import RtmpClient

# Generous: a publish of the clip takes its length in real time; the tools then end on their own.
FINISH = 40


def need(*tools):
    missing = [t for t in tools if shutil.which(t) is None]
    if missing:
        raise unittest.SkipTest("not installed: " + ", ".join(missing))


def frame_counts(path):
    s = probe(path)
    return int(s["video"]["nb_read_packets"]), int(s["audio"]["nb_read_packets"])


class PeerTest(unittest.TestCase):
    def setUp(self):
        need_binary(self)
        self.dir = tempfile.mkdtemp(prefix="mv-peers-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def start(self, cmd, name):
        """A peer process, its stderr in a file; killed at cleanup if still running."""
        return spawn(self, cmd, self.path(name + ".err"))

    def finished(self, proc, name, timeout=FINISH):
        """Waits for a peer to end on its own; its exit code and stderr."""
        try:
            rc = proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.fail("%s still running after %ds" % (name, timeout))
        with open(self.path(name + ".err"), "rb") as f:
            return rc, f.read().decode("utf-8", "replace")

    def recorder(self, url, name):
        """ffmpeg copying a stream into a file, with no length limit: it must end by itself."""
        return self.start(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", url,
                           "-c", "copy", "-f", "flv", self.path(name + ".flv")], name)

    def gst_publisher(self, url, name):
        """The clip published by GStreamer's rtmp2sink, re-muxed from its FLV file in real time."""
        return self.start(["gst-launch-1.0", "-q", "filesrc", "location=" + clip_path(), "!",
                           "flvdemux", "name=d", "d.video", "!", "queue", "!", "h264parse", "!",
                           "flvmux", "name=m", "streamable=true", "!", "rtmp2sink",
                           "location=" + url, "d.audio", "!", "queue", "!", "aacparse", "!",
                           "m."], name)

    def assert_whole_clip(self, path, server=None):
        # A miss names what the server did to that player's queue, if anything.
        said = [l for l in server.lines() if re.search(r"shrink|slow|drop|wait", l)][-20:] \
            if server is not None else []
        self.assertEqual(clip_frame_counts(), frame_counts(path), said)


class GStreamerTest(PeerTest):
    def setUp(self):
        super().setUp()
        need("gst-launch-1.0", "gst-inspect-1.0", "rtmpdump")
        for element in ("rtmp2sink", "rtmp2src", "flvmux", "h264parse", "aacparse"):
            if subprocess.run(["gst-inspect-1.0", "--exists", element]).returncode != 0:
                raise unittest.SkipTest("GStreamer element missing: " + element)
        self.server = Server(http=False, rtsp=False)
        self.addCleanup(self.server.stop)

    def test_gstreamer_publish_ends_cleanly_and_ffmpeg_records_every_frame(self):
        url = self.server.url("gst")
        rec = self.recorder(url, "rec")
        self.server.wait_log(r"rtmp-manager add player\(")
        pub = self.gst_publisher(url, "gst")
        rc, err = self.finished(pub, "gst")
        # At its stop rtmp2sink sends "deleteStream" with the stream name: no error either side.
        self.assertEqual((0, ""), (rc, err.strip()))
        self.server.wait_log(r"rtmp-publisher\(obj: 0x[0-9a-f]+, ip: [\d.:]+\) close")
        self.assertNotIn("recv_data error", self.server.log())
        # The recorder waited for the publisher, took it whole, and ended when it left.
        rc, err = self.finished(rec, "rec")
        self.assertEqual(0, rc, err)
        self.assert_whole_clip(self.path("rec.flv"))

    def test_players_end_on_their_own_when_the_publisher_leaves(self):
        url = self.server.url("ff")
        players = {
            "rtmp2src": self.start(["gst-launch-1.0", "-q", "rtmp2src", "location=" + url, "!",
                                    "filesink", "location=" + self.path("rtmp2src.flv")],
                                   "rtmp2src"),
            "rtmpdump": self.start(["rtmpdump", "-q", "-r", url, "-o", self.path("rtmpdump.flv")],
                                   "rtmpdump"),
            "rec": self.recorder(url, "rec"),
        }
        self.server.wait_log(r"rtmp-manager add player\(", count=len(players))
        with Publisher(url) as pub:
            self.assertEqual(0, pub.wait()[0])
        for name, proc in players.items():
            with self.subTest(player=name):
                rc, err = self.finished(proc, name)
                self.assertEqual(0, rc, err)
                if name != "rtmp2src":
                    self.assert_whole_clip(self.path(name + ".flv"), self.server)
                    continue
                # rtmp2src ends its output as soon as it reads the end of the stream, and now and
                # then leaves the message just before it (the last audio frame) unwritten.
                video, audio = frame_counts(self.path(name + ".flv"))
                self.assertEqual(clip_frame_counts()[0], video)
                self.assertIn(clip_frame_counts()[1] - audio, (0, 1))
        self.assertTrue(self.server.alive())


class RtmpsTest(PeerTest):
    def test_rtmpdump_plays_over_tls(self):
        need("rtmpdump", "openssl")
        key, cert = tls_files(self)
        server = Server(http=False, rtsp=False, extra_rtmp="<ssl>true</ssl>",
                        extra_top="<ssl><serverkey>%s</serverkey><servercert>%s</servercert></ssl>"
                        % (key, cert))
        self.addCleanup(server.stop)
        url = "rtmps://127.0.0.1:%d/live/tls" % server.port
        dump = self.start(["rtmpdump", "-q", "-r", url, "-o", self.path("dump.flv")], "dump")
        server.wait_log(r"rtmp-manager add player\(")
        with Publisher(url) as pub:
            self.assertEqual(0, pub.wait()[0])
        rc, err = self.finished(dump, "dump")
        self.assertEqual(0, rc, err)
        self.assert_whole_clip(self.path("dump.flv"))


class _Refuse(http.server.BaseHTTPRequestHandler):
    def do_PUT(self):
        self.send_response(403)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


class RefusalTest(PeerTest):
    """ffmpeg prints what the server answered instead of a bare input/output error."""

    def test_ffmpeg_shows_why_it_was_refused(self):
        service = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Refuse)
        threading.Thread(target=service.serve_forever, daemon=True).start()
        self.addCleanup(service.server_close)
        self.addCleanup(service.shutdown)
        open_server = Server(http=False, rtsp=False)
        self.addCleanup(open_server.stop)
        guarded = Server(http=False, rtsp=False,
                         extra_top="<authurl>127.0.0.1:%d</authurl>" % service.server_port)
        self.addCleanup(guarded.stop)
        # The name is taken by a scripted publisher that stays connected.
        holder = RtmpClient("127.0.0.1", open_server.port)
        self.addCleanup(holder.close)
        holder.connect()
        holder.publish("taken")

        publish = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-i", clip_path(),
                   "-c", "copy", "-f", "flv"]
        play = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-rw_timeout", "10000000", "-i"]
        cases = [
            ("extra slash", publish + [open_server.url("x", app="live/a")],
             "Connection rejected: unsupported application: live/a",
             " unsupported application: live/a", open_server),
            ("name taken", publish + [open_server.url("taken")],
             "Stream %s already has a publisher." % open_server.key("taken"),
             " already have a publisher(", open_server),
            ("publisher refused", publish + [guarded.url("cam")],
             "Publishing refused by the authorisation service.",
             " rtmp request auth failed(publisher).", guarded),
            ("player refused", play + [guarded.url("cam"), "-f", "null", "-"],
             "Playing refused by the authorisation service.",
             " rtmp request auth failed(player).", guarded),
        ]
        for i, (what, cmd, shown, logged, server) in enumerate(cases):
            with self.subTest(what):
                rc, err = self.finished(self.start(cmd, "case%d" % i), "case%d" % i, timeout=20)
                self.assertNotEqual(0, rc)
                self.assertIn(shown, err)
                # The log keeps its own reason text.
                server.wait_log(r"rtmp-\w+\(obj: 0x[0-9a-f]+, ip: [\d.:]+\)" + re.escape(logged))
        self.assertTrue(open_server.alive() and guarded.alive())


if __name__ == "__main__":
    unittest.main()
