"""HLS end to end: ffmpeg publishes the test clip over RTMP in real time and the server writes it
as MPEG-TS segments with m3u8 playlists (and, for the VOD application, dated backups) under the
stream's directory; every file must be what a player takes without a complaint."""

import os
import re
import shutil
import subprocess
import time
import unittest
import uuid

import mvtest
from mvtest import (Publisher, Server, decode_errors, hls_js_late_stalls, hls_js_slow_loads,
                    hls_js_start_skips, play_in_browser, read_text, wait_until)
from rtmp_client import RtmpClient


def setUpModule():
    mvtest.need_binary(None)
    mvtest.clip_path()


def ffprobe(path, *args):
    r = subprocess.run(["ffprobe", "-v", "error"] + list(args) + [path], capture_output=True, timeout=60)
    return r.returncode, r.stdout.decode(), r.stderr.decode("utf-8", "replace")


def numbered_segments(d):
    names = [n for n in os.listdir(d) if re.fullmatch(r"\d+\.ts", n)]
    return sorted(names, key=lambda n: int(n[:-3]))


def wait_playlist(path, entries=1, timeout=30):
    """The text of a playlist once it lists at least `entries` segments. The server rewrites a
    playlist in place, so a reader from outside may catch it half written: such a read waits."""
    return wait_until(lambda: (lambda t: t if t.endswith("\n") and len(playlist_entries(t)) >= entries
                                else None)(read_text(path)), timeout, path)


def playlist_entries(text):
    """(duration, uri) of every entry of an m3u8 text."""
    lines = text.split("\n")
    out = []
    for i, line in enumerate(lines):
        if line.startswith("#EXTINF:"):
            out.append((float(line[len("#EXTINF:"):].rstrip(",")), lines[i + 1]))
    return out


class HlsTest(unittest.TestCase):
    def start_server(self, **kw):
        server = Server(rtsp=False, **kw)
        self.addCleanup(server.stop)
        return server

    def publish(self, server, name, app="live", loops=0):
        pub = Publisher(server.url(name, app=app), loops=loops)
        self.addCleanup(pub.stop)
        return pub

    def stream_dir(self, server, name):
        return server.stream_dir(name)

    def wait_hub_gone(self, server, name):
        server.wait_log(r"rtmp-manager delete application\(0x[0-9a-f]+, rtmp://\S+/live/%s\)!"
                        % re.escape(name), timeout=15)

    def assert_clean_segment(self, path, kinds=("video", "audio")):
        self.assertEqual("", decode_errors(path), path)
        rc, out, err = ffprobe(path, "-show_entries", "stream=codec_type,codec_name",
                               "-of", "csv=p=0")
        self.assertEqual((0, ""), (rc, err), path)
        found = set(line.split(",")[1] for line in out.split() if "," in line)
        self.assertEqual(set(kinds), found, path)

    def test_live_stream_is_written_as_segments_and_a_live_playlist(self):
        server = self.start_server(
            extra_http="<hlsduration>2</hlsduration><hlssegment>2</hlssegment>")
        pub = self.publish(server, "hlslive", loops=1)
        d = self.stream_dir(server, "hlslive")
        live = os.path.join(d, "live.m3u8")
        # While the stream runs: the playlist names files that are there and complete.
        text = wait_playlist(live, 2)
        self.assertTrue(text.startswith("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-ALLOW-CACHE:NO\n"), text)
        target = int(re.search(r"#EXT-X-TARGETDURATION:(\d+)\n", text).group(1))
        seq = int(re.search(r"#EXT-X-MEDIA-SEQUENCE:(\d+)\n", text).group(1))
        entries = playlist_entries(text)
        # At least the configured two; more only while the entries after the first cover less
        # than three target durations (a player starts that far behind the live edge).
        self.assertGreaterEqual(len(entries), 2, text)
        if len(entries) > 2:
            self.assertLess(sum(d for d, _ in entries[1:]), 3 * target, text)
        # The listed files are copied at once, as a player fetches them, and checked afterwards.
        pinned = os.path.join(server.dir, "pinned")
        os.makedirs(pinned)
        for _, uri in entries:
            shutil.copyfile(os.path.join(d, uri.split("/")[1]), os.path.join(pinned, uri.split("/")[1]))
        for i, (duration, uri) in enumerate(entries):
            self.assertEqual("hlslive/%d.ts" % (seq + i), uri)
            self.assertLessEqual(duration, target)
            self.assertGreaterEqual(duration, 1.9)
            self.assert_clean_segment(os.path.join(pinned, uri.split("/")[1]))

        rc, err = pub.wait(60)
        self.assertEqual(0, rc, err)
        self.wait_hub_gone(server, "hlslive")
        segs = numbered_segments(d)
        self.assertGreaterEqual(len(segs), 4, segs)
        numbers = [int(n[:-3]) for n in segs]
        self.assertEqual(list(range(numbers[0], numbers[-1] + 1)), numbers)
        # Copied at once too: the live clean-up takes the ended stream's files a minute after its
        # end, and probing them one by one on a loaded machine has taken longer than that.
        ended = os.path.join(server.dir, "ended")
        os.makedirs(ended)
        for n in segs:
            shutil.copyfile(os.path.join(d, n), os.path.join(ended, n))
        for n in segs:
            self.assert_clean_segment(os.path.join(ended, n))
        self.assertFalse(os.path.exists(os.path.join(d, "vod.m3u8")))
        self.assertNotRegex(server.log(), r"http-hls\(0x[0-9a-f]+\) (ts muxter|queue drop)")

    def test_young_playlist_names_where_the_first_segment_is_presented(self):
        # (clip, whether its first segment presents its media after its earliest decode time).
        # A player joining a list shorter than three target durations starts at the first
        # segment's earliest decode time; the list names the moment every medium is presented,
        # which is where a B-frame stream shows its first picture.
        cases = [("b30", True), ("video", True), ("audio", False)]
        server = self.start_server()
        pubs = {kind: Publisher(server.url(kind), loops=-1, kind=kind) for kind, _ in cases}
        for pub in pubs.values():
            self.addCleanup(pub.stop)
        # Each stream's first playlist, read as soon as it is written: the streams run on while
        # the cases below are checked one after another, and on a loaded machine a playlist read
        # late is no longer young.
        young = {}

        def read_young():
            for kind, _ in cases:
                if kind not in young:
                    text = read_text(os.path.join(self.stream_dir(server, kind), "live.m3u8"))
                    if text and text.endswith("\n") and playlist_entries(text):
                        young[kind] = text
            return len(young) == len(cases)

        wait_until(read_young, 60, "the first playlist of every stream")
        for kind, lead in cases:
            with self.subTest(clip=kind):
                d = self.stream_dir(server, kind)
                text = young[kind]
                target = int(re.search(r"#EXT-X-TARGETDURATION:(\d+)\n", text).group(1))
                self.assertLess(sum(t for t, _ in playlist_entries(text)), 3 * target, text)
                first = os.path.join(d, playlist_entries(text)[0][1].split("/")[1])
                rc, out, err = ffprobe(first, "-show_entries", "packet=codec_type,pts,dts",
                                       "-of", "csv=p=0")
                self.assertEqual((0, ""), (rc, err), first)
                firsts = {}
                for row in out.split():
                    kind_, pts, dts = row.split(",")[:3]
                    firsts.setdefault(kind_, (int(pts), int(dts)))
                # A player's zero: the earliest decode time over both media.
                zero = min(dts if medium == "video" else pts
                           for medium, (pts, dts) in firsts.items())
                begins = max(p for p, _ in firsts.values())
                expected = (begins - zero + 89) // 90
                m = re.search(r"#EXT-X-START:TIME-OFFSET=(\d+\.\d{3}),PRECISE=YES\n", text)
                self.assertEqual(expected > 0, lead, (expected, firsts))
                if lead:
                    self.assertIsNotNone(m, text)
                    self.assertEqual(round(float(m.group(1)) * 1000), expected, text)
                    # Two B-frames at 30 fps put the first picture two frames in.
                    self.assertGreaterEqual(expected, 66)
                else:
                    self.assertNotIn("#EXT-X-START", text)

    def test_listed_segment_stays_while_a_player_may_fetch_it_whatever_the_cache(self):
        # The smallest cache the settings take: a segment a player saw listed must still be there
        # for the playlist's duration plus one target duration after that playlist was written.
        server = self.start_server(extra_http="<hlsduration>2</hlsduration><hlssegment>2</hlssegment>"
                                              "<hlslivecache>1</hlslivecache>")
        # Long enough for the window to move past a segment and that segment's wait to run out:
        # the clip's 2 s segments, now and then one a little longer (a 3 s target), are listed
        # five at a time to cover three target durations, so a file stays some 20 s after its
        # segment closed.
        pub = self.publish(server, "keep", loops=5)
        d = self.stream_dir(server, "keep")
        live = os.path.join(d, "live.m3u8")
        wait_playlist(live, 2)
        until = {}  # segment file -> the time before which it must be on disk
        checks = 0
        # The playlist read last, its span, and a time it was still the current one: a player may
        # fetch it up to the moment it is replaced and then play all of it.
        last = (None, 0, 0)
        while pub.proc.poll() is None:
            try:
                written = os.stat(live).st_mtime  # the playlist read below is no older than this
            except OSError:
                continue
            before = time.time()
            text = read_text(live)
            if not text.endswith("\n"):
                continue
            m = re.search(r"#EXT-X-TARGETDURATION:(\d+)\n", text)
            entries = playlist_entries(text)
            if not m or not entries:
                continue
            span = sum(duration for duration, _ in entries) + int(m.group(1))
            for _, uri in entries:
                name = uri.split("/")[-1]
                until[name] = max(until.get(name, 0), written + span)
            if last[0] is not None and last[0] != text:
                for _, uri in playlist_entries(last[0]):
                    name = uri.split("/")[-1]
                    until[name] = max(until[name], last[2] + last[1])
            last = (text, span, before)
            on_disk = set(os.listdir(d))
            now = time.time()  # after the listing: a file missing from it went before now
            early = sorted(n for n, u in until.items() if n not in on_disk and u > now + 0.1)
            self.assertEqual(early, [], "deleted while a playlist that listed them may be played")
            checks += 1
            time.sleep(0.2)
        self.assertGreater(len(until), 5, until)
        self.assertGreater(checks, 50)
        # And the window does move: old segments go.
        self.assertTrue(set(until) - set(os.listdir(d)), "no segment was ever removed")

    def test_ffmpeg_plays_the_live_playlist_over_http(self):
        server = self.start_server(extra_http="<hlsduration>2</hlsduration>")
        self.publish(server, "hlsplay", loops=4)
        live = os.path.join(self.stream_dir(server, "hlsplay"), "live.m3u8")
        wait_playlist(live)
        out = os.path.join(server.dir, "played.ts")
        r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-rw_timeout", "10000000",
                            "-i", "http://127.0.0.1:%d/live/hlsplay.m3u8" % server.http_port,
                            "-t", "15", "-c", "copy", "-y", out],
                           capture_output=True, timeout=120)
        self.assertEqual((0, ""), (r.returncode, r.stderr.decode("utf-8", "replace")))
        self.assert_clean_segment(out)
        rc, text, _ = ffprobe(out, "-show_entries", "format=duration", "-of", "csv=p=0")
        self.assertGreaterEqual(float(text), 14.5)

    def test_hls_js_plays_the_live_playlist_in_headless_chromium(self):
        web_port = mvtest.browser_page_port(self, "hls_play.html", "hls.js/dist/hls.min.js")
        # (clip, extra http settings, whether the viewer joins once the live playlist covers three
        # target durations). hls.js starts that far behind the live edge: on a shorter list it
        # starts at the list's first segment, and with B-frames the first picture lies a
        # composition offset after that start, which it seeks over and reports
        # (bufferSeekOverHole). With the default 5 s duration the 30 fps clip's segments are
        # about 6 s under a 7 s target, so three of them would never cover it; a viewer of a
        # running stream must start cleanly.
        cases = [("default", "<hlsduration>2</hlsduration>", False),
                 ("b30", "", True)]
        for kind, extra, covered in cases:
            with self.subTest(clip=kind, settings=extra):
                self._hls_js_plays(mvtest.BROWSER_DIR, web_port, kind, extra, covered)

    def _hls_js_plays(self, browser, web_port, kind, extra, covered):
        server = Server(rtsp=False, extra_http=extra)
        try:
            # Live until the test ends, however long a loaded machine takes to start the browser.
            pub = Publisher(server.url(kind), loops=-1, kind=kind)
            try:
                live = os.path.join(self.stream_dir(server, kind), "live.m3u8")
                text = wait_playlist(live)
                if covered:
                    # A live list that never covers three target durations fails here.
                    def covers(t):
                        m = re.search(r"#EXT-X-TARGETDURATION:(\d+)\n", t)
                        listed = sum(d for d, _ in playlist_entries(t))
                        return m and listed >= 3 * int(m.group(1))
                    text = wait_until(lambda: (lambda t: t if t.endswith("\n") and covers(t)
                                               else None)(read_text(live)), 90, live)
                page = "http://127.0.0.1:%d/hls_play.html?src=http://127.0.0.1:%d/live/%s.m3u8" % (
                    web_port, server.http_port, kind)
                rc, out, err = play_in_browser(browser, page)
            finally:
                pub.stop()
        finally:
            server.stop()
        state = mvtest.browser_played(self, rc, out, err)
        # A stall is the server's when the media came late (mvtest.hls_js_late_stalls). Any other
        # report is a fault, but for hls.js's own start race (mvtest.hls_js_start_skips) and its
        # abort of a load the live window had passed while the server answered every load within
        # a target duration (mvtest.hls_js_slow_loads).
        trace = state.get("trace", [])
        holes = [e for e in state["errors"] if e == "bufferSeekOverHole"]
        self.assertLessEqual(len(holes), len(hls_js_start_skips(trace)), (text, state))
        benign = ("bufferStalledError", "bufferSeekOverHole")
        target = re.search(r"#EXT-X-TARGETDURATION:(\d+)\n", text)
        slow = hls_js_slow_loads(state, 1000 * int(target.group(1)))
        if not slow:
            benign += ("aborted",)
        # What decides comes first: a failed run's log keeps only the start of a long message.
        self.assertEqual([], [e for e in state["errors"] if e not in benign],
                         ("slow loads [sn, start, end, starved ms]", slow, "page lags", state["lags"],
                          text, state))
        self.assertEqual([], hls_js_late_stalls(state), state)
        self.assertEqual([], state["failed"], state)

    def test_vod_application_keeps_a_running_list_and_dated_backups(self):
        server = self.start_server(extra_rtmp="<hasdash>false</hasdash>",
                                   extra_http="<hlsduration>2</hlsduration>")
        pub = self.publish(server, "hlsvod", app="vod")
        d = self.stream_dir(server, "hlsvod")
        running = os.path.join(d, "vod.m3u8")
        text = wait_playlist(running)
        self.assertIn("#EXT-X-ALLOW-CACHE:YES\n", text)
        self.assertTrue(text.endswith("#EXT-X-ENDLIST\n"), text)
        self.assertEqual("hlsvod/0.ts", playlist_entries(text)[0][1])

        rc, err = pub.wait(60)
        self.assertEqual(0, rc, err)
        self.wait_hub_gone(server, "hlsvod")
        # The final backup runs on the file writer after the stream's deletion; the running list
        # goes once the recording is in place, so it is waited for, within a bound.
        wait_until(lambda: not os.path.exists(running), 30,
                   "the final backup to take the running list")
        days = [n for n in os.listdir(d) if re.fullmatch(r"\d{4}-\d\d-\d\d", n)]
        self.assertEqual(1, len(days), os.listdir(d))
        day = os.path.join(d, days[0])
        bases = sorted(set(os.path.splitext(n)[0] for n in os.listdir(day)))
        self.assertEqual(1, len(bases), os.listdir(day))
        base = os.path.join(day, bases[0])
        self.assertRegex(bases[0], r"^\d\d-\d\d-\d\d$")
        for ext in (".ts", ".info", ".m3u8"):
            self.assertTrue(os.path.exists(base + ext), base + ext)

        # The box decodes cleanly and holds the stream from the first segment to the end.
        self.assert_clean_segment(base + ".ts")
        rc, out, _ = ffprobe(base + ".ts", "-count_frames", "-select_streams", "v",
                             "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0")
        frames_in_box = int(out.split()[0])
        video, _ = mvtest.clip_frame_counts()
        self.assertGreaterEqual(frames_in_box, video - mvtest.CLIP_GOP)

        # The index covers the box byte for byte, in playlist order.
        with open(base + ".info", "rb") as f:
            index = f.read().decode()
        self.assertTrue(index.endswith("\r\n"))
        offset = 0
        names = []
        for line in index.split("\r\n")[:-1]:
            name, size, at = line.split("|")
            self.assertEqual(offset, int(at), line)
            offset += int(size)
            names.append(name)
        self.assertEqual(os.path.getsize(base + ".ts"), offset)
        with open(base + ".m3u8") as f:
            listing = f.read()
        encoded = "hlsvod/%s/%s/" % (days[0].replace("-", "%2D"), bases[0].replace("-", "%2D"))
        self.assertEqual([encoded + n for n in names], [uri for _, uri in playlist_entries(listing)])

        # The recording plays back over HTTP: its playlist, and each segment out of the box.
        out = os.path.join(server.dir, "recording.ts")
        url = "http://127.0.0.1:%d/live/hlsvod.m3u8?day=%s&time=%s" % (server.http_port, days[0],
                                                                       bases[0])
        r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", url, "-c", "copy", "-y", out],
                           capture_output=True, timeout=120)
        self.assertEqual((0, ""), (r.returncode, r.stderr.decode("utf-8", "replace")))
        rc, played, _ = ffprobe(out, "-count_frames", "-select_streams", "v",
                                "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0")
        self.assertEqual(frames_in_box, int(played.split()[0]))

    def test_unsafe_stream_names_get_no_directory(self):
        server = self.start_server()
        here = "rtmp://127.0.0.1:%d/live" % server.port
        cases = ((here, mvtest.DEFAULT_VHOST, "../../../%s" % uuid.uuid4().hex),
                 ("rtmp://../live", "..", uuid.uuid4().hex),
                 (here, mvtest.DEFAULT_VHOST, "a/./%s" % uuid.uuid4().hex))
        for n, (tcurl, host, name) in enumerate(cases, 1):
            # Such a host or name makes no stream: refused before anything is written.
            with RtmpClient("127.0.0.1", server.port) as c:
                try:
                    c.connect(tcurl=tcurl)
                    c.publish(name, stream_id=c.create_stream())
                except Exception:
                    pass
            server.wait_log(r"invalid stream name\.|unsupported tcurl", count=n)
            # Where an unchecked join would have put the stream's files.
            target = os.path.normpath(os.path.join(server.dir, host, name))
            self.assertFalse(os.path.exists(target), target)
            self.assertTrue(server.alive())

if __name__ == "__main__":
    unittest.main()
