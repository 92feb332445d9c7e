"""Stopping the server with SIGTERM or SIGINT loses nothing: while ffmpeg publishes to the VOD
application with HLS and DASH on, the server is stopped; every listed segment must exist and
decode, the final backup must play to its end from a fresh server, and an RTMP recorder that was
connected must end cleanly with a playable file."""

import os
import re
import shutil
import signal
import socket
import subprocess
import time
import unittest

import mvtest
from mvtest import Publisher, Server, decode_errors, m3u8_uris, read_text, wait_until
from rtmp_client import RtmpClient
from rtsp_client import RtspClient

START_LINE = r"signal %d received, the server is stopping"
DONE_LINE = r"the server stopped in \d+ ms, nothing lost"
# Any end of an orderly stop: a viewer that does not read is cut, which the line then says.
STOPPED_LINE = r"the server stopped in \d+ ms(, nothing lost|; lost: .*viewers were cut)"


def setUpModule():
    mvtest.need_binary(None)
    mvtest.clip_path()


def video_frames(path_or_url):
    r = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v",
                        "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", path_or_url],
                       capture_output=True, timeout=120)
    return int(r.stdout.decode().split()[0]) if r.returncode == 0 and r.stdout.strip() else 0


class ShutdownTest(unittest.TestCase):
    def start(self, vodmode=0):
        server = Server(rtsp=False, extra_http="<hlsduration>2</hlsduration><vodmode>%d</vodmode>"
                        % vodmode)
        self.addCleanup(server.stop)
        return server

    def recorder(self, server, name):
        out = os.path.join(server.dir, "recorded.mp4")
        proc = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-i", server.url(name),
                                 "-c", "copy", "-y", out], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

        def end():
            if proc.poll() is None:
                proc.kill()
            proc.wait(5)
            proc.stderr.close()
        self.addCleanup(end)
        return proc, out

    def stop_while_publishing(self, vodmode, sig):
        """Publishes to the VOD application with a recorder attached, stops the server with
        `sig` once segments exist, and checks what every output left. Gives (server, stream
        directory) for the backup checks."""
        server = self.start(vodmode)
        pub = Publisher(server.url("rec", "vod"), loops=5)
        self.addCleanup(pub.stop)
        rec, out = self.recorder(server, "rec")
        d = server.stream_dir("rec")
        wait_until(lambda: len(m3u8_uris(read_text(os.path.join(d, "live.m3u8")))) >= 2, 30,
                   "two HLS segments")
        wait_until(lambda: os.path.exists(out) and os.path.getsize(out) > 0, 30, "the recording")

        server.proc.send_signal(sig)
        self.assertEqual(0, server.proc.wait(15), server.log())
        log = server.log()
        self.assertEqual(1, len(re.findall(START_LINE % sig, log)), log)
        self.assertEqual(1, len(re.findall(DONE_LINE, log)), log)

        # The recorder was told the stream ended and closed its file.
        self.assertEqual(0, rec.wait(15), rec.stderr.read().decode("utf-8", "replace"))
        self.assertEqual("", decode_errors(out))
        self.assertGreater(video_frames(out), 0)

        # Every segment the HLS playlist lists exists and decodes. When HLS keeps the recording,
        # its final backup takes the segments into its box: that is checked by playing it.
        uris = m3u8_uris(read_text(os.path.join(d, "live.m3u8")))
        self.assertTrue(uris)
        for uri in uris if vodmode == 0 else ():
            path = os.path.join(d, os.path.basename(uri))
            self.assertTrue(os.path.exists(path), uri)
            self.assertEqual("", decode_errors(path), uri)
        # The DASH manifest is whole and every segment it names exists. When DASH keeps the
        # recording, its final backup moved the segments into the box: no manifest is left
        # naming them.
        mpd = read_text(os.path.join(d, "live.mpd"))
        if vodmode == 0:
            self.assertEqual("", mpd)
            self.assertFalse(os.path.exists(os.path.join(d, "vod.mpd")))
        else:
            self.assertTrue(mpd.rstrip().endswith("</MPD>"), mpd)
            for suffix in (".m4v", ".m4a"):
                at = mpd.find("$Time$" + suffix)
                self.assertGreaterEqual(at, 0, mpd)
                for t in re.findall(r'<S t="(\d+)"', mpd[at:mpd.find("</SegmentTimeline>", at)]):
                    self.assertTrue(os.path.exists(os.path.join(d, t + suffix)), t + suffix)
        for init in ("init.m4v", "init.m4a"):
            self.assertTrue(os.path.exists(os.path.join(d, init)), init)
        return server, d

    def replay_backup(self, server, d, ext):
        """Plays the one dated backup of the stream from a fresh server on the same files."""
        days = [n for n in os.listdir(d) if re.fullmatch(r"\d{4}-\d\d-\d\d", n)]
        self.assertEqual(1, len(days), os.listdir(d))
        day = os.path.join(d, days[0])
        bases = sorted(set(os.path.splitext(n)[0] for n in os.listdir(day)))
        self.assertEqual(1, len(bases), os.listdir(day))
        self.assertTrue(os.path.exists(os.path.join(day, bases[0] + ".info")))
        second = Server(rtsp=False)
        self.addCleanup(second.stop)
        shutil.copytree(d, second.stream_dir("rec"))
        url = "http://127.0.0.1:%d/live/rec%s?day=%s&time=%s" % (second.http_port, ext, days[0],
                                                                 bases[0])
        played = os.path.join(second.dir, "played.mkv")
        r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", url, "-c", "copy", "-y",
                            played], capture_output=True, timeout=120)
        self.assertEqual((0, ""), (r.returncode, r.stderr.decode("utf-8", "replace")))
        # The whole recording, from the stream's start to the stop: several seconds of video.
        self.assertGreaterEqual(video_frames(played), 2 * mvtest.CLIP_FPS)

    def test_sigterm_keeps_the_dash_backup_and_every_segment(self):
        server, d = self.stop_while_publishing(0, signal.SIGTERM)
        self.replay_backup(server, d, ".mpd")

    def test_sigint_keeps_the_hls_backup_and_every_segment(self):
        server, d = self.stop_while_publishing(1, signal.SIGINT)
        self.assertFalse(os.path.exists(os.path.join(d, "vod.m3u8")),
                         "the final backup takes the running list")
        self.replay_backup(server, d, ".m3u8")

    def test_a_second_signal_exits_at_once(self):
        # A stop that takes a while: a viewer that never reads keeps media queued, which the stop
        # gives time to go out. The second signal must not wait for it.
        server = self.start()
        pub = Publisher(server.url("slow"), loops=5)
        self.addCleanup(pub.stop)
        server.wait_log(r"rtmp-manager add publisher")
        viewer = RtmpClient("127.0.0.1", server.port)
        self.addCleanup(viewer.close)
        viewer.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        viewer.connect(tcurl="rtmp://127.0.0.1:%d/live" % server.port)
        viewer.play("slow", stream_id=viewer.create_stream())
        time.sleep(3)  # the viewer's socket buffers and then its queue fill
        server.proc.send_signal(signal.SIGTERM)
        server.wait_log(START_LINE % signal.SIGTERM)
        if server.proc.poll() is not None or re.search(STOPPED_LINE, server.log()):
            self.skipTest("the stop was over before a second signal could be sent")
        server.proc.send_signal(signal.SIGTERM)
        rc = server.proc.wait(5)
        if rc == 0:  # finished between the look above and the signal
            self.assertRegex(server.log(), STOPPED_LINE)
        else:
            self.assertEqual(-signal.SIGTERM, rc, server.log())
            self.assertNotRegex(server.log(), STOPPED_LINE)

    def test_the_bound_names_what_is_still_busy(self):
        # With a bound of 1 ms the stop cannot finish in time.
        server = Server(rtsp=False, extra_rtmp="<stoptimeout>1</stoptimeout>")
        self.addCleanup(server.stop)
        pub = Publisher(server.url("busy"), loops=5)
        self.addCleanup(pub.stop)
        server.wait_log(r"rtmp-manager add publisher")
        server.proc.send_signal(signal.SIGTERM)
        rc = server.proc.wait(15)
        log = server.log()
        if rc == 0:
            self.assertRegex(log, DONE_LINE)  # it was quicker than the bound after all
        else:
            self.assertEqual(1, rc)
            self.assertRegex(log, r"the server did not stop within 1 ms, still busy: \S")


class RtspStopTest(unittest.TestCase):
    """RTSP players are told that the source leaves (an RTCP BYE on the track's RTCP channel or
    port) and then closed; the RTSP publisher is ended as if it had left; the stop says nothing
    was lost."""

    def serve(self, name, over_rtsp):
        """A server without its HTTP side and a publisher of `name` over RTSP or RTMP, once the
        stream is up: (server, publisher, the stream's RTSP URL)."""
        server = Server(http=False)
        self.addCleanup(server.stop)
        pub = Publisher(server.rtsp_url(name) if over_rtsp else server.url(name), loops=5)
        self.addCleanup(pub.stop)
        server.wait_log(r"%s-manager add publisher" % ("rtsp" if over_rtsp else "rtmp"))
        return server, pub, server.rtsp_url(name)

    def test_a_play_held_for_the_next_key_frame_does_not_hold_the_stop(self):
        # A PLAY between key frames of an RTMP-published stream is answered at the next key
        # frame. A stop ends the publisher first, so that frame never comes: the stop must not
        # wait out the PLAY's bound.
        server, _, url = self.serve("held", over_rtsp=False)
        held = None
        for _ in range(20):
            c = RtspClient(server.rtsp_port)
            self.addCleanup(c.close)
            r = c.request("DESCRIBE", url, [("Accept", "application/sdp")])
            self.assertEqual(200, r.status, r)
            video = re.search(r"m=video.*?a=control:(\S+)", r.body.decode(), re.S)
            if video is None:  # the publisher's video is not described yet
                time.sleep(0.5)
                continue
            self.assertEqual(200, c.request("SETUP", url + "/" + video.group(1).split("/")[-1], [
                ("Transport", "RTP/AVP/TCP;unicast;interleaved=0-1")]).status)
            c.send_raw(c.request_bytes("PLAY", url, [("Range", "npt=0.000-")]))
            try:
                c.read_reply(0.2)  # answered at once: it came at a key frame; try again
            except socket.timeout:
                held = c
                break
        if held is None:
            self.skipTest("every PLAY came at a key frame")
        started = time.monotonic()
        server.proc.send_signal(signal.SIGTERM)
        self.assertEqual(0, server.proc.wait(10), server.log())
        self.assertLess(time.monotonic() - started, 2.5, "the stop waited for the held PLAY")
        self.assertRegex(server.log(), STOPPED_LINE)

    def test_rtsp_players_over_tcp_and_udp_are_told_and_closed(self):
        mvtest.need_binary(None)
        server, pub, url = self.serve("cam", over_rtsp=True)

        def play(transport):
            c = RtspClient(server.rtsp_port)
            self.addCleanup(c.close)
            r = c.request("DESCRIBE", url, [("Accept", "application/sdp")])
            self.assertEqual(200, r.status, r)
            controls = re.findall(r"a=control:(\S+)", r.body.decode())
            controls = [x for x in controls if x != "*"]
            self.assertTrue(controls, r.body)
            for i, control in enumerate(controls):
                self.assertEqual(200, c.request("SETUP", url + "/" + control.split("/")[-1],
                                                [("Transport", transport(i))]).status)
            self.assertEqual(200, c.request("PLAY", url, [("Range", "npt=0.000-")]).status)
            return c, len(controls)

        tcp, _ = play(lambda i: "RTP/AVP/TCP;unicast;interleaved=%d-%d" % (2 * i, 2 * i + 1))
        socks = []
        for _ in range(2):  # an RTP and RTCP pair per track
            pair = mvtest.udp_pair()
            for x in pair:
                self.addCleanup(x.close)
            socks.append(pair)
        udp, _ = play(lambda i: "RTP/AVP;unicast;client_port=%d-%d" % (
            socks[i][0].getsockname()[1], socks[i][1].getsockname()[1]))
        tcp.keep_frames = True
        self.assertTrue(tcp.read_frames(10, until=lambda f: len(f) > 20), "media over TCP")
        socks[0][0].settimeout(10)
        self.assertTrue(socks[0][0].recv(65536), "media over UDP")

        server.proc.send_signal(signal.SIGTERM)
        is_bye = lambda pkt: len(pkt) >= 8 and pkt[1] == 203
        self.assertTrue(tcp.read_frames(10, until=lambda f: any(
            ch % 2 == 1 and is_bye(pkt) for ch, pkt in f)), "an RTCP BYE over TCP")
        self.assertTrue(tcp.closed_by_server(10))
        byes = 0
        for _, rtcp in socks:
            rtcp.settimeout(10)
            while True:
                pkt = rtcp.recv(65536)
                if is_bye(pkt):
                    byes += 1
                    break
        self.assertEqual(len(socks), byes)
        self.assertTrue(udp.closed_by_server(10))
        self.assertEqual(0, server.proc.wait(15), server.log())
        self.assertRegex(server.log(), DONE_LINE)
        # The publisher was ended as if it had left.
        wait_until(lambda: pub.proc.poll() is not None, 15, "the publisher to end")


if __name__ == "__main__":
    unittest.main()
