"""Program start: command line, banner, start-up lines in order, config.xml from the working
directory winning over the command line, and relay targets that point back at this server."""

import re
import unittest

import mvtest
from mvtest import Server
from rtmp_client import MSG_SET_CHUNK_SIZE, RtmpClient

BANNER = re.compile(r"^morvalentix the most efficient live server --- Ver 1\.0 "
                    r"\( Build \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \)$")


SIDE_SETUP = re.compile(r"^\d\. (http|rtsp) server ")


def setUpModule():
    mvtest.need_binary(None)


class ServerStartTest(unittest.TestCase):
    def test_banner_and_start_up_lines_in_order(self):
        for http, rtsp in ((True, True), (False, False)):
            with self.subTest(http=http, rtsp=rtsp):
                other = mvtest.free_port()
                # The file's port wins over the command line's.
                with Server(http=http, rtsp=rtsp, args=["-p", str(other)]) as server:
                    # The RTSP listener's numbered set-up lines come between its start line and
                    # the RTMP side's; they are checked on their own.
                    all_lines = server.lines()
                    rtsp_setup = [l for l in all_lines if re.match(r"^\d\. rtsp server ", l)]
                    if rtsp:
                        self.assertRegex(rtsp_setup[0], r"^1\. rtsp server create linux socket success")
                        self.assertRegex(rtsp_setup[-1], r"^5\. rtsp server st open socket success")
                    else:
                        self.assertEqual([], rtsp_setup)
                    # The HTTP listener numbers its own set-up lines too.
                    lines = [l for l in all_lines if l not in rtsp_setup and not SIDE_SETUP.match(l)]
                    # Where the hard descriptor limit is below the server's capacity, one line
                    # says so before the coroutine library starts.
                    if lines[2].startswith("descriptor limit "):
                        self.assertRegex(lines[2], r"^descriptor limit \d+ is lower than the capacity")
                        del lines[2]
                    self.assertRegex(lines[0], BANNER)
                    self.assertEqual("event sys epoll", lines[1])
                    want = [
                        "the http server ip: 0.0.0.0, port is: %d" % server.http_port
                        if http else "the http server disable",
                        "the rtsp server ip: 0.0.0.0, port is: %d" % server.rtsp_port
                        if rtsp else "the rtsp server disable",
                        "the rtmp server ip: 0.0.0.0, port is: %d" % server.port,
                    ]
                    self.assertEqual(want, lines[2:5])
                    self.assertRegex(lines[5], r"^1\. rtmp server create linux socket success")

    def test_ps_sets_port_and_chunk_size_from_one_word(self):
        port = mvtest.free_port()
        with Server(write_port=False, args=["-ps", str(port)]) as server:
            self.assertIn("the rtmp server ip: 0.0.0.0, port is: %d" % port, server.lines())
            with RtmpClient("127.0.0.1", port) as client:
                replies = client.connect()
            sizes = [int.from_bytes(m.payload[:4], "big") for m in replies
                     if m.type_id == MSG_SET_CHUNK_SIZE]
            self.assertEqual([port], sizes)

    def test_relay_targets_back_at_this_server_are_dropped(self):
        port = mvtest.free_port()
        config = ("<config><rtmp><port>%d</port></rtmp><http><enable>false</enable></http>"
                  "<rtsp><enable>false</enable></rtsp><vhosts>"
                  "<vhost name=\"127.0.0.1\"><forward>127.0.0.1:%d</forward>"
                  "<forward>127.0.0.1:%d</forward></vhost>"
                  "<url name=\"rtmp://h/live/a\"><forward>127.0.0.1:%d</forward></url>"
                  "</vhosts></config>" % (port, port, port + 1, port))
        with Server(config=config) as server:
            server.port = port
            self.assertEqual(2, server.lines().count("127.0.0.1:%d is loopback & filter it!" % port))
            self.assertNotIn("127.0.0.1:%d is loopback & filter it!" % (port + 1), server.log())


if __name__ == "__main__":
    unittest.main()
