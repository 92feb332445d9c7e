"""Video pushed over RTSP as its viewers see it: 30 fps H.264 with B-frames and H.265 with
B-frames, published by ffmpeg over RTSP with TCP and with UDP. RTP carries presentation times
only, so every output must get decode times that strictly rise with no presentation time below
them (HLS MPEG-TS and DASH, read with ffprobe), and an RTSP player that joins the running push
must start at a key frame and decode with no error. An RTSP player that stays while the publisher
changes side (RTMP, RTSP, RTMP) sees one timeline: sequence numbers without a jump and times that
rise, on every track. An encoder that changes its parameter sets in band mid-stream is followed,
whichever side it publishes on."""

import os
import select
import shutil
import socket
import struct
import subprocess
import threading
import time
import unittest

import mvtest
from mvtest import Publisher, Server, m3u8_uris, read_text, wait_until
from rtsp_client import RtspClient, rtp_fields

# (name, clip kind, publisher transport): what is pushed.
PUSHES = [("avctcp", "b30", "tcp"), ("avcudp", "b30", "udp"),
          ("hevctcp", "hevc", "tcp"), ("hevcudp", "hevc", "udp")]
# A decoder's complaint, as opposed to a muxer's note about the times ffmpeg guesses itself.
DECODER_TAGS = ("[h264 @", "[hevc @")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def video_times(data):
    """(pts, dts) of every video packet of a media byte string, in file order, as ffprobe reads
    it."""
    r = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                        "packet=pts,dts", "-of", "csv=p=0", "-"], input=data, capture_output=True,
                       timeout=60)
    out = []
    for line in r.stdout.decode().split():
        pts, dts = (line.split(",") + [""])[:2]
        if pts not in ("", "N/A") and dts not in ("", "N/A"):
            out.append((int(pts), int(dts)))
    return out


def time_faults(times):
    """The packets whose decode time does not rise or whose presentation time is below it."""
    faults = []
    for i, (pts, dts) in enumerate(times):
        if pts < dts:
            faults.append("packet %d: pts %d < dts %d" % (i, pts, dts))
        if i and dts <= times[i - 1][1]:
            faults.append("packet %d: dts %d after %d" % (i, dts, times[i - 1][1]))
    return faults


def decoder_errors(url, transport, seconds=3):
    r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error"] + mvtest.rtsp_transport_options(transport) +
                       ["-i", url, "-t", str(seconds), "-f", "null", "-"], capture_output=True, timeout=60)
    text = r.stderr.decode("utf-8", "replace")
    return [l for l in text.splitlines() if l.startswith(DECODER_TAGS)] + (
        [] if r.returncode == 0 else ["exit %d: %s" % (r.returncode, text[-300:])])


class RtspPushVideoTest(unittest.TestCase):
    def start_server(self, **kw):
        server = Server(**kw)
        self.addCleanup(server.stop)
        return server

    def publish(self, url, kind, transport="tcp"):
        pub = Publisher(url, loops=-1, kind=kind, transport=transport)
        self.addCleanup(pub.stop)
        return pub

    def clean_join(self, url, play, attempts=3):
        """A joining player's decoder errors. Over UDP, a play during which the kernel dropped
        datagrams on their way into a socket says nothing of the server (the player's process was
        not scheduled in time): it is played again, and skipped when every attempt had drops."""
        for _ in range(attempts if play == "udp" else 1):
            before = mvtest.udp_receive_drops()
            errors = decoder_errors(url, play)
            dropped = mvtest.udp_receive_drops() - before
            if play != "udp" or not errors or dropped == 0:
                return errors
        self.skipTest("the kernel dropped datagrams in every play (%d the last): %s" %
                      (dropped, errors))

    def test_decode_times_rise_and_joining_players_decode_cleanly(self):
        if not shutil.which("ffprobe"):
            self.skipTest("ffprobe not installed")
        server = self.start_server(extra_rtsp="<hasrtmp>true</hasrtmp>",
                                   extra_http="<hlsduration>2</hlsduration>")
        for name, kind, transport in PUSHES:
            self.publish(server.rtsp_url(name), kind, transport)
        for name, _, _ in PUSHES:
            server.wait_log(r"rtsp-manager add publisher\(0x[0-9a-f]+, rtsp://\S+/live/%s\)" % name, 30)
        # Players join the running pushes, between two key frames. Pushes over TCP only: a
        # datagram a loaded machine drops on its way in is a decode error that says nothing of
        # where the player began.
        for name, _, _ in (p for p in PUSHES if p[2] == "tcp"):
            for play in ("tcp", "udp"):
                with self.subTest(joins=name, play=play):
                    self.assertEqual([], self.clean_join(server.rtsp_url(name), play))
        for name, kind, _ in PUSHES:
            d = server.stream_dir(name)
            live = os.path.join(d, "live.m3u8")
            text = wait_until(lambda: (lambda t: t if len(m3u8_uris(t)) >= 2 else None)(read_text(live)),
                              60, live)
            # The listed segments as one stream, as a player reads them one after the other.
            data = b"".join(read(os.path.join(d, os.path.basename(u))) for u in m3u8_uris(text)[-2:])
            times = video_times(data)
            with self.subTest(hls=name):
                self.assertGreater(len(times), 30)
                self.assertEqual([], time_faults(times)[:5])
                # With B-frames some pictures are presented after they are decoded.
                self.assertTrue(any(p > d for p, d in times), times[:10])
            if kind != "b30":
                continue  # DASH carries no H.265
            with self.subTest(dash=name):
                def segments():
                    names = [f for f in os.listdir(d) if f.endswith(".m4v") and f[:-4].isdigit()]
                    return sorted(names, key=lambda f: int(f[:-4])) if len(names) >= 2 else None

                segs = wait_until(segments, 60, "DASH video segments")
                data = read(os.path.join(d, "init.m4v")) + b"".join(
                    read(os.path.join(d, f)) for f in segs[-2:])
                times = video_times(data)
                self.assertGreater(len(times), 30)
                self.assertEqual([], time_faults(times)[:5])

    def test_new_parameter_sets_in_band_are_followed(self):
        # Two encodes of different sizes one after the other, each picture stream carrying its
        # own SPS and PPS in band (as a camera that changes its resolution sends them).
        server = self.start_server(extra_rtsp="<hasrtmp>true</hasrtmp>",
                                   extra_http="<hlsduration>1</hlsduration><hlssegment>20</hlssegment>")
        parts = []
        for size in ("320x240", "640x360"):
            path = os.path.join(server.dir, size + ".ts")
            subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                            "testsrc2=size=%s:rate=30" % size, "-f", "lavfi", "-i",
                            "sine=frequency=440:sample_rate=48000", "-t", "2", "-c:v", "libx264",
                            "-preset", "veryfast", "-bf", "2", "-g", "30", "-pix_fmt", "yuv420p",
                            "-c:a", "aac", "-ac", "2", "-f", "mpegts", path], check=True, timeout=120)
            parts.append(path)
        listing = os.path.join(server.dir, "list.txt")
        # A minute of them: the publishes end when the test does, and the players and probes below
        # must find them running however late a loaded machine starts them.
        with open(listing, "w") as f:
            f.write("".join("file '%s'\n" % p for p in parts * 15))
        ingests = [("chgrtmp", ["-f", "flv", server.url("chgrtmp")]),
                   ("chgtcp", ["-f", "rtsp", "-rtsp_transport", "tcp", server.rtsp_url("chgtcp")]),
                   ("chgudp", ["-f", "rtsp", "-rtsp_transport", "udp", server.rtsp_url("chgudp")])]
        for name, out in ingests:
            pub = subprocess.Popen(["ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f", "concat",
                                    "-safe", "0", "-i", listing, "-c:v", "copy", "-c:a", "aac"] + out,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
            self.addCleanup(lambda p=pub: (p.poll() is None and p.kill(), p.wait()))
        for name, _ in ingests:
            server.wait_log(r"-manager add publisher\(0x[0-9a-f]+, \w+://\S+/live/%s\)" % name, 30)
        # Every stream described on its RTMP side, so the RTSP player finds the RTMP ingest's.
        server.wait_log(r"rtmp-app\(0x[0-9a-f]+\) inital video sps_pps", 30, count=len(ingests))
        # An RTSP player across a change of size, whichever side publishes (a push over UDP left
        # out: a datagram a loaded machine drops on its way in is a decode error of its own).
        for name in ("chgrtmp", "chgtcp"):
            with self.subTest(rtsp_player=name):
                self.assertEqual([], decoder_errors(server.rtsp_url(name), "tcp", seconds=5))
        # The listed files of every stream are copied at once, as a player fetches them, and
        # probed once the copies span several changes of size: probed one by one where they are,
        # or stream after stream, a loaded machine outlasted the publishes (and the ended
        # streams' clean-up) before the last stream was read.
        pinned = {}  # stream: [(listed name, copy)] in the order listed

        def pin():
            for name, _ in ingests:
                d = server.stream_dir(name)
                live = os.path.join(d, "live.m3u8")
                have = pinned.setdefault(name, [])
                for u in m3u8_uris(read_text(live)):
                    copy = os.path.join(server.dir, "pinned-%s-%s" % (name, os.path.basename(u)))
                    if os.path.exists(copy):
                        continue
                    try:
                        shutil.copyfile(os.path.join(d, os.path.basename(u)), copy)
                    except OSError:
                        # Gone since the list was read: a fault only while a list names it.
                        self.assertNotIn(u, m3u8_uris(read_text(live)), "listed, not on disk")
                        continue
                    have.append((u, copy))
            # Eight one-second segments span two changes of size at least.
            return all(len(pinned.get(name, [])) >= 8 for name, _ in ingests)

        wait_until(pin, 60, "eight segments of every stream listed")
        for name, _ in ingests:
            with self.subTest(hls=name):
                listed = []
                for u, copy in pinned[name]:
                    r = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v",
                                        "-show_entries", "stream=width,height", "-of", "csv=p=0",
                                        copy], capture_output=True, timeout=60)
                    listed.append((u, (r.stdout.decode().split() or [""])[0]))
                self.assertEqual({"320,240", "640,360"}, set(size for _, size in listed), listed)
                for u, copy in pinned[name]:
                    self.assertEqual("", mvtest.decode_errors(copy), u)

    def test_rtsp_player_keeps_one_timeline_across_changes_of_side(self):
        # (player transport, the push's transport in the middle phase): an RTSP player that stays
        # while the name is published over RTMP, then pushed over RTSP, then over RTMP again.
        for play, push in (("tcp", "tcp"), ("udp", "udp")):
            with self.subTest(play=play, push=push):
                self.check_one_timeline(play, push)

    def check_one_timeline(self, play, push_transport):
        server = self.start_server()
        name = "sides" + play
        url = server.rtsp_url(name)
        pub = Publisher(server.url(name), loops=-1)
        self.addCleanup(pub.stop)
        server.wait_log(r"rtmp-app\(0x[0-9a-f]+\) inital video sps_pps", 30)
        c = RtspClient(server.rtsp_port, timeout=10)
        self.addCleanup(c.close)
        self.assertEqual(200, c.request("DESCRIBE", url, [("Accept", "application/sdp")]).status)
        # Over UDP each track's packets come to an RTP socket of its own: what arrives there is
        # kept as the interleaved frames of its TCP channel would be.
        socks = mvtest.udp_sockets(4) if play == "udp" else []
        for s in socks:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
            self.addCleanup(s.close)
        session = None
        for i, track in enumerate(("streamid=0", "streamid=1")):
            if play == "udp":
                port = socks[2 * i].getsockname()[1]
                transport = "RTP/AVP;unicast;client_port=%d-%d" % (port, port + 1)
            else:
                transport = "RTP/AVP/TCP;unicast;interleaved=%d-%d" % (2 * i, 2 * i + 1)
            headers = [("Transport", transport)] + ([("Session", session)] if session else [])
            r = c.request("SETUP", url + "/" + track, headers)
            self.assertEqual(200, r.status, r)
            session = (r.header("Session") or "").split(";")[0]
        self.assertEqual(200, c.request("PLAY", url, [("Range", "npt=0.000-"), ("Session", session)],
                                        timeout=15).status)
        c.keep_frames = True
        stop = threading.Event()

        def read():
            asked = time.monotonic()
            while not stop.is_set():
                try:
                    if play == "tcp":
                        c.read_frames(0.3)
                        continue
                    ready, _, _ = select.select([socks[0], socks[2]], [], [], 0.3)
                    for s in ready:
                        c.frames.append((0 if s is socks[0] else 2, s.recv(65536)))
                    # The session is kept by its requests while the phases go on.
                    if time.monotonic() - asked > 10:
                        asked = time.monotonic()
                        c.request("GET_PARAMETER", url, [("Session", session)])
                except (OSError, ConnectionError):
                    return

        reader = threading.Thread(target=read)
        reader.start()
        self.addCleanup(lambda: (stop.set(), reader.join(10)))

        def frames_of(channel):
            return [rtp_fields(p) for ch, p in list(c.frames) if ch == channel]

        def grows(channel, more):
            n = len(frames_of(channel))
            wait_until(lambda: len(frames_of(channel)) >= n + more, 30, "packets on channel %d" % channel)

        # RTMP, then RTSP, then RTMP again.
        grows(0, 60)
        pub.stop()
        push = Publisher(url, loops=-1, transport=push_transport)
        self.addCleanup(push.stop)
        server.wait_log(r"rtsp-manager add publisher\(0x[0-9a-f]+, rtsp://\S+/live/%s\)" % name, 30)
        grows(0, 60)
        push.stop()
        server.wait_log(r"rtsp-app\(0x[0-9a-f]+\) delete publisher", 30)
        pub = Publisher(server.url(name), loops=-1)
        self.addCleanup(pub.stop)
        server.wait_log(r"rtmp-manager add publisher\(0x[0-9a-f]+, rtmp://\S+/live/%s\)" % name, 30,
                        count=2)
        grows(0, 60)
        grows(2, 40)
        stop.set()
        reader.join(10)
        # A datagram the loaded machine drops on the way is a small gap, not a new numbering.
        allowed = (1, 2) if play == "tcp" else tuple(range(1, 33))
        for channel, what in ((0, "video"), (2, "audio")):
            packets = frames_of(channel)
            with self.subTest(track=what):
                self.assertGreater(len(packets), 60)
                jumps = [(a[2], b[2]) for a, b in zip(packets, packets[1:])
                         if (b[2] - a[2]) & 0xFFFF not in allowed]
                self.assertEqual([], jumps[:5], "sequence numbers jump")
                # Times rise: never back by more than B-frame reordering (a few frames).
                back = [(a[3], b[3]) for a, b in zip(packets, packets[1:])
                        if ((b[3] - a[3]) & 0xFFFFFFFF) >= 0x80000000 and
                        ((a[3] - b[3]) & 0xFFFFFFFF) > 9000]
                self.assertEqual([], back[:5], "times go back")
                span = (packets[-1][3] - packets[0][3]) & 0xFFFFFFFF
                self.assertLess(span, 0x80000000, "the last packet is not after the first")


if __name__ == "__main__":
    unittest.main()
