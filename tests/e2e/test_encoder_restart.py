"""A publisher that stops and comes back, as players that stay connected see it; and the DASH
manifest of a 30 fps stream with B-frames as players read it."""
import json
import os
import re
import shutil
import signal
import subprocess
import threading
import time
import unittest

import mvtest
from mvtest import START_S, Publisher, Server, wait_until
from test_http_flv import WsClient, dechunk, open_flv, parse_tag, read_all

BROWSER_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "browser")


def flv_video_times(data):
    """Timestamps (ms) of the coded video frames of an FLV byte stream that starts with its
    header."""
    times, at = [], 13
    while at + 11 <= len(data):
        size = int.from_bytes(data[at + 1:at + 4], "big")
        if at + 11 + size + 4 > len(data):
            break
        kind, ts, body = parse_tag(data[at:at + 11 + size + 4])
        if kind == 9 and body[1:2] == b"\x01":
            times.append(ts)
        at += 11 + size + 4
    return times


class _WsViewer(threading.Thread):
    """A WebSocket-FLV viewer that keeps every byte of the stream until the connection is closed."""

    def __init__(self, port, name):
        super().__init__(daemon=True)
        self.ws = WsClient(port, name)
        self.data = bytearray()
        self.error = None

    def run(self):
        try:
            self.ws.sock.settimeout(120)
            while True:
                fin, opcode, masked, payload = self.ws.frame()
                if opcode == 2:
                    self.data += payload
                elif opcode == 8:
                    break
        except (EOFError, OSError) as e:
            self.error = e

    def stop(self):
        try:
            self.ws.sock.shutdown(2)
        except OSError:
            pass
        self.join(10)
        self.ws.close()


class _RtspViewer:
    """ffmpeg playing the stream over RTSP (interleaved TCP), printing every packet it gets."""

    def __init__(self, url):
        self.proc = subprocess.Popen(
            ["ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-rtsp_transport", "tcp",
             "-i", url, "-map", "0:v", "-c", "copy", "-f", "framecrc", "-"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            start_new_session=True)

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGINT)
        try:
            out, err = self.proc.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)  # what it printed is kept
            out, err = self.proc.communicate()
        dts = [int(l.split(",")[1]) for l in out.decode().splitlines()
               if l.startswith("0,")]
        return dts, err.decode("utf-8", "replace")


def read_text(path):
    with open(path) as f:
        return f.read()


def setUpModule():
    mvtest.need_binary(None)
    mvtest.clip_path()
    mvtest.clip_path("b30")


class EncoderRestartTest(unittest.TestCase):
    def start_server(self, **kw):
        server = Server(**kw)
        self.addCleanup(server.stop)
        return server

    def stream_dir(self, server, name):
        return server.stream_dir(name)

    def test_viewers_that_stay_see_time_go_on_and_hls_marks_the_break(self):
        server = self.start_server()
        first = Publisher(server.url("again"))
        self.addCleanup(first.stop)
        wait_until(lambda: "add publisher" in server.log(), START_S, "the publisher")
        s, head, rest = open_flv(server.http_port, "again")
        self.addCleanup(s.close)
        self.assertIn("200 OK", head)
        # The viewer reads all along, as a player does: one that stops reading for long is let go.
        got = []
        reader = threading.Thread(target=lambda: got.append(read_all(s, rest, idle=12.0,
                                                                     limit=180.0)))
        reader.start()
        code, err = first.wait(60)
        self.assertEqual(0, code, err)
        time.sleep(3)  # the encoder is away; the viewer stays
        second = Publisher(server.url("again"), loops=1)
        self.addCleanup(second.stop)
        code, err = second.wait(60)
        self.assertEqual(0, code, err)
        reader.join(200)
        tags = [parse_tag(c) for c in dechunk(got[0])[1:]]
        video = [t for k, t, b in tags if k == 9 and b[1:2] == b"\x01"]
        for a, b in zip(video, video[1:]):
            self.assertLessEqual(a, b, "video time went back from %d to %d" % (a, b))
        # The whole second run reached the viewer that stayed.
        self.assertGreater(len(video), 2 * mvtest.clip_frame_counts()[0])
        log = server.log()
        self.assertNotIn("track failed", log)
        playlist = os.path.join(self.stream_dir(server, "again"), "live.m3u8")
        wait_until(lambda: "#EXT-X-DISCONTINUITY" in read_text(playlist), 20,
                   "the break marked in the playlist")


    def test_every_kind_of_viewer_that_stays_plays_on_after_an_eight_second_break(self):
        # (viewer, how it is checked): raw WebSocket-FLV frames, ffmpeg over RTSP, and mpegts.js
        # in Chromium over HTTP-FLV, all through one restart of a 30 fps B-frame encoder.
        server = self.start_server()
        name = "back"
        # The first run goes on until every viewer is in: a loaded machine can take longer than
        # the clip lasts to start a browser, and a viewer that came after the end would only be
        # refused.
        first = Publisher(server.url(name), loops=-1, kind="b30")
        self.addCleanup(first.stop)
        wait_until(lambda: "add publisher" in server.log(), START_S, "the publisher")
        ws = _WsViewer(server.http_port, name)
        ws.start()
        self.addCleanup(ws.stop)
        rtsp = _RtspViewer(server.rtsp_url(name))
        self.addCleanup(lambda: rtsp.proc.poll() is None and rtsp.stop())
        browser = None
        if shutil.which("node") and os.path.isdir(os.path.join(BROWSER_DIR, "node_modules",
                                                               "playwright-core")):
            # Played seconds past what the first run holds: only a player that went on after
            # the break gets there.
            browser = subprocess.Popen(
                ["node", "watch.js", "flv", "http://127.0.0.1:%d/live/%s.flv" % (
                    server.http_port, name), "9", "60"],
                cwd=BROWSER_DIR, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                start_new_session=True)
            self.addCleanup(lambda: browser.poll() is None and os.killpg(browser.pid, 9))
        server.wait_log(r"rtsp-manager add player\(", timeout=90)
        server.wait_log(r"rtmp-manager add flv\(", timeout=90, count=1 if browser is None else 2)
        time.sleep(2)  # the first run reaches every viewer
        code, err = first.interrupt()
        self.assertNotIn("rror", err)
        time.sleep(8)  # the encoder is away; the viewers stay
        second = Publisher(server.url(name), loops=1, kind="b30")
        self.addCleanup(second.stop)
        code, err = second.wait(60)
        self.assertEqual(0, code, err)
        time.sleep(2)
        whole = 2 * mvtest.clip_frame_counts("b30")[0]
        ws_times = flv_video_times(bytes(ws.data))
        rtsp_times, rtsp_err = rtsp.stop()
        for viewer, times, least in (("WebSocket-FLV", ws_times, whole),
                                     ("RTSP", rtsp_times, whole * 3 // 4)):
            with self.subTest(viewer=viewer):
                back = [(a, b) for a, b in zip(times, times[1:]) if b <= a]
                self.assertEqual(back, [], "%s: decode time went back or stood" % viewer)
                # What the second run sent reached the viewer that stayed.
                self.assertGreater(len(times), least, viewer)
        self.assertNotIn("Non-monotonous", rtsp_err)
        if browser is not None:
            out, err = browser.communicate(timeout=90)
            lines = out.decode().strip().splitlines()
            self.assertTrue(lines, err.decode("utf-8", "replace"))
            state = json.loads(lines[-1])
            self.assertTrue(state["reached"], state)
            self.assertEqual(state["errors"], [], state)
        # DASH goes on in one period: what the manifest lists after the break starts where the
        # run before it ended or later, never over it.
        text = read_text(os.path.join(self.stream_dir(server, name), "live.mpd"))
        for content in ("audio", "video"):
            entries = timeline(text, content)
            self.assertTrue(entries, content)
            for (t, d), (t2, _) in zip(entries, entries[1:]):
                self.assertGreaterEqual(t2, t + d, "%s: an overlap at %d" % (content, t2))
        log = server.log()
        self.assertNotIn("track failed", log)


def timeline(text, content):
    """[(t, d)] of the SegmentTimeline of the adaptation set of that content type."""
    m = re.search(r'contentType="%s".*?<SegmentTimeline>(.*?)</SegmentTimeline>' % content, text,
                  re.S)
    return [(int(t), int(d)) for t, d in re.findall(r'<S t="(\d+)" d="(\d+)"/>', m.group(1))]


class DashManifestTest(unittest.TestCase):
    def test_b_frame_clip_manifest_has_no_holes_and_its_real_rate(self):
        server = Server()
        self.addCleanup(server.stop)
        pub = Publisher(server.url("b30"), loops=2, kind="b30")
        self.addCleanup(pub.stop)
        mpd = os.path.join(server.stream_dir("b30"), "live.mpd")

        def listed():
            try:
                text = read_text(mpd)
            except OSError:
                return None
            return text if len(re.findall(r"<S t=", text)) >= 8 else None
        text = wait_until(listed, 40, "four segments a set in live.mpd")
        self.assertIn('frameRate="30"', text)
        self.assertIn("suggestedPresentationDelay=", text)
        for content in ("audio", "video"):
            entries = timeline(text, content)
            self.assertGreaterEqual(len(entries), 3, content)
            for (t, d), (t2, _) in zip(entries, entries[1:]):
                self.assertEqual(t + d, t2, "%s: a hole or overlap at %d" % (content, t + d))


if __name__ == "__main__":
    unittest.main()
