"""However a stream ends, HLS and DASH viewers get all of it: ffmpeg publishes a 30 fps clip with
B-frames (with AAC, and video alone) over RTMP and over RTSP, and the stream ends each way a
stream ends: ffmpeg finishes the clip and leaves, its connection drops (kill -9), the server
stops (SIGTERM). The frames in the segments the final live playlist and DASH manifest list must
be the frames the server received, counted by an RTMP player that waited for the stream before
it began (what was still in flight when ffmpeg was killed never reached the server), and the
last segment's duration must be what it plays. An HTTP-FLV player stays through the stream's end
(for a returning publisher) and its body ends with its last chunk, behind every frame, when the
server stops.

Every case of one server runs at once, each on its own stream, so the table costs about one
clip's length per server."""

import concurrent.futures
import os
import re
import signal
import subprocess
import tempfile
import time
import unittest

import mvtest
from mvtest import Player, Publisher, Server, m3u8_uris, read_text, wait_until

# Segments of 2 s (a key frame every 2 s): a 6 s clip makes three, and the stream ends with one
# open; the playlist may list all of them, so the whole stream is listed at its end. A stream no
# viewer keeps ends a second after its publisher left (the hold).
HTTP = "<hlsduration>2</hlsduration><hlssegment>10</hlssegment><livehold>1</livehold>"
# An RTSP publish is also an RTMP stream, which the packagers follow.
RTSP = "<hasrtmp>true</hasrtmp>"
# Frames a case has when it is ended mid-stream: 3.3 s, inside the second segment.
MID_STREAM_FRAMES = 100

INGESTS = ("rtmp", "rtsp")
FPS = 30
# How far a list's duration may be from its pictures' own. RTMP carries the encoder's decode
# times; the RTSP ingest derives them from presentation times, which with B-frames skips up to
# the reorder depth (two frames) at the stream's start and again at its end.
DURATION_SLACK_MS = {"rtmp": 2, "rtsp": 4 * 1000 / FPS + 1}
MEDIA = (("av", "b30"), ("video", "video"))
S_RE = re.compile(r'<S t="(-?\d+)" d="(\d+)"(?: r="(\d+)")?/>')


def setUpModule():
    mvtest.need_binary(None)
    for _, kind in MEDIA:
        mvtest.clip_path(kind)


def extinf(text):
    return [float(l.split(":", 1)[1].rstrip(",")) for l in text.split("\n")
            if l.startswith("#EXTINF:")]


def timeline(mpd, suffix):
    """(start, duration) of every segment the manifest lists for the set of that suffix."""
    at = mpd.find("$Time$" + suffix)
    if at < 0:
        return []
    block = mpd[at:mpd.find("</SegmentTimeline>", at)]
    out = []
    for t, d, r in S_RE.findall(block):
        for i in range(int(r or 0) + 1):
            out.append((int(t) + i * int(d), int(d)))
    return out


def packets(paths):
    """{"video": n, "audio": n}: the packets of the files played one after the other."""
    with tempfile.NamedTemporaryFile(suffix=".bin") as whole:
        for path in paths:
            with open(path, "rb") as f:
                whole.write(f.read())
        whole.flush()
        streams = mvtest.probe(whole.name)
    return {kind: int(s.get("nb_read_packets", 0)) for kind, s in streams.items()}


class Case:
    """One stream of the table: its player, its publisher, and how it ends."""

    def __init__(self, server, ingest, media, kind, end):
        self.server, self.ingest, self.media, self.kind, self.end = server, ingest, media, kind, end
        self.name = "%s-%s-%s" % (ingest, media, end)
        self.dir = server.stream_dir(self.name)
        # Held until the listing is checked: the stream's hub and outputs stay while it plays.
        self.player = Player(server.port, self.name, idle=600.0, limit=600.0)
        self.publisher = None

    def start(self, flv=False):
        """The player, with `flv` an HTTP-FLV player (curl) as well, then the publisher."""
        self.player.start()
        self.player.playing.wait(15)
        if flv:
            self.flv_out = os.path.join(self.server.dir, self.name + ".flv")
            self.curl = subprocess.Popen(
                ["curl", "-sS", "-o", self.flv_out, "http://127.0.0.1:%d/live/%s.flv" % (
                    self.server.http_port, self.name)],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            wait_until(lambda: "add flv(" in self.server.log(), 15, "the HTTP-FLV player")
        url = (self.server.rtsp_url(self.name) if self.ingest == "rtsp"
               else self.server.url(self.name))
        self.publisher = Publisher(url, kind=self.kind)

    def end_curl(self):
        if self.curl.poll() is None:
            self.curl.kill()
        self.curl.wait(5)
        self.curl.stderr.close()

    def received(self):
        """(video, audio) coded frames the server gave its player."""
        return len(self.player.video_frames()), len(self.player.audio_frames())

    def listed(self):
        """(HLS segment paths, DASH video paths, DASH audio paths) the final lists name, with the
        live playlist's text and the manifest's."""
        playlist = read_text(os.path.join(self.dir, "live.m3u8"))
        mpd = read_text(os.path.join(self.dir, "live.mpd"))
        hls = [os.path.join(self.dir, os.path.basename(u)) for u in m3u8_uris(playlist)]
        dash = {s: [os.path.join(self.dir, "%d%s" % (t, s)) for t, _ in timeline(mpd, s)]
                for s in (".m4v", ".m4a")}
        return hls, dash[".m4v"], dash[".m4a"], playlist, mpd

    def count_listed(self):
        """(playlist, manifest, then the packets of the HLS segments, of the DASH video and of
        the DASH audio they list)."""
        hls, video, audio, playlist, mpd = self.listed()
        dash_audio = {}
        if self.media == "av":
            dash_audio = packets([os.path.join(self.dir, "init.m4a")] + audio)
        return (playlist, mpd, packets(hls), packets([os.path.join(self.dir, "init.m4v")] + video),
                dash_audio)

    def settled(self):
        """Every segment on disk is listed and no DASH segment is still being written: what the
        stream's end leaves."""
        try:
            names = os.listdir(self.dir)
        except OSError:
            return False
        if any(n.endswith(".spool") for n in names):
            return False
        hls, video, audio, _, _ = self.listed()
        listed = set(os.path.basename(p) for p in hls + video + audio)
        media = set(n for n in names if re.fullmatch(r"\d+\.(ts|m4v|m4a)", n))
        return bool(hls) and media == listed


class StreamEndTest(unittest.TestCase):
    def server(self):
        server = Server(extra_http=HTTP, extra_rtsp=RTSP)
        self.addCleanup(server.stop)
        return server

    def cases(self, server, ends):
        """The table's streams, started; the first also has an HTTP-FLV player."""
        cases = [Case(server, ingest, media, kind, end) for ingest in INGESTS
                 for media, kind in MEDIA for end in ends]
        for c in cases:
            self.addCleanup(c.player.stop)
            c.start(flv=c is cases[0])
            self.addCleanup(c.publisher.stop)
            if c is cases[0]:
                self.addCleanup(c.end_curl)
        return cases

    def check_flv_ends_at_stop(self, server, c):
        """The server stops: the HTTP-FLV body ends with its last chunk (curl tells it from a cut
        one, exit 18) behind every frame the stream had."""
        server.proc.send_signal(signal.SIGTERM)
        self.assertEqual(0, server.proc.wait(30), server.log())
        self.assertRegex(server.log(), r"the server stopped in \d+ ms, nothing lost")
        self.assertEqual(0, c.curl.wait(15), c.curl.stderr.read().decode("utf-8", "replace"))
        got = packets([c.flv_out])
        self.assertEqual(c.received(), (got.get("video", 0), got.get("audio", 0)), c.name)

    def mid_stream(self, cases):
        for c in cases:
            wait_until(lambda: len(c.player.video_frames()) >= MID_STREAM_FRAMES, 60,
                       "%s: %d frames played" % (c.name, MID_STREAM_FRAMES))

    def check(self, cases, ended_list):
        """The frames the final lists name are the frames the server received, and the playlist
        lasts what they play. The files of every case are counted at once."""
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            counted = list(pool.map(lambda c: c.count_listed(), cases))
        for c, got in zip(cases, counted):
            self.check_case(c, got, ended_list)

    def check_case(self, c, counted, ended_list):
        with self.subTest(case=c.name):
            if c.end != "stop":  # the stop ends the player's connection: its read fails
                self.assertIsNone(c.player.error, c.name)
            video, audio = c.received()
            self.assertGreater(video, 0, c.name)
            playlist, mpd, hls, dash_video, dash_audio = counted
            self.assertEqual(ended_list, playlist.endswith("#EXT-X-ENDLIST\n"), playlist)
            # One publisher whose time runs on: no segment of its list follows a break, whatever
            # its ingest sends late or again (an RTSP publisher's audio header).
            self.assertNotIn("#EXT-X-DISCONTINUITY", playlist, c.name)
            self.assertEqual((video, audio), (hls.get("video", 0), hls.get("audio", 0)),
                             "HLS: frames received, frames listed\n" + playlist)
            self.assertEqual(video, dash_video.get("video", 0),
                             "DASH video: frames received, frames listed\n" + mpd)
            if c.media == "av":
                self.assertEqual(audio, dash_audio.get("audio", 0),
                                 "DASH audio: frames received, frames listed\n" + mpd)
            # The list lasts as long as its pictures play, the last segment's to the end of its
            # last picture.
            self.assertAlmostEqual(video * 1000 / FPS, 1000 * sum(extinf(playlist)),
                                   delta=DURATION_SLACK_MS[c.ingest], msg=playlist)

    def test_encoder_leaves_or_drops_while_the_server_runs(self):
        server = self.server()
        cases = self.cases(server, ("exits", "drops"))
        self.mid_stream([c for c in cases if c.end == "drops"])
        for c in cases:
            if c.end == "drops":
                c.publisher.proc.kill()
        for c in cases:
            if c.end == "exits":
                code, err = c.publisher.wait(60)
                self.assertEqual(0, code, "%s: %s" % (c.name, err))
        for c in cases:
            wait_until(c.settled, 30, "%s: the stream's end listed" % c.name)
        # The player keeps the stream's hub and outputs: a publisher coming back goes on in the
        # same list, so it does not end.
        self.check(cases, ended_list=False)
        for c in cases:
            if c.end == "exits" and c.ingest == "rtmp":
                # The whole clip reached the server, and so every viewer.
                self.assertEqual(mvtest.clip_frame_counts(c.kind), c.received(), c.name)
        # The HTTP-FLV player waits for a returning publisher: its body has not ended.
        self.assertIsNone(cases[0].curl.poll())
        # Once the last viewer has gone (the hold over), so do the outputs: no one can go on in
        # this list (a later publisher starts a list of its own), and it says it has ended.
        for c in cases[1:]:
            before = c.listed()[0]
            c.player.stop()
            wait_until(lambda: read_text(os.path.join(c.dir, "live.m3u8")).endswith(
                "#EXT-X-ENDLIST\n"), 30, "%s: the list ended" % c.name)
            self.assertEqual(before, c.listed()[0], c.name)
        self.assertTrue(server.alive())
        self.check_flv_ends_at_stop(server, cases[0])

    def test_orderly_stop(self):
        server = self.server()
        cases = self.cases(server, ("stop",))
        self.mid_stream(cases)
        self.check_flv_ends_at_stop(server, cases[0])
        for c in cases:
            c.player.join(15)
            self.assertTrue(c.settled(), c.name)
        self.check(cases, ended_list=True)


if __name__ == "__main__":
    unittest.main()
