"""A publisher that stops and comes back, as players that stay connected see it; and the DASH
manifest of a 30 fps stream with B-frames as players read it."""
import os
import re
import time
import unittest

import mvtest
from mvtest import Publisher, Server, wait_until
from test_http_flv import dechunk, open_flv, parse_tag, read_all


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
        wait_until(lambda: "add publisher" in server.log(), 10, "the publisher")
        s, head, rest = open_flv(server.http_port, "again")
        self.addCleanup(s.close)
        self.assertIn("200 OK", head)
        code, err = first.wait(60)
        self.assertEqual(0, code, err)
        time.sleep(3)  # the encoder is away; the viewer stays
        second = Publisher(server.url("again"), loops=1)
        self.addCleanup(second.stop)
        code, err = second.wait(60)
        self.assertEqual(0, code, err)
        tags = [parse_tag(c) for c in dechunk(read_all(s, rest, idle=3.0))[1:]]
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
