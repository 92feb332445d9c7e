"""Live RTMP end to end: ffmpeg publishes the test clip in real time, players (ffmpeg and
lightweight scripted readers) watch it, and the server's registry lines show what is left."""

import http.server
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import mvtest
from mvtest import Player, Publisher, Server, _FastClient, start_players, wait_until
from rtmp_client import MSG_VIDEO
from test_http_flv import big_clip


def setUpModule():
    mvtest.need_binary(None)
    mvtest.clip_path()


def hub_deleted(server, name):
    return len(re.findall(r"rtmp-manager delete application\(0x[0-9a-f]+, rtmp://\S+/live/%s\)!"
                          % re.escape(name), server.log()))


def key_frames(player):
    return [ts for ts, ftype, ptype in player.video if ftype == 1 and ptype == 1]


# The default pace at which viewers are written (waitsleep), in milliseconds.
BATCH_MS = 350


class LiveRtmpTest(unittest.TestCase):
    def start_server(self, **kw):
        server = Server(**kw)
        self.addCleanup(server.stop)
        return server

    def publisher(self, server, name):
        pub = Publisher(server.url(name))
        self.addCleanup(pub.stop)
        return pub

    def players(self, server, name, n, **kw):
        ps = start_players(server.port, name, n, **kw)
        for p in ps:
            self.addCleanup(p.stop)
            self.assertIsNone(p.error)
        return ps

    def assert_whole_stream(self, player, times=1):
        video, audio = mvtest.clip_frame_counts()
        self.assertIsNone(player.error)
        self.assertEqual(video * times, len(player.video_frames()))
        self.assertEqual(audio * times, len(player.audio_frames()))
        frames = player.video_frames()
        self.assertEqual(1, frames[0][1], "the first video frame is a key frame")
        stamps = [ts for ts, _, _ in frames]
        self.assertEqual(sorted(stamps), stamps)

    def test_publish_and_play_back_with_codecs_intact(self):
        server = self.start_server()
        out = os.path.join(server.dir, "out.flv")
        # The viewer waits for a publisher that ffmpeg has yet to start: with a short idle time a
        # loaded machine made it give up before the first packet, leaving no file to probe.
        viewer = mvtest.play_to_file(server.url("intact"), out, 60, idle=20)
        self.addCleanup(viewer.kill)
        server.wait_log(r"rtmp-manager add player\(")
        pub = self.publisher(server, "intact")
        self.assertEqual(0, pub.wait()[0])
        _, err = viewer.communicate(timeout=60)
        self.assertEqual(0, viewer.returncode, err.decode("utf-8", "replace"))
        got, want = mvtest.probe(out), mvtest.probe(mvtest.clip_path())
        for kind, keys in (("video", ("codec_name", "profile", "width", "height")),
                           ("audio", ("codec_name", "profile", "sample_rate", "channels"))):
            for key in keys + ("nb_read_packets",):
                self.assertEqual(want[kind][key], got[kind][key], "%s %s" % (kind, key))

    def test_many_players_each_receive_every_frame(self):
        # Players that connect before the publisher wait in the hub and start with the stream.
        # Pack mode 1 chunks each message once for every player; pack mode 2 chunks it per player,
        # with header formats that follow what that player was last sent.
        for mode in (1, 2):
            with self.subTest(packmode=mode):
                server = self.start_server(extra_rtmp="<packmode>%d</packmode>" % mode)
                players = self.players(server, "crowd", 50)
                pub = self.publisher(server, "crowd")
                self.assertEqual(0, pub.wait()[0])
                for p in players:
                    p.join(30)
                for p in players:
                    self.assert_whole_stream(p)
                server.stop()

    def test_late_joiner_starts_at_a_key_frame(self):
        for gop in (False, True):
            with self.subTest(gopenable=gop):
                server = self.start_server(gop=gop)
                (early,) = self.players(server, "late", 1)
                pub = self.publisher(server, "late")
                # Join in the middle of the second GOP (key frames every 2000 ms). The encoder's
                # start is its own (a loaded machine takes long to start ffmpeg); from its first
                # frame on the stream runs in real time.
                wait_until(lambda: early.video_frames(), 60, "the stream's first frame")
                wait_until(lambda: early.last_video_ts() >= 2400, 15, "the stream to pass 2.4 s")
                joined_at = early.last_video_ts()
                (late,) = self.players(server, "late", 1)
                wait_until(lambda: late.video_frames(), 10, "the late player's first frame")
                self.assertEqual(0, pub.wait()[0])
                early.join(30)
                late.join(30)
                keys = key_frames(early)
                first = late.video_frames()[0]
                self.assertEqual(1, first[1], "starts with a key frame")
                if gop:
                    # At once, from the cache: the newest key frame before the join, its time
                    # carried toward the live edge (the cache is squeezed), never past the next
                    # key frame.
                    self.assertGreaterEqual(first[0], max(k for k in keys if k <= joined_at))
                    self.assertLess(first[0], min(k for k in keys if k > joined_at))
                    # Whatever the cache held, it plays in order into the live frames.
                    stamps = [ts for ts, _, _ in late.video_frames()]
                    self.assertEqual(sorted(stamps), stamps)
                    self.assertEqual(early.video_frames()[-1][0], stamps[-1])
                else:
                    self.assertEqual(min(k for k in keys if k > joined_at), first[0])
                # The AAC header comes before its first audio frame either way.
                order = [o for o in late.order if o[0] == "a"]
                self.assertEqual(("a", 0), order[0])
                # The players' connections end after their last frame: the hub goes once the
                # server has seen them close.
                wait_until(lambda: hub_deleted(server, "late") == 1, 10, "the hub to go")

    def test_slow_player_resumes_at_a_key_frame_while_others_get_everything(self):
        # The players' shared log holds at most `flvblock` KiB for one that does not read; beyond
        # it the player is moved on to a key frame. A stream of about 7 Mbit/s outruns the
        # kernel's socket buffers (up to 4 MiB) within a few seconds of the publisher's start.
        d = tempfile.mkdtemp(prefix="mv-e2e-big-")
        self.addCleanup(shutil.rmtree, d, True)
        clip = big_clip(d)
        video = int(mvtest.probe(clip)["video"]["nb_read_packets"])
        server = self.start_server(extra_http="<flvblock>512</flvblock>")
        (fast,) = self.players(server, "slow", 1, idle=3.0)
        slow = _FastClient("127.0.0.1", server.port, timeout=5.0, rcvbuf=4096)
        self.addCleanup(slow.close)
        slow.connect()
        slow.play("slow", stream_id=slow.create_stream())
        pub = subprocess.Popen(["ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-i", clip,
                                "-c", "copy", "-f", "flv", server.url("slow")],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (pub.kill(), pub.wait()))
        # Not reading until the server has moved it on. A fixed pause was too short when a loaded
        # machine started the publisher late: the stream that had passed fitted in the kernel's
        # buffers, and nothing was dropped.
        moved = r"rtmp-player\(obj: 0x[0-9a-f]+, ip: [0-9.:]+\) shrink buffer\(player recv slow\)"
        server.wait_log(moved, mvtest.START_S + 30)
        got = []  # (timestamp, frame type, packet type) of every video message
        while True:
            try:
                msg = slow.read_message(3.0)
            except (socket.timeout, OSError):
                break
            if msg.type_id == MSG_VIDEO and len(msg.payload) >= 2:
                got.append((msg.timestamp, msg.payload[0] >> 4, msg.payload[1]))
        fast.join(120)

        # The player that keeps up lost nothing.
        self.assertIsNone(fast.error)
        self.assertEqual(video, len(fast.video_frames()))
        # Wherever frames went missing for the slow one, its picture resumes at a key frame.
        frames = [(ts, ftype) for ts, ftype, ptype in got if ptype == 1]
        self.assertLess(len(frames), video)
        self.assertGreater(len(frames), 0)
        step = 1000 // mvtest.CLIP_FPS
        resumed = 0
        for (prev, _), (ts, ftype) in zip(frames, frames[1:]):
            if ts - prev > step + 1:
                resumed += 1
                self.assertEqual(1, ftype, "resumed at %d with a frame that is no key frame" % ts)
        self.assertGreater(resumed, 0)

    def test_late_joiner_with_the_gop_cache_is_at_the_live_edge_within_seconds(self):
        # A player presents each frame its timestamp's distance after the first one it got: what
        # it holds ahead of the wall clock is how far behind the publisher it plays. Joiners come
        # at four points of the 2 s GOP, so the cache they find is short and long.
        server = self.start_server(gop=True)
        pub = Publisher(server.url("edge"), loops=-1)
        self.addCleanup(pub.stop)
        (early,) = self.players(server, "edge", 1)
        wait_until(lambda: early.last_video_ts() >= 2000, 20, "the stream to pass 2 s")
        late = []
        for n in range(4):
            mark = early.last_video_ts() + 500
            wait_until(lambda: early.last_video_ts() >= mark, 10, "the stream to go on")
            late += self.players(server, "edge", 1)
        behind = []
        for p in late:
            wait_until(lambda: p.video_at and time.monotonic() - p.video_at[0] >= 4, 20,
                       "4 s of play")
            self.assertEqual(1, p.video[0][1], "starts with a key frame")
            t0, w0 = p.video[0][0], p.video_at[0]
            # Over the last second: how far the media got ahead of the time played.
            lead = sorted((ts - t0) / 1000.0 - (at - w0)
                          for (ts, _, _), at in zip(p.video, p.video_at) if at - w0 >= 3)
            behind.append(round(lead[len(lead) // 2], 3))
        # The publisher's and a loaded machine's own jitter stays well under this.
        self.assertLessEqual(max(behind), 0.5, "seconds behind the publisher: %s" % behind)

    def test_late_joiner_of_a_b_frame_stream_with_the_gop_cache_plays_in_order_at_the_live_edge(self):
        # What encoders send by default: 30 fps with B-frames and AAC. The joiner comes half a
        # second or more into a 2 s GOP (more when a loaded machine connects it late, up to a
        # second later still), so it finds a long cache; ffmpeg joins beside it as a real player
        # and decoder.
        server = self.start_server(gop=True)
        pub = Publisher(server.url("bedge"), loops=-1, kind="b30")
        self.addCleanup(pub.stop)
        (early,) = self.players(server, "bedge", 1, limit=120)
        wait_until(lambda: 500 <= early.last_video_ts() % 2000 < 800 and
                   early.last_video_ts() > 2000, 30, "the stream to pass 0.5 s into a GOP")
        out = os.path.join(server.dir, "late.flv")
        viewer = mvtest.play_to_file(server.url("bedge"), out, 6, idle=20)
        self.addCleanup(viewer.kill)
        (late,) = self.players(server, "bedge", 1, limit=120)
        wait_until(lambda: late.video_at and time.monotonic() - late.video_at[0] >= 4, 30,
                   "4 s of play")
        _, err = viewer.communicate(timeout=120)
        self.assertEqual(0, viewer.returncode, err.decode("utf-8", "replace"))

        def pictures(player):
            # (decode time, frame type, composition offset, arrival) of each picture
            return [(ts, f, c, at) for (ts, f, ptype), c, at in
                    zip(list(player.video), player.composition, player.video_at) if ptype == 1]
        video, seen = pictures(late), pictures(early)
        stamps = [ts for ts, _, _, _ in video]
        self.assertEqual(1, video[0][1], "starts with a key frame")
        self.assertEqual(sorted(set(stamps)), stamps, "decode times go up")
        # The same pictures as the player there from the start, from the key frame it was sent.
        e0 = [i for i, (ts, f, _, _) in enumerate(seen) if f == 1 and ts <= stamps[0]][-1]
        n = min(len(video), len(seen) - e0)
        mine = [(ts, c) for ts, _, c, _ in video[:n]]
        theirs = [(ts, c) for ts, _, c, _ in seen[e0:e0 + n]]
        self.assertEqual([f for _, f, _, _ in seen[e0:e0 + n]], [f for _, f, _, _ in video[:n]])
        # From the cache at once: it did not wait for the next key frame, and the cached pictures
        # were squeezed (up to two milliseconds a picture, a decode and a presentation time).
        self.assertLess(stamps[0], min(ts for ts, f, _, _ in seen[e0 + 1:] if f == 1))
        cached = sum(1 for (ts, _), (ets, _) in zip(mine, theirs) if ts != ets)
        self.assertGreater(cached, 15)
        self.assertLessEqual(stamps[cached] - stamps[0], 2 * cached)
        # Each picture is shown no earlier than decoded, and in the order it had on the way in.
        pts = [ts + c for ts, c in mine]
        their_pts = [ts + c for ts, c in theirs]
        self.assertTrue(all(p >= ts for p, ts in zip(pts, stamps)))
        self.assertEqual(sorted(range(len(pts)), key=pts.__getitem__),
                         sorted(range(len(their_pts)), key=their_pts.__getitem__))
        # No audio older than its first picture: it plays audio from the live edge on.
        audio = [ts for ts, ptype in late.audio if ptype == 1]
        self.assertEqual(sorted(audio), audio)
        self.assertGreaterEqual(audio[0], stamps[0])
        # At the live edge: what it holds ahead of the wall clock after 3 s is the publisher's jitter.
        t0, w0 = stamps[0], video[0][3]
        lead = sorted((ts - t0) / 1000.0 - (at - w0) for ts, _, _, at in video if at - w0 >= 3)
        self.assertLessEqual(lead[len(lead) // 2], 0.5, "seconds behind the publisher")
        # ffmpeg decodes what it was sent into pictures whose presentation times go up.
        frames = subprocess.run(
            ["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "frame=pts",
             "-of", "csv=p=0", out], capture_output=True, text=True, timeout=120)
        self.assertEqual("", frames.stderr.strip())
        shown = [int(line.strip(",")) for line in frames.stdout.split()]
        self.assertGreater(len(shown), 100)
        self.assertEqual(sorted(set(shown)), shown, "decoded pictures in presentation order")

    def test_second_publisher_is_refused_and_the_first_keeps_streaming(self):
        server = self.start_server(gop=True)
        (watcher,) = self.players(server, "dup", 1)
        # The clip three times over: the first publisher must still be live when a loaded machine
        # has got the second one started, or the second is rightly taken.
        first = Publisher(server.url("dup"), loops=2)
        self.addCleanup(first.stop)
        wait_until(lambda: len(watcher.video_frames()) > 10, 15, "the first publisher's media")
        second = Publisher(server.url("dup"))
        self.addCleanup(second.stop)
        rc, _ = second.wait(20)
        self.assertIsNone(first.proc.poll(), "the first publisher ended before the second came")
        self.assertNotEqual(0, rc)
        server.wait_log(r"already have a publisher\(rtmp://\S+/live/dup\)")
        # The refusal must not have emptied the first publisher's cache: a player joining now is
        # served from it at once, at a key frame it has already passed. The watcher is written in
        # batches, so the stream may be up to one batch (350 ms by default) past what it has seen.
        joined_at = watcher.last_video_ts() + BATCH_MS
        (late,) = self.players(server, "dup", 1)
        wait_until(lambda: late.video_frames(), 10, "the late player's first frame")
        self.assertLessEqual(late.video_frames()[0][0], joined_at)
        self.assertEqual(0, first.wait()[0])
        watcher.join(30)
        self.assert_whole_stream(watcher, times=3)
        self.assertTrue(server.alive())

    def test_no_hub_is_left_whatever_the_order_of_leaving(self):
        server = self.start_server(gop=True)
        for players_first in (True, False):
            with self.subTest(players_first=players_first):
                name = "order%d" % players_first
                players = self.players(server, name, 3)
                pub = self.publisher(server, name)
                wait_until(lambda: all(len(p.video_frames()) > 5 for p in players), 15,
                           "media at every player")
                if players_first:
                    for p in players:
                        p.stop()
                    self.assertEqual(0, hub_deleted(server, name), "the publisher still holds it")
                    pub.stop()
                else:
                    pub.stop()
                    # Second round: the first round's publisher left its line already.
                    server.wait_log(r"rtmp-app\(0x[0-9a-f]+\) delete publisher\(0x[0-9a-f]+\)!",
                                    count=2)
                    self.assertEqual(0, hub_deleted(server, name), "the players still hold it")
                    for p in players:
                        p.stop()
                wait_until(lambda: hub_deleted(server, name) == 1, 10, "the hub to go")
        # A stream URL is free again afterwards.
        (again,) = self.players(server, "order1", 1)
        pub = self.publisher(server, "order1")
        wait_until(lambda: again.video_frames(), 15, "media on the reused URL")
        pub.stop()


class _AuthService(http.server.BaseHTTPRequestHandler):
    requests = []

    def do_PUT(self):
        _AuthService.requests.append(self.requestline)
        ok = "role=publisher" in self.path
        self.send_response(200 if ok else 403)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


class AuthorisationTest(unittest.TestCase):
    def test_publisher_admitted_player_refused_and_role_not_chosen_by_client(self):
        service = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _AuthService)
        threading.Thread(target=service.serve_forever, daemon=True).start()
        self.addCleanup(service.server_close)
        self.addCleanup(service.shutdown)
        _AuthService.requests = []
        server = Server(extra_top="<authurl>127.0.0.1:%d</authurl>" % service.server_port)
        self.addCleanup(server.stop)

        pub = Publisher(server.url("guarded?key=s3cret"))
        self.addCleanup(pub.stop)
        wait_until(lambda: _AuthService.requests, 10, "the publisher's authorisation")
        # The service answers "player" to every play: a client that names its own role in the
        # query must still be asked about as a player, and refused.
        sneaky = Player(server.port, "guarded?role=publisher&type=http", limit=10)
        sneaky.start()
        self.addCleanup(sneaky.stop)
        sneaky.join(15)
        self.assertIsNotNone(sneaky.error, "the refused player is disconnected")
        self.assertEqual([], sneaky.video)
        self.assertEqual(0, pub.wait()[0])

        publish_req, play_req = _AuthService.requests[0], _AuthService.requests[-1]
        self.assertTrue(publish_req.startswith("PUT /live/guarded?key=s3cret&type=rtmp&role=publisher "),
                        publish_req)
        self.assertTrue(publish_req.endswith(" HTTP/1.0"))
        self.assertEqual(1, play_req.count("role="), play_req)
        self.assertIn("role=player", play_req)
        self.assertNotIn("type=http", play_req)
        server.wait_log(r"rtmp request auth failed\(player\)")
        self.assertNotIn("s3cret", server.log(), "stream keys stay out of the log")


if __name__ == "__main__":
    unittest.main()
