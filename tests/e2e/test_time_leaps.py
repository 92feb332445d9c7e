"""A publisher whose clock leaps by hours (a broken encoder, a wrapped clock), as the players of
every output see it: time goes forward at the real pace, HLS lists segments of their real length
and marks the breaks, DASH's timeline keeps rising."""
import os
import re
import threading
import time
import unittest

import mvtest
from mvtest import START_S, Server, hls_js_start_skips, wait_until
from rtmp_client import RtmpClient
from test_encoder_restart import (FfmpegViewer, backward_steps, browser_state, read_text, timeline,
                                  watch_in_browser)
from test_http_flv import tags_of

HOUR_MS = 3600 * 1000
# The publisher's clock starts 6 h in (so it can leap back 5 h) and leaps at these clip times.
START_MS = 6 * HOUR_MS
LEAPS = ((1500, 3 * HOUR_MS), (3500, -5 * HOUR_MS), (5500, HOUR_MS))
LOOPS = 3
SEGMENT_S = 2


class LeapingPublisher(threading.Thread):
    """Publishes the B-frame clip over RTMP in real time, LOOPS times back to back, with every
    message re-stamped on a clock that leaps as LEAPS says during the first loop."""

    def __init__(self, port, name):
        super().__init__(daemon=True)
        with open(mvtest.clip_path("b30"), "rb") as f:
            self.tags = tags_of(f.read())
        self.client = RtmpClient("127.0.0.1", port, timeout=10)
        self.client.connect("live")
        self.stream = self.client.create_stream()
        self.client.publish(name, stream_id=self.stream)
        self.sent = 0
        self.error = None
        self.span_ms = 0  # of the media sent, in the clip's own time

    def run(self):
        try:
            clip_ms = max(ts for _, ts, _ in self.tags) + 34
            began = time.monotonic()
            for loop in range(LOOPS):
                for kind, ts, body in self.tags:
                    header = (kind == 8 and body[1:2] == b"\x00") or \
                        (kind == 9 and body[1:2] == b"\x00")
                    if loop > 0 and (header or kind == 18):
                        continue
                    at = loop * clip_ms + ts
                    wait = began + at / 1000.0 - time.monotonic()
                    if wait > 0:
                        time.sleep(wait)
                    stamp = START_MS + at + sum(d for when, d in LEAPS if at >= when)
                    csid = {8: 6, 9: 7}.get(kind, 4)
                    self.client.send_message(kind, body, stream_id=self.stream, csid=csid,
                                             timestamp=stamp)
                    self.span_ms = at
                    self.sent += kind == 9 and body[1:2] == b"\x01"
        except OSError as e:
            self.error = e
        finally:
            self.client.close()


class TimeLeapTest(unittest.TestCase):
    def test_players_of_every_output_play_through_leaps_of_the_publishers_clock(self):
        server = Server(extra_http="<hlsduration>%d</hlsduration>" % SEGMENT_S)
        self.addCleanup(server.stop)
        name = "leaps"
        pub = LeapingPublisher(server.port, name)
        http = "http://127.0.0.1:%d/live/%s" % (server.http_port, name)
        viewers = {"HTTP-FLV": FfmpegViewer(http + ".flv")}
        pub.start()
        self.addCleanup(pub.join, 5)
        # An RTSP player is described the stream's tracks once it has media; an HLS player
        # needs the first segment.
        playlist = os.path.join(server.stream_dir(name), "live.m3u8")
        wait_until(lambda: os.path.exists(playlist), 30, "the first HLS segment")
        viewers["RTSP"] = FfmpegViewer(server.rtsp_url(name), ["-rtsp_transport", "tcp"])
        viewers["HLS"] = FfmpegViewer(http + ".m3u8")
        for v in viewers.values():
            self.addCleanup(lambda v=v: v.proc.poll() is None and v.stop())
        # hls.js plays across the breaks of the first loop into the next.
        browser = watch_in_browser(self, "hls", http + ".m3u8", 7)
        pub.join(120)
        self.assertIsNone(pub.error)
        frames = pub.sent
        # The RTSP and HLS players came in a segment or two late.
        least = {"HTTP-FLV": frames * 3 // 4, "RTSP": frames // 2, "HLS": frames // 3}
        try:
            wait_until(lambda: all(v.pictures() > least[k] for k, v in viewers.items()), START_S,
                       "the pictures at every viewer, the HLS one's of the last listed segments")
        except AssertionError:
            pass  # the checks below say which viewer fell short
        for kind, viewer in viewers.items():
            times, said = viewer.stop()
            with self.subTest(viewer=kind):
                self.assertEqual(backward_steps(times), [], kind)
                self.assertNotIn("Non-monotonous", said)
                self.assertGreater(len(times), least[kind], "%s: %s" % (kind, said[-600:]))
                # The real pace: no picture is more than a few frames after the one before it,
                # and the whole span is the media's own.
                steps = [b[0] - a[0] for a, b in zip(times, times[1:])]
                self.assertLess(max(steps), 200, kind)
                self.assertLess(times[-1][0] - times[0][0], pub.span_ms + 1000, kind)

        live = read_text(playlist)
        with self.subTest(output="HLS playlist"):
            durations = re.findall(r"#EXTINF:([^,\n]*),", live)
            self.assertTrue(durations, live)
            for d in durations:
                self.assertRegex(d, r"^\d+\.\d{3}$", live)
                self.assertLessEqual(float(d), 2.5 * SEGMENT_S, live)
            # Every entry keeps to the target as its duration rounds; the target is the most an
            # entry the list has named asked for, so no more than the longest a leap allows.
            target = int(re.search(r"#EXT-X-TARGETDURATION:(\d+)", live).group(1))
            for d in durations:
                self.assertLessEqual(int(float(d) + 0.5), target, live)
            self.assertLessEqual(target, int(2.5 * SEGMENT_S + 0.5), live)
            # A break is marked at the first key frame after it; a leap 2 s after another may
            # share that frame. The loops after the first run on without any.
            self.assertIn("#EXT-X-DISCONTINUITY", live)
            self.assertLessEqual(live.count("#EXT-X-DISCONTINUITY\n"), len(LEAPS), live)

        with self.subTest(output="DASH manifest"):
            text = read_text(os.path.join(server.stream_dir(name), "live.mpd"))
            for content in ("audio", "video"):
                entries = timeline(text, content)
                self.assertTrue(entries, content)
                for t, d in entries:
                    self.assertLessEqual(d, 10000, text)
                for (t, d), (t2, _) in zip(entries, entries[1:]):
                    self.assertGreaterEqual(t2, t + d, "%s: went back at %d" % (content, t2))

        if browser is not None:
            state = browser_state(self, browser)
            self.assertTrue(state["reached"], state)
            # hls.js's own start race may skip once to its first picture (as in test_hls); any
            # other hole, and any error but a stall with media buffered ahead, is a fault.
            holes = [e for e in state["errors"] if e == "bufferSeekOverHole"]
            self.assertLessEqual(len(holes), len(hls_js_start_skips(state["trace"])), state)
            self.assertEqual([], [e for e in state["errors"]
                                  if e not in ("bufferStalledError", "bufferSeekOverHole")], state)
            self.assertEqual([], [a for a in state["stallsAhead"] if a < 1.0], state)


def setUpModule():
    mvtest.need_binary(None)
    mvtest.clip_path("b30")


if __name__ == "__main__":
    unittest.main()
