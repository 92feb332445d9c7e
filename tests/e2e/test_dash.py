"""DASH output end to end: ffmpeg publishes the test clip over RTMP, and the files the server writes
into the stream directory are checked with xmllint and ffprobe: the live manifest with its window of
segments on disk, and, for the VOD application, the on-demand manifest and the dated backup."""

import calendar
import itertools
import json
import os
import re
import shutil
import struct
import subprocess
import threading
import time
import unittest
import urllib.request

import mvtest
from mvtest import Publisher, Server, wait_until


def setUpModule():
    mvtest.need_binary(None)
    if shutil.which("xmllint") is None:
        raise unittest.SkipTest("xmllint not installed")
    mvtest.clip_path()


DASHJS_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "dashjs")

S_RE = re.compile(r'<S t="(-?\d+)" d="(\d+)"/>')


def listed(mpd, suffix):
    """Start times the manifest lists for the set whose media template ends with suffix."""
    at = mpd.find("$Time$" + suffix)
    if at < 0:
        return []
    block = mpd[at:mpd.find("</SegmentTimeline>", at)]
    return [int(t) for t, _ in S_RE.findall(block)]


def read(path):
    with open(path, "rb") as f:
        return f.read()


def xmllint(path):
    r = subprocess.run(["xmllint", "--noout", path], capture_output=True, timeout=30)
    return r.returncode, r.stderr.decode("utf-8", "replace")


def decode(init, segment_bytes, tmpdir):
    """(codec, frames, first packet is a key frame, errors) of an initialisation segment followed
    by one media segment, as `cat init seg | ffprobe -` sees it."""
    data = read(init) + segment_bytes
    r = subprocess.run(
        ["ffprobe", "-v", "error", "-count_frames", "-show_entries",
         "stream=codec_name,nb_read_frames:packet=flags", "-of", "csv=p=0", "-"],
        input=data, capture_output=True, timeout=60)
    lines = r.stdout.decode().split()
    stream = [l for l in lines if "," in l and not l.startswith(("K", "_"))]
    packets = [l for l in lines if l.startswith(("K", "_"))]
    codec, frames = (stream[0].split(",") + ["0"])[:2] if stream else ("", "0")
    return codec, int(frames or 0), bool(packets) and packets[0].startswith("K"), r.stderr.decode()


def entries(mpd, suffix):
    """(start, duration) of every S element of the set whose media template ends with suffix."""
    at = mpd.find("$Time$" + suffix)
    if at < 0:
        return []
    block = mpd[at:mpd.find("</SegmentTimeline>", at)]
    return [(int(t), int(d)) for t, d in S_RE.findall(block)]


def boxes(data, path):
    """The payloads of the boxes at path ("moof/traf/trun") of an ISO BMFF byte string."""
    name, _, rest = path.partition("/")
    found, at = [], 0
    while at + 8 <= len(data):
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        if size < 8 or at + size > len(data):
            break
        if kind.decode("latin-1") == name:
            body = data[at + 8:at + size]
            found += boxes(body, rest) if rest else [body]
        at += size
    return found


def fragment_times(segment):
    """(first decode time, first sample's composition offset, sum of the sample durations) of a
    media segment of one track, read from its tfdt and trun."""
    tfdt = boxes(segment, "moof/traf/tfdt")[0]
    base = struct.unpack(">Q" if tfdt[0] == 1 else ">I", tfdt[4:12] if tfdt[0] == 1 else tfdt[4:8])[0]
    trun = boxes(segment, "moof/traf/trun")[0]
    version, flags = trun[0], struct.unpack(">I", b"\0" + trun[1:4])[0]
    count = struct.unpack(">I", trun[4:8])[0]
    at = 8 + (4 if flags & 0x1 else 0) + (4 if flags & 0x4 else 0)
    fields = [bit for bit in (0x100, 0x200, 0x400, 0x800) if flags & bit]
    total, first_cto = 0, 0
    for i in range(count):
        values = dict(zip(fields, struct.unpack(">%dI" % len(fields), trun[at:at + 4 * len(fields)])))
        at += 4 * len(fields)
        total += values.get(0x100, 0)
        if i == 0 and 0x800 in values:
            cto = values[0x800]
            first_cto = cto - (1 << 32) if version == 1 and cto >= 1 << 31 else cto
    return base, first_cto, total


class DashTest(unittest.TestCase):
    def start(self, http_extra=""):
        """The server on free ports, with the DASH settings of the test in its http section."""
        port, http_port = mvtest.free_port(), mvtest.free_port()
        config = ("<config>\n <rtmp><port>%d</port></rtmp>\n"
                  " <http><enable>true</enable><port>%d</port><livehold>0</livehold>%s</http>\n"
                  " <rtsp><enable>false</enable></rtsp>\n</config>\n" % (port, http_port, http_extra))
        server = Server(config=config)
        server.port, server.http_port = port, http_port
        self.addCleanup(server.stop)
        return server

    def stream_dir(self, server, name):
        return server.stream_dir(name)

    def publish(self, server, name, app="live", loops=0):
        pub = Publisher(server.url(name, app), loops=loops)
        self.addCleanup(pub.stop)
        return pub

    def test_live_manifest_and_window(self):
        server = self.start("<dashlivecache>2</dashlivecache><dashduration>4</dashduration>")
        pub = self.publish(server, "cam", loops=4)  # 36 s with a key frame every 2 s
        d = self.stream_dir(server, "cam")
        live = os.path.join(d, "live.mpd")

        def enough():
            if not os.path.exists(live):
                return False
            return len(listed(read(live).decode(), ".m4v")) >= 5
        wait_until(enough, 40, "five video segments in live.mpd")
        self.assertTrue(os.path.exists(os.path.join(d, "init.m4v")))
        self.assertTrue(os.path.exists(os.path.join(d, "init.m4a")))

        # Read while the stream runs: every segment the manifest lists is on disk and decodes. The
        # listed segments are fetched at once, as a player does, and checked afterwards.
        mpd = read(live).decode()
        fetched = {suffix: [(t, read(os.path.join(d, "%d%s" % (t, suffix))))
                            for t in listed(mpd, suffix)] for suffix in (".m4v", ".m4a")}
        code, err = xmllint(live)
        self.assertEqual(code, 0, err)
        self.assertIn('type="dynamic"', mpd)
        self.assertIn('profiles="urn:mpeg:dash:profile:isoff-live:2011"', mpd)
        self.assertIn('media="cam/$Time$.m4v" initialization="cam/init.m4v"', mpd)
        self.assertIn('codecs="mp4a.40.2" audioSamplingRate="44100"', mpd)
        for suffix, codec in ((".m4v", "h264"), (".m4a", "aac")):
            self.assertGreaterEqual(len(fetched[suffix]), 2, suffix)
            for t, data in fetched[suffix]:
                seg = "%d%s" % (t, suffix)
                got, frames, key, errors = decode(os.path.join(d, "init" + suffix), data, server.dir)
                self.assertEqual(got, codec, "%s: %s" % (seg, errors))
                self.assertGreater(frames, 0, seg)
                if suffix == ".m4v":
                    self.assertTrue(key, "%s starts without a key frame" % seg)
                    self.assertEqual(frames, 50, seg)  # one GOP of the clip
                self.assertEqual(errors.strip(), "", seg)

        # A segment stays on disk for as long as a player may go on with the last manifest that
        # listed it (its length plus one target duration), however small dashlivecache is: watch
        # the manifest and the directory while the stream runs.
        until = {}  # segment file -> the time before which it must be on disk
        deadline = time.time() + 120
        # Per set, the names the manifest read last listed, its span, and a time it was still the
        # current one: a player may fetch it up to the moment it is replaced and then play it all.
        last = {}
        while pub.proc.poll() is None and time.time() < deadline:
            written = os.stat(live).st_mtime  # the manifest read below is no older than this
            before = time.time()
            text = read(live).decode()
            for suffix in (".m4v", ".m4a"):
                at = text.find("$Time$" + suffix)
                block = text[at:text.find("</SegmentTimeline>", at)] if at >= 0 else ""
                entries = [(int(t), int(n)) for t, n in S_RE.findall(block)]
                if not entries:
                    continue
                span = entries[-1][0] + entries[-1][1] - entries[0][0] + max(n for _, n in entries)
                names = ["%d%s" % (t, suffix) for t, _ in entries]
                for name in names:
                    until[name] = max(until.get(name, 0), written + span / 1000.0)
                old_names, old_span, old_at = last.get(suffix, (names, 0, 0))
                if old_names != names:
                    for name in old_names:
                        until[name] = max(until[name], old_at + old_span / 1000.0)
                last[suffix] = (names, span, before)
            on_disk = set(os.listdir(d))
            now = time.time()  # after the listing: a file missing from it went before now
            early = sorted(n for n, u in until.items() if n not in on_disk and u > now + 0.1)
            self.assertEqual(early, [], "deleted while a manifest that listed them may be played")
            time.sleep(0.2)

        code, err = pub.wait(60)
        self.assertEqual(code, 0, err)
        server.wait_log(r"rtmp-manager delete application\(0x[0-9a-f]+, rtmp://\S+/live/cam\)!")
        # Live recycling still goes on: the oldest segments are gone, a bounded window stays, and
        # the manifest names the newest of them.
        mpd = read(live).decode()
        for suffix in (".m4v", ".m4a"):
            on_disk = sorted(int(f[:-4]) for f in os.listdir(d)
                             if f.endswith(suffix) and f[:-4].isdigit())
            self.assertLessEqual(len(on_disk), 13, (suffix, on_disk))
            # (A segment stays for the span of the last manifest that listed it plus a target
            # after that manifest was replaced: those of the first 6 s at least are gone.)
            self.assertGreaterEqual(on_disk[0], 6000, (suffix, on_disk))
            for t in listed(mpd, suffix):
                self.assertIn(t, on_disk, suffix)
        self.assertFalse(os.path.exists(os.path.join(d, "vod.mpd")))
        self.assertTrue(server.alive())

    def test_timeline_is_what_the_segments_hold(self):
        # A player that places each segment by the manifest finds its samples exactly there: an
        # entry starts at its first sample's presentation time (decode time plus composition
        # offset) and lasts as long as its samples, and the next entry starts where it ends, for
        # AAC frames of 21.333 ms and 30 fps video with B-frames alike, with video or without.
        server = self.start()
        for kind, suffixes in (("b30", (".m4v", ".m4a")), ("audio", (".m4a",))):
            with self.subTest(clip=kind):
                pub = Publisher(server.url(kind), loops=-1, kind=kind)
                self.addCleanup(pub.stop)
                d = self.stream_dir(server, kind)
                live = os.path.join(d, "live.mpd")
                wait_until(lambda: os.path.exists(live) and all(
                    len(listed(read(live).decode(), s)) >= 4 for s in suffixes), 60,
                    "four segments of each set in %s's live.mpd" % kind)
                mpd = read(live).decode()
                for suffix in suffixes:
                    listing = entries(mpd, suffix)
                    for (t, n), (after, _) in zip(listing, listing[1:]):
                        self.assertEqual(t + n, after, "%s: a hole or overlap at %d" % (suffix, t))
                    for t, n in listing:
                        seg = "%d%s" % (t, suffix)
                        base, cto, total = fragment_times(read(os.path.join(d, seg)))
                        self.assertEqual((base + cto, total), (t, n), seg)
                pub.stop()
        self.assertTrue(server.alive())

    def test_the_first_live_manifest_lists_segments_and_plays(self):
        # A player that comes the moment a publish begins finds either no manifest or one that
        # lists media: ffmpeg gives up at once on a manifest of empty timelines.
        server = self.start()
        self.publish(server, "cam", loops=-1)
        live = os.path.join(self.stream_dir(server, "cam"), "live.mpd")
        wait_until(lambda: os.path.exists(live), 30, "live.mpd", interval=0.01)
        mpd = read(live).decode()
        for suffix in (".m4v", ".m4a"):
            self.assertGreaterEqual(len(listed(mpd, suffix)), 1, mpd)
        url = "http://127.0.0.1:%d/live/cam.mpd" % server.http_port
        r = subprocess.run(["ffmpeg", "-hide_banner", "-v", "error", "-i", url, "-t", "4",
                            "-map", "0", "-f", "framecrc", "-"], capture_output=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr.decode("utf-8", "replace"))
        lines = r.stdout.decode().splitlines()
        self.assertGreater(len([l for l in lines if l.startswith("0,")]), 0)
        self.assertGreater(len([l for l in lines if l.startswith("1,")]), 0)
        self.assertTrue(server.alive())

    def test_ffmpeg_plays_the_live_manifest_over_http(self):
        server = self.start()
        self.publish(server, "cam", loops=-1)  # live until the test ends, however slow the machine
        live = os.path.join(self.stream_dir(server, "cam"), "live.mpd")
        wait_until(lambda: os.path.exists(live) and len(listed(read(live).decode(), ".m4v")) >= 2,
                   30, "two video segments in live.mpd")
        url = "http://127.0.0.1:%d/live/cam.mpd" % server.http_port
        # Each picture keeps its own time, in milliseconds: on framecrc's default grid of a frame
        # the publisher's loop (ffmpeg steps 55 ms from a clip's last picture to the next loop's
        # first) can round to two frames, which read as one frame missing.
        r = subprocess.run(["ffmpeg", "-hide_banner", "-v", "error", "-i", url, "-t", "15",
                            "-map", "0", "-fps_mode", "passthrough", "-enc_time_base:v", "1:1000",
                            "-f", "framecrc", "-"], capture_output=True, timeout=120)
        errors = r.stderr.decode("utf-8", "replace")
        self.assertEqual(r.returncode, 0, errors)
        self.assertEqual(errors.strip(), "")
        lines = r.stdout.decode().splitlines()
        # framecrc's times: video in milliseconds, audio in samples.
        video = [int(l.split(",")[1]) for l in lines if l.startswith("0,")]
        audio = [int(l.split(",")[1]) for l in lines if l.startswith("1,")]
        # 15 s of the 25 fps clip, and its audio alongside. ffmpeg's DASH reader starts at the
        # oldest listed segment and, when it finds its next one no longer listed, goes on at the
        # oldest listed then: a reader held up for several seconds (a loaded machine; shown by
        # stopping it for 10 s early on) skips segments of a medium, and its 15 s hold fewer
        # frames. What it skips are whole segments; what it plays holds every frame.
        frame_ms = 1000 // mvtest.CLIP_FPS
        audio_segment = mvtest.CLIP_GOP * 44100 // mvtest.CLIP_FPS
        for name, times, rate, step, whole, slack in (
                ("video", video, 1000, frame_ms, mvtest.CLIP_GOP * frame_ms, frame_ms),
                # Audio segments end at the AAC frame nearest the key frame, in ms.
                ("audio", audio, 44100, 1024, audio_segment, 3 * 1024)):
            self.assertGreaterEqual(len(times), 2 * whole // step, name)
            covered = step
            for before, after in zip(times, times[1:]):
                missing = after - before - step
                if missing > step // 2:
                    whole_segments = max(1, round(missing / whole))
                    self.assertLessEqual(abs(missing - whole_segments * whole), slack,
                                         "%s: %d to %d is not whole segments" % (name, before, after))
                covered += after - before
            self.assertGreaterEqual(covered, 14.5 * rate, name)
        self.assertTrue(server.alive())

    def test_gstreamer_types_the_live_manifest_as_dash(self):
        # playbin and uridecodebin pick the DASH reader by GStreamer's type detection of what
        # they read over HTTP, which sees a manifest only in a root start tag that ends early in
        # the text: typed as plain XML, the stream plays nowhere. The header's length follows
        # the stream (durations with milliseconds, the listed depth), so every kind of publish.
        if shutil.which("gst-launch-1.0") is None:
            self.skipTest("gst-launch-1.0 is not installed")
        server = self.start()
        for kind in ("b30", "video", "audio"):
            pub = Publisher(server.url(kind), loops=-1, kind=kind)
            self.addCleanup(pub.stop)
        for kind in ("b30", "video", "audio"):
            with self.subTest(kind=kind):
                live = os.path.join(self.stream_dir(server, kind), "live.mpd")
                # Once two segments are listed the header holds measured durations.
                wait_until(lambda: os.path.exists(live) and
                           len(re.findall(r"<S t=", read(live).decode())) >= 2,
                           40, "two segments in %s's live.mpd" % kind)
                url = "http://127.0.0.1:%d/live/%s.mpd" % (server.http_port, kind)
                r = subprocess.run(["gst-launch-1.0", "-v", "souphttpsrc", "location=" + url,
                                    "!", "typefind", "name=t", "!", "fakesink"],
                                   capture_output=True, timeout=60)
                out = r.stdout.decode("utf-8", "replace")
                caps = re.findall(r"GstTypeFindElement:t\.GstPad:src: caps = (\S+)", out)
                self.assertEqual(caps[:1], ["application/dash+xml"], out + read(live).decode())

    def test_ffmpeg_fetches_each_segment_once(self):
        # ffmpeg's DASH reader fetches a listed segment once, in timeline order, with the B-frame
        # clip, video only and audio only, joining a running stream. One exception is ffmpeg's
        # own: at the end of its manifest it polls for the next segment at the time where its list
        # ends, without waiting for a manifest that lists it, and when that segment appears
        # between its manifest reload and its request it reads it unlisted; its next reload then
        # finds the same time again for the entry after it (it counts any entry past its list as
        # starting where the list ends) and it reads that segment a second time. Such a guessed
        # read shows as a request that follows its "new fragment" line; a segment read twice
        # without one, or three times, is a fault of the manifest.
        server = self.start()
        kinds = ("b30", "video", "audio")
        for kind in kinds:
            self.addCleanup(Publisher(server.url(kind), loops=-1, kind=kind).stop)
        for kind in kinds:
            live = os.path.join(self.stream_dir(server, kind), "live.mpd")
            wait_until(lambda: os.path.exists(live) and sum(
                len(listed(read(live).decode(), s)) for s in (".m4v", ".m4a")) >= 2,
                30, "segments in %s" % live)
        runs = {}

        def play(kind):
            url = "http://127.0.0.1:%d/live/%s.mpd" % (server.http_port, kind)
            r = subprocess.run(["ffmpeg", "-hide_banner", "-nostdin", "-v", "verbose", "-i", url,
                                "-t", "12", "-map", "0", "-f", "null", "-"],
                               capture_output=True, timeout=120)
            runs[kind] = (r.returncode, r.stderr.decode("utf-8", "replace"))

        threads = [threading.Thread(target=play, args=(k,)) for k in kinds]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        request = re.compile(r"DASH request for url '[^']*/(-?\d+)(\.m4[av])'")
        for kind in kinds:
            with self.subTest(clip=kind):
                rc, log = runs[kind]
                self.assertEqual(rc, 0, log[-3000:])
                lines = log.splitlines()
                fetched = {}  # (suffix, start) -> [guessed, ...] of each successful read
                for i, line in enumerate(lines):
                    m = request.search(line)
                    if not m:
                        continue
                    after = itertools.takewhile(lambda l: "DASH request" not in l, lines[i + 1:])
                    if any("HTTP error" in l or "Failed to open" in l for l in after):
                        continue
                    guessed = i > 0 and "new fragment" in lines[i - 1]
                    fetched.setdefault((m.group(2), int(m.group(1))), []).append(guessed)
                self.assertTrue(fetched, log[-3000:])
                for (suffix, start), reads in sorted(fetched.items()):
                    self.assertLessEqual(len(reads), 2 if reads[0] else 1,
                                         "%s%s read %d times (first read guessed: %s)" % (
                                             start, suffix, len(reads), reads[0]))
        self.assertTrue(server.alive())

    def test_a_player_at_the_suggested_delay_gets_each_segment_in_time(self):
        # A live player reads the manifest once per update period and presents the suggested
        # delay behind the live edge (now less availabilityStartTime). One that read it just
        # before a segment was listed learns of that segment a whole period later, and its
        # playhead must then still be far enough from the segment's start to fetch it. dash.js
        # in that phase had its next segment 0.1 to 0.4 s before it was due when the delay was
        # twice the segment, and ran dry on a busy machine. The manifest is read here every
        # 50 ms, as often as any player could, to see when each segment is first listed.
        server = self.start()
        self.addCleanup(Publisher(server.url("b30"), loops=-1, kind="b30").stop)
        url = "http://127.0.0.1:%d/live/b30.mpd" % server.http_port
        live = os.path.join(self.stream_dir(server, "b30"), "live.mpd")
        wait_until(lambda: os.path.exists(live) and len(listed(read(live).decode(), ".m4v")) >= 2,
                   30, "two video segments in live.mpd")
        first_listed = {}  # (suffix, start) -> (wall time first seen listed, duration)
        known = None
        text = ""
        deadline = time.monotonic() + 60
        while len([k for k in first_listed if k[0] == ".m4v"]) < 4:
            self.assertLess(time.monotonic(), deadline, "four new video segments listed")
            with urllib.request.urlopen(url, timeout=10) as answer:
                text = answer.read().decode()
            now = time.time()
            entries_now = {(suffix, t): d for suffix in (".m4v", ".m4a")
                           for t, d in entries(text, suffix)}
            if known is None:
                known = set(entries_now)
            for key, d in entries_now.items():
                if key not in known and key not in first_listed:
                    first_listed[key] = (now, d)
            time.sleep(0.05)

        def attribute(name):
            m = re.search(r'\s%s="([^"]*)"' % name, text)
            self.assertIsNotNone(m, "%s in %s" % (name, text))
            return m.group(1)

        def seconds(duration):
            m = re.fullmatch(r"PT(?:(\d+)H)?(?:(\d+)M)?(?:([\d.]+)S)?", duration)
            self.assertIsNotNone(m, duration)
            h, mi, sec = m.groups()
            return int(h or 0) * 3600 + int(mi or 0) * 60 + float(sec or 0)

        start = attribute("availabilityStartTime")
        whole, _, fraction = start.rstrip("Z").partition(".")
        ast = (calendar.timegm(time.strptime(whole, "%Y-%m-%dT%H:%M:%S"))
               + float("0." + (fraction or "0")))
        update = seconds(attribute("minimumUpdatePeriod"))
        delay = seconds(attribute("suggestedPresentationDelay"))
        for (suffix, t), (seen, d) in sorted(first_listed.items()):
            # When a player that read the manifest just before this one learns of the segment,
            # and when its playhead reaches the segment's start.
            learned = seen + update
            due = ast + t / 1000.0 + delay
            # Half of the segment's own time left to fetch it: a player loading at twice the
            # stream's rate; the rest covers a busy machine listing it late.
            self.assertGreaterEqual(due - learned, d / 2000.0,
                                    "%d%s (%d ms) is due %.3f s after a player reading every "
                                    "%.3f s could have learned of it:\n%s" % (
                                        t, suffix, d, due - learned, update, text))
        self.assertTrue(server.alive())

    def test_dashjs_in_headless_chromium_plays_the_live_manifest(self):
        if shutil.which("chromium") is None or shutil.which("node") is None:
            self.skipTest("chromium or node not installed")
        if not os.path.isdir(os.path.join(DASHJS_DIR, "node_modules", "dashjs")):
            self.skipTest("tests/e2e/dashjs/node_modules missing (scripts/install-deps.sh)")
        server = self.start()
        self.publish(server, "cam", loops=-1)  # live until the test ends, however slow the machine
        live = os.path.join(self.stream_dir(server, "cam"), "live.mpd")
        wait_until(lambda: os.path.exists(live) and len(listed(read(live).decode(), ".m4v")) >= 2,
                   30, "two video segments in live.mpd")

        # The page and dash.js come from a loopback origin of their own; the manifest and the
        # segments cross origins to the media server, as on a real site.
        r = subprocess.run(["node", os.path.join(DASHJS_DIR, "play.js"),
                            "http://127.0.0.1:%d/live/cam.mpd" % server.http_port,
                            str(mvtest.free_port()), "5", "60"],
                           capture_output=True, timeout=120, cwd=DASHJS_DIR)
        self.assertEqual(r.returncode, 0, r.stderr.decode("utf-8", "replace"))
        result = json.loads(r.stdout.decode().strip().splitlines()[-1])
        self.assertTrue(result["reached"], (result, [l for l in server.lines() if "http" in l][-30:]))
        self.assertEqual(result["errors"], [])
        self.assertTrue(server.alive())

    def test_vod_manifest_and_backup(self):
        server = self.start()
        pub = self.publish(server, "rec", app="vod")
        code, err = pub.wait(60)
        self.assertEqual(code, 0, err)
        server.wait_log(r"rtmp-manager delete application\(0x[0-9a-f]+, rtmp://\S+/live/rec\)!")
        d = self.stream_dir(server, "rec")

        def copies():
            return [f for f in os.listdir(d) if re.fullmatch(r"\d+\.m4[av]", f)]

        # The final backup runs on the file writer after the stream's deletion: its last steps
        # remove the manifests that named the segments moved into the recording, then the
        # segment files copied into its box. Waited for, within a bound, not assumed done.
        wait_until(lambda: not any(os.path.exists(os.path.join(d, m))
                                   for m in ("live.mpd", "vod.mpd")) and not copies(),
                   30, "the final backup to remove the manifests and the copied segments")

        days = [e for e in os.listdir(d) if re.fullmatch(r"\d{4}-\d\d-\d\d", e)]
        self.assertEqual(len(days), 1, os.listdir(d))
        day = os.path.join(d, days[0])
        infos = [f for f in os.listdir(day) if f.endswith(".info")]
        self.assertEqual(len(infos), 1, os.listdir(day))
        base = os.path.join(day, infos[0][:-5])
        self.assertRegex(os.path.basename(base), r"^\d\d-\d\d-\d\d$")
        for ext in (".dash", ".mpd", ".m4a", ".m4v"):
            self.assertTrue(os.path.exists(base + ext), ext)
        code, err = xmllint(base + ".mpd")
        self.assertEqual(code, 0, err)
        backup_mpd = read(base + ".mpd").decode()
        self.assertIn('type="static"', backup_mpd)
        self.assertIn('profiles="urn:mpeg:dash:profile:isoff-on-demand:2011"', backup_mpd)
        starts = listed(backup_mpd, ".m4v")
        # One segment per GOP of the clip; a first key frame at time 0 is not muxed (no time).
        gop_ms = mvtest.CLIP_GOP * 1000 // mvtest.CLIP_FPS
        whole = starts and starts[0] < gop_ms
        self.assertEqual(len(starts), mvtest.CLIP_SECONDS * 1000 // gop_ms - (0 if whole else 1),
                         backup_mpd)
        name = "%s/%s" % (days[0], os.path.basename(base))
        self.assertIn('media="rec/%s/$Time$.m4v" initialization="rec/%s.m4v"' % (name, name), backup_mpd)
        self.assertIn('presentationTimeOffset="%d"' % starts[0], backup_mpd)

        box = read(base + ".dash")
        offset = 0
        seen = {".m4v": [], ".m4a": []}
        frames = {".m4v": 0, ".m4a": 0}
        with open(base + ".info", "rb") as f:
            lines = f.read().decode().split("\r\n")
        self.assertEqual(lines[-1], "")
        for line in lines[:-1]:
            m = re.fullmatch(r"(\d+)(\.m4[av])\|(\d+)\|(\d+)", line)
            self.assertIsNotNone(m, line)
            size, at = int(m.group(3)), int(m.group(4))
            self.assertEqual(at, offset, line)
            offset += size
            seen[m.group(2)].append(int(m.group(1)))
            codec, n, key, errors = decode(base + m.group(2), box[at:at + size], server.dir)
            self.assertEqual(codec, "h264" if m.group(2) == ".m4v" else "aac", errors)
            self.assertEqual(errors.strip(), "", line)
            frames[m.group(2)] += n
        self.assertEqual(offset, len(box))
        self.assertEqual(seen[".m4v"], listed(backup_mpd, ".m4v"))
        self.assertEqual(seen[".m4a"], listed(backup_mpd, ".m4a"))
        # The whole recording from the first key frame with a time is in the box, the last
        # segments included.
        video, audio = mvtest.clip_frame_counts()
        self.assertEqual(frames[".m4v"], video if whole else video - mvtest.CLIP_GOP)
        self.assertGreaterEqual(frames[".m4a"], audio - 2)
        # The recording plays over HTTP: its manifest by day and time, its segments out of the box.
        url = "http://127.0.0.1:%d/live/rec.mpd?day=%s&time=%s" % (
            server.http_port, days[0], os.path.basename(base))
        r = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-show_entries",
                            "stream=codec_name,nb_read_frames", "-of", "csv=p=0", url],
                           capture_output=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr.decode("utf-8", "replace"))
        counts = dict(l.split(",") for l in r.stdout.decode().split())
        self.assertEqual(int(counts["h264"]), frames[".m4v"])
        # (ffmpeg's DASH reader may leave out an audio frame at a period's edge)
        self.assertAlmostEqual(int(counts["aac"]), frames[".m4a"], delta=2)
        # The segment files copied into the box stay gone from the stream directory.
        self.assertEqual(copies(), [])


if __name__ == "__main__":
    unittest.main()
