"""The FLV header and metadata an HTTP-FLV viewer gets say what the stream carries."""
import re
import unittest

import mvtest
from mvtest import START_S, Publisher, Server
from test_http_flv import dechunk, open_flv, parse_tag, read_all


def setUpModule():
    mvtest.need_binary(None)
    for kind in ("default", "video", "audio", "b30"):
        mvtest.clip_path(kind)


class FlvHeaderTest(unittest.TestCase):
    def test_header_flags_follow_the_stream(self):
        # A video-only stream announced with audio never starts in players that wait for both.
        # An RTSP publisher sends no metadata: what its description and sequence headers tell
        # stands in.
        for path, kind, flags, keys in (
                ("rtmp", "video", 1, (b"videocodecid", b"width")),
                ("rtmp", "audio", 4, (b"audiocodecid", b"audiosamplerate")),
                ("rtmp", "default", 5, (b"videocodecid", b"audiocodecid")),
                ("rtsp", "video", 1, (b"videocodecid", b"width", b"height", b"framerate")),
                ("rtsp", "audio", 4, (b"audiocodecid", b"audiosamplerate", b"audiochannels")),
                ("rtsp", "b30", 5, (b"videocodecid", b"width", b"audiocodecid"))):
            with self.subTest(path=path, kind=kind):
                server = Server(extra_rtsp="<hasrtmp>true</hasrtmp>")
                self.addCleanup(server.stop)
                url = server.rtsp_url("x") if path == "rtsp" else server.url("x")
                pub = Publisher(url, loops=2, kind=kind)
                self.addCleanup(pub.stop)
                # The hub holds the sequence headers of the media the flags name.
                for bit, line in ((1, "inital video sps_pps"), (4, "inital acc header")):
                    if flags & bit:
                        server.wait_log(re.escape(line), START_S)
                s, head, rest = open_flv(server.http_port, "x")
                self.addCleanup(s.close)
                self.assertIn("200 OK", head)
                chunks = dechunk(read_all(s, rest, idle=1.0, limit=3.0))
                self.assertEqual(b"FLV\x01" + bytes([flags]), chunks[0][:5])
                meta = [b for k, _, b in (parse_tag(c) for c in chunks[1:]) if k == 18]
                self.assertTrue(meta)
                for key in keys:
                    self.assertIn(key, meta[0])


if __name__ == "__main__":
    unittest.main()
