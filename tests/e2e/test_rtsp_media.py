"""RTSP media end to end: ffmpeg publishes over RTSP (RTP over TCP or UDP) and ffmpeg plays over
RTSP (TCP or UDP), H.264 + AAC and H.265 + AAC; an RTSP publish is also played over RTMP when
`hasrtmp` is on; an RTMP publish is played over RTSP; what users copy out of RTSP with ffmpeg
goes into FLV, MPEG-TS and MP4.

"Intact" is checked against the source clip: the player joins a running stream, so what it got
must contain a long stretch of the clip's own pictures (decoded, compared frame by frame) and of
its own AAC frames (compared packet by packet), with nothing lost or changed in between."""

import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import mvtest
from attack_clients import rss_kib
from mvtest import Server
from rtsp_client import RtspClient

# The clip is 6 s at 25 fps with a key frame every 2 s; a player records 5 s and may have to wait
# up to 2 s for its first key frame. AAC frames are 1024 samples at 44.1 kHz (43 a second).
RECORD_S = 5
MIN_VIDEO_RUN = 50
MIN_AUDIO_RUN = 120
# TCP players that PLAY and never read, and what the server may grow by while they hold on (each
# once held a copy of every packet it was sent, up to 4 MiB).
STUCK_PLAYERS = 300
STUCK_GROWTH_KIB = 64 * 1024
# Long enough for copies to show: the clip is under 1 Mbit/s.
STUCK_RECORD_S = 15


def frame_hashes(path, kind, copy):
    """MD5 of every decoded frame (or, with copy, every packet) of one stream kind of a file."""
    cmd = ["ffmpeg", "-v", "error", "-i", path, "-map", "0:" + kind]
    cmd += ["-c", "copy"] if copy else []
    cmd += ["-f", "framemd5", "-"]
    out = subprocess.run(cmd, capture_output=True, timeout=120).stdout.decode()
    return [line.split(",")[-1].strip() for line in out.splitlines() if line and not line.startswith("#")]


def longest_run(received, reference):
    """The longest stretch of `received` that stands unbroken in the (looping) reference. Where
    the clip starts again, ffmpeg's RTSP publisher loses the first AAC frame of the repeat (its
    own RTSP listener receives the same), so a stretch may go on at the repeat's second frame."""
    return max(_longest_in(received, reference + reference),
               _longest_in(received, reference + reference[1:]))


def _longest_in(received, ref):
    where = {}
    for i, h in enumerate(ref):
        where.setdefault(h, []).append(i)
    best = 0
    for i, h in enumerate(received):
        for p in where.get(h, ()):
            n = 0
            while i + n < len(received) and p + n < len(ref) and received[i + n] == ref[p + n]:
                n += 1
            best = max(best, n)
    return best


def make_h265_clip(directory):
    path = os.path.join(directory, "clip265.mkv")
    subprocess.run(
        ["ffmpeg", "-hide_banner", "-loglevel", "error", "-y",
         "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25",
         "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
         "-t", "6", "-c:v", "libx265", "-preset", "ultrafast",
         "-x265-params", "log-level=error:keyint=50:min-keyint=50:bframes=0:scenecut=0",
         "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "64k", "-ac", "2", path],
        check=True, timeout=120)
    return path


def have_encoder(name):
    out = subprocess.run(["ffmpeg", "-hide_banner", "-encoders"], capture_output=True, timeout=30).stdout
    return (" %s " % name).encode() in out


class Feed:
    """ffmpeg publishing a clip in real time over RTSP or RTMP, looped until the test ends: the
    checks that follow it take as long as a loaded machine needs."""

    def __init__(self, clip, url, rtsp_transport=None, loops=-1):
        cmd = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-stream_loop", str(loops),
               "-i", clip, "-c", "copy"]
        cmd += (["-f", "rtsp"] + mvtest.rtsp_transport_options(rtsp_transport) if rtsp_transport
                else ["-f", "flv"])
        self.proc = subprocess.Popen(cmd + [url], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.communicate()


def record(url, out, rtsp_transport=None, seconds=RECORD_S):
    cmd = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-y"]
    cmd += mvtest.rtsp_transport_options(rtsp_transport) if rtsp_transport else []
    cmd += ["-i", url, "-t", str(seconds), "-c", "copy", out]
    return subprocess.run(cmd, capture_output=True, timeout=60)


class RtspMediaTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        mvtest.need_binary(None)
        cls.clip = mvtest.clip_path()
        cls.video_ref = frame_hashes(cls.clip, "v", False)
        cls.audio_ref = frame_hashes(cls.clip, "a", True)

    def start_server(self, **kw):
        server = Server(http=False, **kw)
        self.addCleanup(server.stop)
        return server

    def feed(self, clip, url, transport=None):
        f = Feed(clip, url, transport)
        self.addCleanup(f.stop)
        return f

    def record_all(self, jobs):
        """Runs the recordings (url, out path, transport) side by side."""
        results = {}

        def run(job):
            results[job[1]] = record(*job)

        threads = [threading.Thread(target=run, args=(job,)) for job in jobs]
        for t in threads:
            t.start()
        for t in threads:
            t.join(90)
        return results

    def assert_intact(self, path, video_ref, audio_ref, result=None):
        why = result.stderr.decode("utf-8", "replace") if result is not None else ""
        self.assertTrue(os.path.exists(path), "%s not written: %s" % (path, why))
        video = longest_run(frame_hashes(path, "v", False), video_ref)
        audio = longest_run(frame_hashes(path, "a", True), audio_ref)
        self.assertGreaterEqual(video, MIN_VIDEO_RUN, "%s: video stretch %d" % (path, video))
        self.assertGreaterEqual(audio, MIN_AUDIO_RUN, "%s: audio stretch %d" % (path, audio))

    def test_h264_aac_every_transport_pair_and_rtmp_side(self):
        server = self.start_server(extra_rtsp="<hasrtmp>true</hasrtmp>")
        for pub in ("tcp", "udp"):
            self.feed(self.clip, server.rtsp_url("pub" + pub), pub)
        server.wait_log(r"rtmp-manager add publisher\(0x[0-9a-f]+, rtmp://\S+/live/pubudp\)", 20)
        server.wait_log(r"rtmp-manager add publisher\(0x[0-9a-f]+, rtmp://\S+/live/pubtcp\)", 20)
        jobs = []
        for pub in ("tcp", "udp"):
            for play in ("tcp", "udp"):
                jobs.append((server.rtsp_url("pub" + pub), os.path.join(server.dir, "%s-%s.mkv" % (pub, play)), play))
            # With hasrtmp the RTSP publish is an RTMP stream as well.
            jobs.append((server.url("pub" + pub), os.path.join(server.dir, "%s-rtmp.flv" % pub), None))
        results = self.record_all(jobs)
        for url, out, play in jobs:
            with self.subTest(out=os.path.basename(out)):
                self.assert_intact(out, self.video_ref, self.audio_ref, results.get(out))

    def test_rtmp_publish_played_over_rtsp(self):
        server = self.start_server()
        self.feed(self.clip, server.url("fromrtmp"))
        server.wait_log(r"rtmp-app\(0x[0-9a-f]+\) add rtsp\(", 20)
        server.wait_log(r"rtmp-app\(0x[0-9a-f]+\) inital video sps_pps", 20)
        # The description served for it, from the stream's sequence headers. Probed while the
        # stream surely runs: ffprobe reads the picture size from the first key frame it is sent,
        # and the feed ends a few seconds after the recordings on a loaded machine.
        probe = subprocess.run(["ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                                "stream=codec_name,width,height,sample_rate,channels", "-of", "csv=p=0",
                                server.rtsp_url("fromrtmp")], capture_output=True, timeout=30)
        self.assertIn(b"h264,320,240", probe.stdout, probe.stderr)
        self.assertIn(b"aac,44100,2", probe.stdout, probe.stderr)
        # A player's URL may carry a query (a key for the authorisation service): ffmpeg then names
        # each track after it ("...?token=v/streamid=0").
        jobs = [(server.rtsp_url("fromrtmp") + query,
                 os.path.join(server.dir, "rtmp-%s%s.mkv" % (play, "-query" if query else "")), play)
                for play in ("tcp", "udp") for query in ("", "?token=a%2Fb")]
        results = self.record_all(jobs)
        for url, out, play in jobs:
            with self.subTest(out=os.path.basename(out)):
                self.assert_intact(out, self.video_ref, self.audio_ref, results.get(out))

    def test_stream_copies_into_flv_ts_and_mp4(self):
        # What users run against an RTSP stream: ffmpeg -i rtsp://... -c copy into a file, for
        # the clips encoders send (30 fps with B-frames, video only, audio only, published over
        # RTMP; H.265 published over RTSP), played over TCP and UDP, into each container that
        # takes the codec (FLV has no H.265 in ffmpeg 5.1). That the copied media is intact is
        # checked against the clip by the tests above.
        server = self.start_server()
        kinds = {"b30": ("video", "audio"), "video": ("video",), "audio": ("audio",)}
        for kind in kinds:
            self.feed(mvtest.clip_path(kind), server.url(kind))
        if have_encoder("libx265"):
            self.feed(mvtest.clip_path("hevc"), server.rtsp_url("hevc"), "tcp")
            kinds["hevc"] = ("video", "audio")
        # Each stream is offered over RTSP from its publisher's arrival, whichever side it came in on.
        for kind in kinds:
            server.wait_log(r"(rtmp|rtsp)-manager add publisher\(0x[0-9a-f]+, (rtmp|rtsp)://\S+/live/%s\)"
                            % kind, 20)
        rows = [(kind, play, fmt) for kind in kinds for play in ("tcp", "udp")
                for fmt in ("flv", "mpegts", "mp4") if not (kind == "hevc" and fmt == "flv")]
        results = {}

        def run(row):
            kind, play, fmt = row
            out = os.path.join(server.dir, "%s-%s.%s" % (kind, play, fmt))
            cmd = (["ffmpeg", "-hide_banner", "-loglevel", "error", "-y"] +
                   mvtest.rtsp_transport_options(play) +
                   ["-i", server.rtsp_url(kind), "-t", "3", "-c", "copy", "-f", fmt, out])
            results[row] = (out, subprocess.run(cmd, capture_output=True, timeout=60))

        threads = [threading.Thread(target=run, args=(row,)) for row in rows]
        for t in threads:
            t.start()
        for t in threads:
            t.join(90)
        for row in rows:
            kind, play, fmt = row
            with self.subTest(clip=kind, transport=play, container=fmt):
                out, result = results[row]
                err = result.stderr.decode("utf-8", "replace")
                first_unstamped = ("Packet is missing PTS" in err or  # FLV's words
                                   "first pts and dts value must be set" in err)  # MPEG-TS's
                if result.returncode != 0 and first_unstamped and fmt != "mp4":
                    # ffmpeg's H.264/H.265 parser gives the first picture it reads from any RTP
                    # source no timestamp (ffmpeg's own RTP sender, which sends a sender report
                    # first, gets the same). A copy drops it unless it is a key frame; when the
                    # join lands right at one, FLV and MPEG-TS refuse it from a B-frame stream.
                    self.skipTest("known ffmpeg 5.1 fault: the first picture read from RTP has "
                                  "no timestamp, and this join began at a key frame")
                self.assertEqual(0, result.returncode, err)
                streams = mvtest.probe(out)
                self.assertEqual(set(kinds[kind]), set(streams), out)
                # Three seconds of each medium (a video copy starts at its first key frame,
                # which the 2 s picture groups put at most 2 s in).
                want = {"video": 15, "audio": 100}
                for medium in kinds[kind]:
                    self.assertGreaterEqual(int(streams[medium]["nb_read_packets"]), want[medium],
                                            "%s: %s" % (out, medium))

    def test_players_that_never_read_share_the_stream(self):
        # All of them come from one address here: the per-address cap is not what is tested.
        server = self.start_server(extra_rtsp="<maxclientsessions>0</maxclientsessions>")
        self.feed(self.clip, server.url("stuck"))
        server.wait_log(r"rtmp-app\(0x[0-9a-f]+\) inital video sps_pps", 20)
        url = server.rtsp_url("stuck")
        rss0 = rss_kib(server.proc.pid)
        stuck = []
        for _ in range(STUCK_PLAYERS):
            c = RtspClient(server.rtsp_port)
            self.addCleanup(c.close)
            c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            # Every request in one write; no reply and no packet is ever read.
            c.send_raw(c.request_bytes("DESCRIBE", url, [("Accept", "application/sdp")]) +
                       c.request_bytes("SETUP", url + "/streamid=0",
                                       [("Transport", "RTP/AVP/TCP;unicast;interleaved=0-1")]) +
                       c.request_bytes("SETUP", url + "/streamid=1",
                                       [("Transport", "RTP/AVP/TCP;unicast;interleaved=2-3")]) +
                       c.request_bytes("PLAY", url, [("Range", "npt=0.000-")]))
            stuck.append(c)
        peak = [0]
        done = threading.Event()

        def watch():
            while not done.is_set():
                peak[0] = max(peak[0], rss_kib(server.proc.pid))
                time.sleep(0.1)

        watcher = threading.Thread(target=watch)
        watcher.start()
        try:
            # A player that reads, alongside them, gets the stream intact and in time.
            out = os.path.join(server.dir, "beside-stuck.mkv")
            started = time.monotonic()
            result = record(url, out, "tcp", STUCK_RECORD_S)
            took = time.monotonic() - started
        finally:
            done.set()
            watcher.join()
        self.assert_intact(out, self.video_ref, self.audio_ref, result)
        self.assertLess(took, STUCK_RECORD_S + 10, "the reading player fell behind")
        self.assertLess(peak[0] - rss0, STUCK_GROWTH_KIB,
                        "%d players that never read grew the server by %d KiB" % (STUCK_PLAYERS, peak[0] - rss0))
        self.assertTrue(server.alive())

    def test_h265_aac_over_tcp_and_udp(self):
        if not have_encoder("libx265"):
            self.skipTest("ffmpeg has no libx265")
        server = self.start_server()
        clip = make_h265_clip(server.dir)
        video_ref = frame_hashes(clip, "v", False)
        audio_ref = frame_hashes(clip, "a", True)
        for pub in ("tcp", "udp"):
            self.feed(clip, server.rtsp_url("hevc" + pub), pub)
        server.wait_log(r"rtsp-manager add publisher\(0x[0-9a-f]+, rtsp://\S+/live/hevcudp\)", 20)
        server.wait_log(r"rtsp-manager add publisher\(0x[0-9a-f]+, rtsp://\S+/live/hevctcp\)", 20)
        jobs = [(server.rtsp_url("hevc" + pub), os.path.join(server.dir, "hevc-%s-%s.mkv" % (pub, play)), play)
                for pub in ("tcp", "udp") for play in ("tcp", "udp")]
        results = self.record_all(jobs)
        for url, out, play in jobs:
            with self.subTest(out=os.path.basename(out)):
                self.assert_intact(out, video_ref, audio_ref, results.get(out))
        codecs = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                                 jobs[0][1]], capture_output=True, timeout=30).stdout.split()
        self.assertEqual([b"hevc", b"aac"], codecs)

    def test_rtsps_publish_and_play(self):
        if shutil.which("openssl") is None:
            self.skipTest("openssl not installed")
        key, cert = mvtest.tls_files(self)
        server = self.start_server(extra_rtsp="<ssl>true</ssl>",
                                   extra_top="<ssl><serverkey>%s</serverkey><servercert>%s</servercert></ssl>"
                                   % (key, cert))
        tls_url = server.rtsp_url("overtls").replace("rtsp://", "rtsps://")
        self.feed(self.clip, tls_url, "tcp")
        # An RTMP-published stream is found under the URL TLS players ask for.
        self.feed(self.clip, server.url("fromrtmp"))
        server.wait_log(r"rtsp-manager add publisher\(0x[0-9a-f]+, rtsp://\S+/live/overtls\)", 20)
        server.wait_video_header("fromrtmp")
        jobs = [(tls_url, os.path.join(server.dir, "tls.mkv"), None),
                (server.rtsp_url("fromrtmp").replace("rtsp://", "rtsps://"), os.path.join(server.dir, "tls-rtmp.mkv"), None)]
        results = self.record_all(jobs)
        for url, out, play in jobs:
            with self.subTest(url=url):
                self.assert_intact(out, self.video_ref, self.audio_ref, results.get(out))


if __name__ == "__main__":
    unittest.main()
