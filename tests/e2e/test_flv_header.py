"""The FLV header and metadata an HTTP-FLV viewer gets say what the stream carries."""
import time
import unittest

import mvtest
from mvtest import START_S, Publisher, Server, wait_until
from test_http_flv import dechunk, open_flv, parse_tag, read_all


def setUpModule():
    mvtest.need_binary(None)
    for kind in ("default", "video", "audio"):
        mvtest.clip_path(kind)


class FlvHeaderTest(unittest.TestCase):
    def test_header_flags_follow_the_stream(self):
        # A video-only stream announced with audio never starts in players that wait for both.
        for kind, flags, keys in (("video", 1, (b"videocodecid", b"width")),
                                  ("audio", 4, (b"audiocodecid", b"audiosamplerate")),
                                  ("default", 5, (b"videocodecid", b"audiocodecid"))):
            with self.subTest(kind=kind):
                server = Server()
                self.addCleanup(server.stop)
                pub = Publisher(server.url("x"), kind=kind)
                self.addCleanup(pub.stop)
                wait_until(lambda: "add publisher" in server.log(), START_S, "the publisher")
                time.sleep(1)  # the sequence headers are in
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
