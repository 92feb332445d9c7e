"""Ended streams clean up after themselves: a short <livecleanup> bound, streams published and
ended, and what is left of them on disk and over HTTP. The live playlists, manifests and segments
of a stream no viewer waits for go once the bound has passed since its last lists were written,
and its directory with them; a "vod" stream's dated recording stays, and still plays. A stream
whose HTTP-FLV viewer waits for the publisher's return keeps its files until that viewer leaves,
and a publisher that returns within the bound (to the other application, under another spelling
of the host: the same directory) keeps every file its packagers write."""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

import mvtest
from mvtest import Player, Publisher, Server, m3u8_uris, read_text, wait_until
from rtmp_client import MSG_AUDIO, MSG_DATA, MSG_VIDEO, RtmpClient, amf_encode
from test_http_flv import tags_of

# Two seconds a segment (a key frame every 2 s), all of a 6 s clip in the playlist; a stream ends
# a second after its publisher left (the hold) unless a viewer waits.
HTTP = ("<hlsduration>2</hlsduration><hlssegment>10</hlssegment><livehold>1</livehold>"
        "<livecleanup>%d</livecleanup>")
DAY = re.compile(r"\d{4}-\d\d-\d\d")
# How long a clean-up may take on a loaded machine, well past the bound.
SETTLE_S = 60
# Within this long after a list was served, every file it names must be there.
GRACE_CHECK_S = 1.0
# How long the segments outlast their lists: a segment's length (<hlsduration>).
SEGMENT_GRACE_S = 2.0


def setUpModule():
    mvtest.need_binary(None)
    mvtest.clip_path()


def status(port, path):
    """The HTTP status of a GET of `path`."""
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=30) as r:
            r.read()
            return r.status
    except urllib.error.HTTPError as e:
        return e.code


def get(port, path):
    """(status, body text) of a GET of `path`."""
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=30) as r:
            return r.status, r.read().decode("utf-8", "replace")
    except urllib.error.HTTPError as e:
        return e.code, ""


def listed(stream_dir):
    """The files the live playlist and the live manifest of a stream directory name (the
    manifest's initialisation segments and every segment of its timelines)."""
    playlist = read_text(os.path.join(stream_dir, "live.m3u8"))
    mpd = read_text(os.path.join(stream_dir, "live.mpd"))
    return playlist, mpd, named(playlist, mpd)


def named(playlist, mpd):
    """The file names a playlist and a manifest name."""
    names = [os.path.basename(u) for u in m3u8_uris(playlist)]
    for suffix in (".m4v", ".m4a"):
        at = mpd.find("$Time$" + suffix)
        if at < 0:
            continue
        names.append("init" + suffix)
        block = mpd[at:mpd.find("</SegmentTimeline>", at)]
        for t, d, r in re.findall(r'<S t="(-?\d+)" d="(\d+)"(?: r="(\d+)")?/>', block):
            names += ["%d%s" % (int(t) + i * int(d), suffix) for i in range(int(r or 0) + 1)]
    return names


class FlvPublisher:
    """The clip's FLV tags sent over RTMP by this process: at once, or paced at the speed of their
    timestamps; the connection stays open until close(). A publisher that returns this way is
    back within milliseconds, whatever the machine's load does to an encoder's start."""

    def __init__(self, server, name, app="live", host="127.0.0.1"):
        self.client = RtmpClient("127.0.0.1", server.port, timeout=30.0)
        self.client.connect(app=app, tcurl="rtmp://%s:%d/%s" % (host, server.port, app))
        self.sid = self.client.create_stream()
        self.client.publish(name, stream_id=self.sid)
        self.client.set_chunk_size(65536)

    def send(self, paced, loops=1):
        """The clip `loops` times over, its time running on from one to the next."""
        with open(mvtest.clip_path(), "rb") as f:
            tags = tags_of(f.read())
        length = max(ts for _, ts, _ in tags) + 1000 // mvtest.CLIP_FPS
        began = time.monotonic()
        for loop in range(loops):
            for kind, ts, body in tags:
                ts += loop * length
                if paced:
                    time.sleep(max(0.0, began + ts / 1000.0 - time.monotonic()))
                if kind == MSG_DATA:
                    body = amf_encode("@setDataFrame") + body
                csid = {MSG_AUDIO: 6, MSG_VIDEO: 7}.get(kind, 5)
                self.client.send_message(kind, body, stream_id=self.sid, csid=csid, timestamp=ts)

    def close(self):
        self.client.close()


class LiveCleanupTest(unittest.TestCase):
    def server(self, bound):
        server = Server(extra_http=HTTP % bound)
        self.addCleanup(server.stop)
        return server

    def publish(self, server, name, app="live"):
        pub = Publisher(server.url(name, app))
        self.addCleanup(pub.stop)
        return pub

    def test_ended_streams_leave_only_their_recordings(self):
        server = self.server(2)
        port = server.http_port

        # "held": an HTTP-FLV viewer joins (an RTMP player makes the stream's hub for it to join)
        # and stays through the publisher's end, waiting for its return. Its publisher leaves
        # before the others begin: were the bound counted from a publisher's leave, its files
        # would go first.
        held_dir = server.stream_dir("held")
        player = Player(server.port, "held", idle=600.0, limit=600.0)
        player.start()
        self.addCleanup(player.stop)
        player.playing.wait(15)
        flv = subprocess.Popen(["curl", "-sS", "-o", os.devnull,
                                "http://127.0.0.1:%d/live/held.flv" % port],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: flv.poll() is None and flv.kill())
        server.wait_log(r"add flv\(")
        player.stop()
        server.wait_log(r"delete player\(")
        pub = self.publish(server, "held")
        code, err = pub.wait(60)
        self.assertEqual(0, code, err)

        # "gone" (live) and "rec" (vod, so it keeps a dated recording) end with no viewer.
        gone_dir, rec_dir = server.stream_dir("gone"), server.stream_dir("rec")
        pubs = [self.publish(server, "gone"), self.publish(server, "rec", app="vod")]
        gone = wait_until(lambda: [u for u in m3u8_uris(read_text(os.path.join(
            gone_dir, "live.m3u8")))], 60, "the live playlist of gone")
        for p in pubs:
            code, err = p.wait(60)
            self.assertEqual(0, code, err)
        wait_until(lambda: not os.path.exists(gone_dir), SETTLE_S, "gone's directory removed")
        wait_until(lambda: [n for n in os.listdir(rec_dir) if not DAY.fullmatch(n)] == [],
                   SETTLE_S, "rec's live files removed: %s" % (os.listdir(rec_dir),))
        server.wait_log(r"live files of _default_/gone removed: \d+, directory removed")
        server.wait_log(r"live files of _default_/rec removed: \d+, directory kept")

        # What the HTTP side served of them is gone with the files.
        for path in ("/live/gone.m3u8", "/live/gone.mpd", "/live/" + gone[0],
                     "/live/rec.m3u8", "/live/rec.mpd", "/vod/rec.mpd"):
            self.assertEqual(404, status(port, path), path)

        # The recording stays, whole, and plays from its box.
        days = os.listdir(rec_dir)
        self.assertEqual(1, len(days), days)
        backups = sorted(os.listdir(os.path.join(rec_dir, days[0])))
        base = os.path.splitext(backups[0])[0]
        self.assertEqual([base + e for e in (".dash", ".info", ".m4a", ".m4v", ".mpd")], backups)
        url = "http://127.0.0.1:%d/live/rec.mpd?day=%s&time=%s" % (port, days[0], base)
        r = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v",
                            "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", url],
                           capture_output=True, timeout=120)
        self.assertEqual(0, r.returncode, r.stderr.decode("utf-8", "replace"))
        video, _ = mvtest.clip_frame_counts()
        self.assertGreaterEqual(int(r.stdout.split()[0]), video - mvtest.CLIP_GOP)

        # The viewer still waits: the stream is not over, and everything it lists is there.
        self.assertIsNone(flv.poll())
        playlist, mpd, names = listed(held_dir)
        self.assertFalse(playlist.endswith("#EXT-X-ENDLIST\n"), playlist)
        self.assertTrue(names)
        for n in names:
            self.assertTrue(os.path.exists(os.path.join(held_dir, n)), (n, playlist, mpd))
        self.assertEqual(200, status(port, "/live/held.m3u8"))
        self.assertEqual(200, status(port, "/live/held.mpd"))
        self.assertNotIn("live files of _default_/held", server.log())

        # Once it has gone, so do the files.
        flv.kill()
        flv.wait(10)
        wait_until(lambda: not os.path.exists(held_dir), SETTLE_S, "held's directory removed")
        self.assertEqual(404, status(port, "/live/held.m3u8"))
        self.assertTrue(os.path.isdir(os.path.join(server.dir, mvtest.DEFAULT_VHOST)))
        self.assertTrue(server.alive())

    def test_publisher_returning_within_the_bound_keeps_its_files(self):
        # Longer than the test takes to come back, however slow the machine; shorter than the
        # returning publisher's 12 s.
        bound = 5
        server = self.server(bound)
        d = server.stream_dir("back")

        first = FlvPublisher(server, "back")
        first.send(paced=False)
        first.close()
        server.wait_log(r"rtmp-manager delete application\(0x[0-9a-f]+, rtmp://\S+/live/back\)")
        ended = m3u8_uris(read_text(os.path.join(d, "live.m3u8")))
        self.assertTrue(ended)

        # Back at once, to the other application under another name of the host: the same
        # stream directory. Its packagers start new lists, numbered on from the ended ones (no
        # name names other bytes than it did), writing "live.m3u8" and "init.m4v" again, and it
        # publishes for longer than the bound.
        again = FlvPublisher(server, "back", app="vod", host="localhost")
        began = time.monotonic()
        again.send(paced=True, loops=2)
        self.assertGreater(time.monotonic() - began, bound)
        # Still publishing: every file its lists name is there, served.
        playlist, mpd, names = listed(d)
        first_number = int((m3u8_uris(playlist) or ["back/-1.ts"])[0][5:-3])
        self.assertEqual(first_number, int(ended[-1][5:-3]) + 1, playlist)
        self.assertIn("init.m4v", names)
        for n in names:
            self.assertTrue(os.path.exists(os.path.join(d, n)), (n, playlist, mpd))
            self.assertEqual(200, status(server.http_port, "/live/back/" + n), n)
        self.assertEqual(200, status(server.http_port, "/live/back.m3u8"))
        self.assertEqual(200, status(server.http_port, "/live/back.mpd"))
        self.assertNotIn("live files of _default_/back", server.log())

        # Its own end cleans up after the bound, and its recording stays.
        again.close()
        wait_until(lambda: [n for n in os.listdir(d) if not DAY.fullmatch(n)] == [], SETTLE_S,
                   "back's live files removed")
        self.assertEqual(1, len(os.listdir(d)))
        self.assertTrue(server.alive())


class RestartTest(unittest.TestCase):
    """What a server that did not stop cleanly (killed, crashed, the power gone), or whose streams
    ended at its stop, left in its media root is taken by the next run's clean-up bound."""

    # Long enough for an ffmpeg player and a returning publisher to start within it on a busy
    # machine (both must): with a benchmark beside the whole test command ffmpeg took more than
    # 6 s to ask for its first list.
    BOUND = 15

    def media(self):
        """A media root of the test's own, which outlives one server: the next one starts on it."""
        root = tempfile.mkdtemp(prefix="mv-e2e-media-")
        self.addCleanup(shutil.rmtree, root, True)
        return root

    def server(self, media, bound):
        server = Server(extra_http="<hlspath>%s</hlspath>" % media + HTTP % bound)
        self.addCleanup(server.stop)
        return server

    def publisher(self, server, name, app="live"):
        pub = FlvPublisher(server, name, app=app)
        self.addCleanup(pub.close)
        return pub

    def test_a_restart_takes_what_the_last_run_left(self):
        for end in ("killed", "stopped"):
            with self.subTest(end=end):
                self.restart_after(end)

    def restart_after(self, end):
        media = self.media()
        vhost = os.path.join(media, mvtest.DEFAULT_VHOST)
        stale, back, rec = (os.path.join(vhost, n) for n in ("stale", "back", "rec"))
        # An operator's directory elsewhere, linked in as a stream directory, with files of the
        # names the server writes: never touched.
        outside = tempfile.mkdtemp(prefix="mv-e2e-outside-")
        self.addCleanup(shutil.rmtree, outside, True)
        for n in ("7.ts", "live.m3u8", "live.mpd"):
            with open(os.path.join(outside, n), "w") as f:
                f.write("the operator's")

        # The first run keeps every ended stream's files (no clean-up): "rec" ends and leaves its
        # recording beside its live files, "stale" and "back" are publishing when the run ends.
        first = self.server(media, 0)
        os.makedirs(vhost, exist_ok=True)
        os.symlink(outside, os.path.join(vhost, "linked"))
        pub = self.publisher(first, "rec", app="vod")
        pub.send(paced=False)
        pub.close()
        def recorded():
            """The recording's manifest, put in place last, when it is."""
            days = [n for n in os.listdir(rec) if DAY.fullmatch(n)] if os.path.isdir(rec) else []
            return days and [n for n in os.listdir(os.path.join(rec, days[0]))
                             if n.endswith(".mpd")]

        wait_until(recorded, SETTLE_S, "rec's recording")
        # A stream of the link's name writes nothing there: its losses say why.
        pub = self.publisher(first, "linked")
        pub.send(paced=False)
        pub.close()
        first.wait_log(r"_default_/linked: cannot write segment 0.ts: Too many levels of symbolic "
                       r"links")
        for name in ("stale", "back"):
            self.publisher(first, name).send(paced=False)
        for d in (stale, back):
            wait_until(lambda d=d: len(m3u8_uris(read_text(os.path.join(d, "live.m3u8")))) >= 2
                       and os.path.exists(os.path.join(d, "live.mpd")), 60, d + " live")
        if end == "killed":
            first.proc.kill()
        else:
            first.proc.send_signal(signal.SIGTERM)
        first.proc.wait(60)
        left = read_text(os.path.join(stale, "live.m3u8"))
        self.assertTrue(m3u8_uris(left), left)
        recording = sorted(n for n in os.listdir(rec) if DAY.fullmatch(n))

        second = self.server(media, self.BOUND)
        port = second.http_port
        # Until the bound is over the old list is served as it was left.
        self.assertEqual(200, status(port, "/live/stale.m3u8"))
        # An HLS player of the old list ends once it is gone, instead of waiting for ever for a
        # segment that never comes. It joins first: the bound counts from the server's start, and
        # a player that starts after it (ffmpeg takes a second or more to start on a busy machine)
        # is rightly answered 404.
        player_log = os.path.join(second.dir, "player.log")
        with open(player_log, "wb") as err:
            player = subprocess.Popen(
                ["ffmpeg", "-hide_banner", "-loglevel", "verbose", "-i",
                 "http://127.0.0.1:%d/live/stale.m3u8" % port, "-c", "copy", "-f", "null", "-"],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        self.addCleanup(lambda: player.poll() is None and player.kill())
        # "back" publishes again within the bound: its files are its own again.
        again = self.publisher(second, "back")
        again.send(paced=False)
        second.wait_log(r"live files left by an earlier run in [23] stream directories: removed "
                        r"in %d s unless their streams publish" % self.BOUND)
        second.wait_log(r"live files below _default_/linked left as they are: a symbolic link")
        wait_until(lambda: not os.path.exists(os.path.join(stale, "live.m3u8")), SETTLE_S,
                   "the stale playlist removed")
        wait_until(lambda: not os.path.exists(stale), SETTLE_S, "the stale directory removed")
        wait_until(lambda: [n for n in os.listdir(rec) if not DAY.fullmatch(n)] == [], SETTLE_S,
                   "rec's live files removed: %s" % (os.listdir(rec),))
        second.wait_log(r"live files of _default_/stale removed: \d+, directory removed")
        for path in ("/live/stale.m3u8", "/live/stale.mpd", "/live/stale/" + m3u8_uris(left)[0]):
            self.assertEqual(404, status(port, path), path)
        self.assertEqual(recording, sorted(os.listdir(rec)))
        day = os.path.join(rec, recording[0])
        self.assertTrue([n for n in os.listdir(day) if n.endswith(".mpd")], os.listdir(day))
        player.wait(SETTLE_S)
        # It played what the old list named before it ended.
        self.assertIn("stale/%s" % os.path.basename(m3u8_uris(left)[0]), read_text(player_log))

        # The returning stream's lists name only files that are there; the link and what it
        # leads to stay as they were, whatever was published under its name.
        playlist, mpd, names = listed(back)
        self.assertTrue(names, (playlist, mpd))
        for n in names:
            self.assertTrue(os.path.exists(os.path.join(back, n)), (n, playlist, mpd))
        self.assertNotIn("live files of _default_/back", second.log())
        self.assertTrue(os.path.islink(os.path.join(vhost, "linked")))
        self.assertEqual(["7.ts", "live.m3u8", "live.mpd"], sorted(os.listdir(outside)))
        self.assertTrue(second.alive())
        again.close()
        second.stop()


class EndingTogetherTest(unittest.TestCase):
    """A clean-up never strands a player: many streams end together, and every playlist and
    manifest a poller is served names only segments it can still fetch (within a second of being
    served it: the segments outlast their lists by a segment's length, 2 s here)."""

    STREAMS = 30

    def test_every_listed_segment_outlives_its_list(self):
        server = Server(extra_http=HTTP % 1)
        self.addCleanup(server.stop)
        port = server.http_port
        names = ["s%d" % i for i in range(self.STREAMS)]
        pubs = []
        for name in names:
            pub = FlvPublisher(server, name)
            self.addCleanup(pub.close)
            pub.send(paced=False)
            pubs.append(pub)
        for name in names:
            d = server.stream_dir(name)
            wait_until(lambda d=d: m3u8_uris(read_text(os.path.join(d, "live.m3u8")))
                       and os.path.exists(os.path.join(d, "live.mpd")), 60, d)

        lists, stranded = [0], []
        done = threading.Event()

        def poll(name):
            # Every 50 ms, the playlist and the manifest, and at once every file each names.
            gone = set()
            while not done.is_set() and len(gone) < 2:
                for ext in ("m3u8", "mpd"):
                    asked = time.monotonic()
                    code, text = get(port, "/live/%s.%s" % (name, ext))
                    if code != 200:
                        gone.add(ext)
                        continue
                    served = time.monotonic()
                    lists[0] += 1
                    files = named(text if ext == "m3u8" else "", text if ext == "mpd" else "")
                    for f in files:
                        # A player fetches what a list names within a segment's length; one
                        # this poller, slowed by the machine's load, asks for later than that
                        # proves nothing either way.
                        if time.monotonic() - served > GRACE_CHECK_S:
                            break
                        code, _ = get(port, "/live/%s/%s" % (name, f))
                        # The server read the list after it was asked for, and answered for the
                        # segment before the answer came: a refusal within the grace of the
                        # list's asking is the server's, a later one (the poller descheduled
                        # between the two) says nothing.
                        if code != 200 and time.monotonic() - asked < SEGMENT_GRACE_S:
                            stranded.append("%s.%s names %s: %d" % (name, ext, f, code))
                time.sleep(0.05)

        pollers = [threading.Thread(target=poll, args=(n,), daemon=True) for n in names]
        for t in pollers:
            t.start()
        for pub in pubs:
            pub.close()
        for name in names:
            wait_until(lambda name=name: not os.path.exists(server.stream_dir(name)), SETTLE_S,
                       name + "'s directory removed")
        done.set()
        for t in pollers:
            t.join(60)
        self.assertEqual([], stranded)
        self.assertGreater(lists[0], self.STREAMS)
        self.assertTrue(server.alive())


if __name__ == "__main__":
    unittest.main()
