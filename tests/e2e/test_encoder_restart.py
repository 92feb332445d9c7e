"""A publisher that stops and comes back, as players that stay connected see it; and the DASH
manifest of a 30 fps stream with B-frames as players read it."""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import threading
import time
import unittest

import mvtest
from mvtest import START_S, Publisher, Server, wait_until
from rtmp_client import ConnectionClosed, RtmpClient
from test_http_flv import WsClient, dechunk, open_flv, parse_tag, read_all

BROWSER_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "browser")


def watch_in_browser(test, kind, url, seconds):
    """Starts watch.js (headless Chromium playing `url` with the `kind` player until `seconds` of
    media have played, 60 s at most), or None where node or playwright-core is missing. The
    driver and its browser are killed when the test ends."""
    if not (shutil.which("node") and
            os.path.isdir(os.path.join(BROWSER_DIR, "node_modules", "playwright-core"))):
        return None
    browser = subprocess.Popen(["node", "watch.js", kind, url, str(seconds), "60"],
                               cwd=BROWSER_DIR, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               start_new_session=True)
    test.addCleanup(lambda: browser.poll() is None and os.killpg(browser.pid, 9))
    return browser


def browser_started(browser):
    """Waits until watch.js says the video plays; False when it ended first (its result says why)."""
    line = browser.stdout.readline()
    return bool(line) and "reached" not in line.decode("utf-8", "replace")


def browser_state(test, browser):
    """The player's last state that watch.js printed, once it has ended."""
    out, err = browser.communicate(timeout=90)
    lines = out.decode().strip().splitlines()
    test.assertTrue(lines, err.decode("utf-8", "replace"))
    return json.loads(lines[-1])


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


def _collect(f, lines):
    for line in f:
        lines.append(line)


class FfmpegViewer:
    """ffmpeg playing a stream (RTMP, HTTP-FLV, RTSP over interleaved TCP, HLS), printing the
    times of every picture it gets (in milliseconds), read as it prints them."""

    def __init__(self, url, args=()):
        self.proc = subprocess.Popen(
            ["ffmpeg", "-hide_banner", "-nostdin", "-v", "error"] + list(args) +
            ["-i", url, "-map", "0:v", "-c", "copy", "-flush_packets", "1", "-f", "framecrc", "-"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            start_new_session=True)
        self.lines = []
        self.err = []
        self.readers = [threading.Thread(target=_collect, args=(f, to), daemon=True)
                        for f, to in ((self.proc.stdout, self.lines), (self.proc.stderr, self.err))]
        for r in self.readers:
            r.start()

    def pictures(self):
        """How many pictures it has printed so far."""
        return sum(1 for l in list(self.lines) if l.startswith(b"0,"))

    def stop(self):
        """([(dts, pts)] of the pictures in the order ffmpeg got them, what it said on stderr)."""
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGINT)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)  # what it printed is kept
            self.proc.wait()
        for r in self.readers:
            r.join(10)
        lines = b"".join(self.lines).decode().splitlines()
        # framecrc prints times in the stream's time base ("#tb 0: 1/90000"): read as ms.
        num, den = 1, 1000
        for l in lines:
            m = re.match(r"#tb 0: (\d+)/(\d+)", l)
            if m:
                num, den = int(m.group(1)), int(m.group(2))
        times = [(int(l.split(",")[1]) * 1000.0 * num / den,
                  int(l.split(",")[2]) * 1000.0 * num / den) for l in lines if l.startswith("0,")]
        return times, b"".join(self.err).decode("utf-8", "replace")


class RtmpViewer(threading.Thread):
    """A scripted RTMP player that keeps the times of every picture it gets, in milliseconds.
    (ffmpeg ends its RTMP play at the stream's unpublish notice, so it cannot stay through a
    restart; players that do are what this stands for.)"""

    def __init__(self, port, name):
        super().__init__(daemon=True)
        self.client = RtmpClient("127.0.0.1", port, timeout=10)
        self.client.connect("live")
        self.client.play(name, stream_id=self.client.create_stream())
        self.times = []
        self.halt = False

    def pictures(self):
        return len(self.times)

    def run(self):
        try:
            while not self.halt:
                try:
                    m = self.client.read_message(timeout=1)
                except socket.timeout:
                    continue
                body = m.payload
                if m.type_id == 9 and len(body) >= 5 and body[1] == 1:
                    cts = int.from_bytes(body[2:5], "big", signed=True)
                    self.times.append((float(m.timestamp), float(m.timestamp + cts)))
        except (ConnectionClosed, OSError):
            pass

    def stop(self):
        self.halt = True
        self.join(10)
        self.client.close()
        return self.times, ""


def backward_steps(times):
    """Where a player would count time going back in [(dts, pts)] of one B-frame stream: a decode
    time that does not rise, or a picture presented before one decoded more than two pictures
    earlier (two B-frames reorder a picture past at most the two before it)."""
    bad, newest = [], None
    for i in range(1, len(times)):
        if times[i][0] <= times[i - 1][0]:
            bad.append(("dts", i, times[i - 1][0], times[i][0]))
        if i >= 3:
            newest = times[i - 3][1] if newest is None else max(newest, times[i - 3][1])
            if times[i][1] <= newest:
                bad.append(("pts", i, newest, times[i][1]))
    return bad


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
        # It waits out the break between the encoders, as long as an encoder's start may take on
        # a loaded machine.
        got = []
        reader = threading.Thread(target=lambda: got.append(read_all(s, rest, idle=START_S,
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
        # Raw WebSocket-FLV frames, ffmpeg over RTMP, HTTP-FLV, RTSP and HLS, and mpegts.js in
        # Chromium over HTTP-FLV, all through one restart of a 30 fps B-frame encoder: decode and
        # presentation times go forward across the seam for every one of them.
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
        http = "http://127.0.0.1:%d/live/%s" % (server.http_port, name)
        viewers = {"RTSP": FfmpegViewer(server.rtsp_url(name), ["-rtsp_transport", "tcp"]),
                   "RTMP": RtmpViewer(server.port, name),
                   "HTTP-FLV": FfmpegViewer(http + ".flv")}
        playlist = os.path.join(self.stream_dir(server, name), "live.m3u8")
        wait_until(lambda: os.path.exists(playlist), 30, "the first HLS segment")
        viewers["HLS"] = FfmpegViewer(http + ".m3u8")
        viewers["RTMP"].start()
        self.addCleanup(viewers["RTMP"].stop)
        for v in viewers.values():
            if isinstance(v, FfmpegViewer):
                self.addCleanup(lambda v=v: v.proc.poll() is None and v.stop())
        # Played seconds past what the first run holds: only a player that went on after the
        # break gets there.
        browser = watch_in_browser(self, "flv", http + ".flv", 9)
        server.wait_log(r"rtsp-manager add player\(", timeout=90)
        server.wait_log(r"rtmp-manager add flv\(", timeout=90, count=2 if browser is None else 3)
        wait_until(lambda: ws.data and all(v.pictures() for v in viewers.values()), START_S,
                   "the first run's pictures at every viewer")
        code, err = first.interrupt()
        self.assertNotIn("rror", err)
        time.sleep(8)  # the encoder is away; the viewers stay
        second = Publisher(server.url(name), loops=1, kind="b30")
        self.addCleanup(second.stop)
        code, err = second.wait(60)
        self.assertEqual(0, code, err)
        run = mvtest.clip_frame_counts("b30")[0]
        whole = 2 * run
        # The HLS viewer starts a few segments behind the live edge and is stopped before the
        # stream's last segment is listed: it gets most of the second run.
        least = {"RTSP": whole * 3 // 4, "RTMP": whole * 3 // 4, "HTTP-FLV": whole * 3 // 4,
                 "HLS": run * 3 // 4}
        try:
            wait_until(lambda: len(flv_video_times(bytes(ws.data))) > whole and all(
                v.pictures() > least[k] for k, v in viewers.items()), START_S,
                "the second run's pictures at every viewer")
        except AssertionError:
            pass  # the checks below say which viewer fell short
        ws_times = flv_video_times(bytes(ws.data))
        with self.subTest(viewer="WebSocket-FLV"):
            back = [(a, b) for a, b in zip(ws_times, ws_times[1:]) if b <= a]
            self.assertEqual(back, [], "decode time went back or stood")
            # What the second run sent reached the viewer that stayed.
            self.assertGreater(len(ws_times), whole)
        for kind, viewer in viewers.items():
            times, said = viewer.stop()
            with self.subTest(viewer=kind):
                self.assertEqual(backward_steps(times), [], kind)
                self.assertGreater(len(times), least[kind], "%s: %s" % (kind, said[-600:]))
                self.assertNotIn("Non-monotonous", said)
        if browser is not None:
            state = browser_state(self, browser)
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
