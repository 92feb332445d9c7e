"""An encoder that leaves a stream and publishes it again, as web players see its HLS and DASH lists,
with no viewer keeping the stream: a return within the hold (<livehold>) goes on in the same lists
(no #EXT-X-ENDLIST in between, numbers going on behind #EXT-X-DISCONTINUITY, the same DASH Period
and availabilityStartTime); a return past the hold, or after a server restart with the files still
there, starts new lists whose segment names never name other bytes than an earlier list's did.
Every list keeps one target duration. Each row is played through by ffmpeg, and the return within
the hold by hls.js and dash.js in Chromium as well."""

import concurrent.futures
import hashlib
import os
import re
import subprocess
import threading
import time
import unittest

import mvtest
from mvtest import START_S, Publisher, Server, wait_until
from test_encoder_restart import FfmpegViewer, browser_started, browser_state, watch_in_browser

NAME = "back"
# Two-second segments (the clip's key-frame interval), every one of a run listed.
HTTP = ("<hlsduration>2</hlsduration><hlssegment>30</hlssegment><hlsmode>%d</hlsmode>"
        "<livehold>%d</livehold>")
# A hold the returns within it come back well inside, however slowly an encoder starts, and that
# outlasts the wait for a viewer's pictures after the return (START_S): the lists are read within
# it. And one the return past it (and the run after a restart) comes back after.
LONG_HOLD = START_S + 30
SHORT_HOLD = 2
# Seconds the browser players are asked to play across the return: more than they buffer of the
# first run, less than the second run (three loops of the clip).
BROWSER_SPAN_S = 14
# Seconds buffered ahead under which a browser's stall means the media came late: three frames.
STARVED_AHEAD = 0.12
# How long the encoder of the browser row is away.
AWAY_S = 4
# The rows: how the encoder comes back.
GAPS = ("1 s", "4 s", "past the hold", "server restart")
# How it publishes: (first, second), each "rtmp", "rtsp-tcp" or "rtsp-udp".
SIDES = {"rtmp": ("rtmp", "rtmp"), "rtsp-tcp": ("rtsp-tcp", "rtsp-tcp"),
         "rtsp-udp": ("rtsp-udp", "rtsp-udp"), "rtmp then rtsp": ("rtmp", "rtsp-tcp")}


def setUpModule():
    mvtest.need_binary(None)
    mvtest.clip_path()


def publisher(server, side, loops=0):
    if side == "rtmp":
        return Publisher(server.url(NAME), loops=loops)
    return Publisher(server.rtsp_url(NAME), loops=loops, transport=side.split("-")[1])


class ListWatch(threading.Thread):
    """Reads a stream directory's live playlist and manifest as they change (every 50 ms), and the
    bytes of every segment file each one names, each time a new text names it."""

    def __init__(self, path):
        super().__init__(daemon=True)
        self.path = path
        self.texts = {"live.m3u8": [], "live.mpd": []}
        self.contents = {}  # segment file name -> the digests of the bytes it was found with
        self.halt = False

    def named(self, list_name, text):
        if list_name.endswith(".m3u8"):
            return [u.rsplit("/", 1)[-1] for u in mvtest.m3u8_uris(text)]
        names = []
        for content, ext in (("video", ".m4v"), ("audio", ".m4a")):
            names += ["%d%s" % (t, ext) for t, _ in mpd_timeline(text, content)]
        return names

    def look(self):
        for list_name, seen in self.texts.items():
            text = mvtest.read_text(os.path.join(self.path, list_name))
            if not text or (seen and seen[-1] == text):
                continue
            seen.append(text)
            for name in self.named(list_name, text):
                try:
                    with open(os.path.join(self.path, name), "rb") as f:
                        digest = hashlib.md5(f.read()).hexdigest()
                except OSError:
                    continue  # gone already (the window moved on)
                self.contents.setdefault(name, set()).add(digest)

    def run(self):
        while not self.halt:
            self.look()
            time.sleep(0.05)

    def stop(self):
        if self.halt:
            return
        self.halt = True
        self.join(10)
        self.look()


def mpd_timeline(text, content):
    """[(t, d)] of the SegmentTimeline of the set of that content type ([] when there is none)."""
    m = re.search(r'contentType="%s".*?<SegmentTimeline>(.*?)</SegmentTimeline>' % content, text,
                  re.S)
    return [(int(t), int(d)) for t, d in re.findall(r'<S t="(-?\d+)" d="(\d+)"/>', m.group(1))] \
        if m else []


def mpd_period(text):
    """(Period id, availabilityStartTime) of a live manifest."""
    return (re.search(r'<Period [^>]*id="([^"]*)"', text).group(1),
            re.search(r'availabilityStartTime="([^"]*)"', text).group(1))


def hls_entries(text):
    """[(number, discontinuity before it)] of a playlist, and its media sequence and target."""
    entries, marked = [], False
    for line in text.split("\n"):
        if line == "#EXT-X-DISCONTINUITY":
            marked = True
        elif line and not line.startswith("#"):
            entries.append((int(line.rsplit("/", 1)[-1].split(".")[0]), marked))
            marked = False
    seq = int(re.search(r"#EXT-X-MEDIA-SEQUENCE:(\d+)", text).group(1))
    target = int(re.search(r"#EXT-X-TARGETDURATION:(\d+)", text).group(1))
    return entries, seq, target


def dash_decode_errors(path, text):
    """What ffmpeg says decoding the video of the manifest's listed segments, joined behind their
    initialisation segment as a player appends them ("" when clean), and the pictures it got."""
    with open(os.path.join(path, "init.m4v"), "rb") as f:
        data = f.read()
    for t, _ in mpd_timeline(text, "video"):
        with open(os.path.join(path, "%d.m4v" % t), "rb") as f:
            data += f.read()
    r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", "-", "-map", "0:v",
                        "-f", "framecrc", "-"], input=data, capture_output=True, timeout=60)
    pictures = sum(1 for l in r.stdout.decode().splitlines() if l.startswith("0,"))
    return r.stderr.decode("utf-8", "replace"), pictures


class PublisherReturnTest(unittest.TestCase):
    def start(self, mode, hold, home=None):
        server = Server(extra_http=HTTP % (mode, hold), extra_rtsp="<hasrtmp>true</hasrtmp>",
                        home=home)
        self.addCleanup(server.stop)
        return server

    def run_row(self, mode, gap, sides=("rtmp", "rtmp")):
        """Publishes the clip, leaves, comes back as `gap` says and publishes it again; an ffmpeg
        HLS viewer stays through a return within the hold. Returns what was seen."""
        hold = LONG_HOLD if gap in ("1 s", "4 s") else SHORT_HOLD
        server = self.start(mode, hold)
        path = server.stream_dir(NAME)
        watch = ListWatch(path)
        watch.start()
        self.addCleanup(watch.stop)
        http = "http://127.0.0.1:%d/live/%s" % (server.http_port, NAME)
        first = publisher(server, sides[0])
        self.addCleanup(first.stop)
        viewer = None
        if gap in ("1 s", "4 s"):
            wait_until(lambda: os.path.exists(os.path.join(path, "live.m3u8")), START_S,
                       "the first segment listed")
            viewer = FfmpegViewer(http + ".m3u8")
            self.addCleanup(lambda: viewer.proc.poll() is None and viewer.stop())
        code, err = first.wait(60)
        self.assertEqual(0, code, err)
        live = os.path.join(path, "live.m3u8")
        left = time.time()
        if gap == "1 s":
            time.sleep(1)
        elif gap == "4 s":
            time.sleep(4)
        elif gap == "past the hold":
            wait_until(lambda: "#EXT-X-ENDLIST" in mvtest.read_text(live), START_S,
                       "the end of the list once the hold is over")
        else:
            server.stop(keep_files=True)
            server = self.start(mode, SHORT_HOLD, home=server.dir)
            http = "http://127.0.0.1:%d/live/%s" % (server.http_port, NAME)
        away = time.time() - left
        second = publisher(server, sides[1])
        self.addCleanup(second.stop)
        code, err = second.wait(60)
        self.assertEqual(0, code, err)
        seen = {"away": away, "viewer": None, "decode": None}
        run = mvtest.clip_frame_counts()[0]
        if viewer is not None:
            # Pictures of the second run: only a viewer that rode through the break gets them.
            try:
                wait_until(lambda: viewer.pictures() > run * 5 // 4, START_S,
                           "the second run's pictures at the HLS viewer")
            except AssertionError:
                pass  # the check below says how far it got
            seen["viewer"] = viewer.stop()
            # The lists as they stand within the hold (the server's stop would end them).
            watch.stop()
            server.stop(keep_files=True)
        else:
            wait_until(lambda: "#EXT-X-ENDLIST" in mvtest.read_text(live), START_S,
                       "the end of the second list")
            seen["decode"] = mvtest.decode_errors(http + ".m3u8")
        watch.stop()
        seen["watch"] = watch
        seen["path"] = path
        return seen

    def check_names(self, watch):
        twice = {n: d for n, d in watch.contents.items() if len(d) > 1}
        self.assertEqual(twice, {}, "segment names served with two contents")

    def check_hls(self, seen, gap, mode):
        watch = seen["watch"]
        texts = watch.texts["live.m3u8"]
        self.assertTrue(texts)
        ext = ".m4s" if mode else ".ts"
        targets = {hls_entries(t)[2] for t in texts}
        self.assertEqual(len(targets), 1, "the target duration moved: %s" % sorted(targets))
        target = targets.pop()
        for t in texts:
            for d in re.findall(r"#EXTINF:([\d.]+),", t):
                self.assertLessEqual(round(float(d)), target, t)
            self.assertTrue(all(l.endswith(ext) for l in mvtest.m3u8_uris(t)), t)
        ended = [t for t in texts if "#EXT-X-ENDLIST" in t]
        last = texts[-1]
        entries, seq, _ = hls_entries(last)
        numbers = [n for n, _ in entries]
        self.assertEqual(numbers, sorted(set(numbers)), last)
        if gap in ("1 s", "4 s"):
            # One list all along: never ended, the second run numbered on behind one break.
            self.assertEqual(ended, [], "the list ended within the hold")
            self.assertEqual(seq, 0, last)
            marks = [i for i, (_, m) in enumerate(entries) if m]
            self.assertEqual(len(marks), 1, last)
            self.assertGreater(marks[0], 1, "the first run's segments come first")
            self.assertGreater(len(entries) - marks[0], 1, "the second run's follow the break")
            # What the first run listed, the list still names in front of the break.
            first_run = [n for n, _ in hls_entries(
                [t for t in texts if "#EXT-X-DISCONTINUITY" not in t][-1])[0]]
            self.assertEqual(numbers[:len(first_run)], first_run, last)
        else:
            # The earlier list ended; the new one numbers on from it, its first entry a break.
            earlier = [t for t in texts if "#EXT-X-ENDLIST" in t and t is not last]
            self.assertTrue(earlier, "the first list ended")
            before, before_seq, _ = hls_entries(earlier[0])
            self.assertGreater(numbers[0], before[-1][0], last)
            self.assertGreater(seq, before_seq + len(before) - 1, last)
            self.assertTrue(entries[0][1], "the new list's first segment is marked")
            self.assertIn("#EXT-X-ENDLIST", last)

    def check_dash(self, seen, gap):
        watch = seen["watch"]
        texts = watch.texts["live.mpd"]
        self.assertTrue(texts)
        periods = {}
        for t in texts:
            pid, start = mpd_period(t)
            periods.setdefault(pid, set()).add(start)
        for pid, starts in periods.items():
            self.assertEqual(len(starts), 1, "Period %s moved its start: %s" % (pid, starts))
        self.assertEqual(len(periods), 1 if gap in ("1 s", "4 s") else 2, periods)
        for content in ("video", "audio"):
            starts = sorted({s for t in texts for s, _ in mpd_timeline(t, content)})
            last = mpd_timeline(texts[-1], content)
            self.assertTrue(last, content)
            for (t, d), (t2, _) in zip(last, last[1:]):
                self.assertGreaterEqual(t2, t + d, "%s: an overlap at %d" % (content, t2))
            if gap == "4 s":
                # The timeline skipped the pause: a hole about as long as the encoder was away (a
                # pause of a second or two is within the wall clock's slack, and goes on).
                holes = [t2 - (t + d) for (t, d), (t2, _) in zip(last, last[1:])]
                self.assertTrue(any(h >= 1000 * (seen["away"] - 1) for h in holes),
                                "%s: no hole for the pause of %.1f s in %s" % (content,
                                                                               seen["away"], last))
            elif gap not in ("1 s", "4 s"):
                # The second Period's segments begin after every one the first listed.
                first_pid = mpd_period(texts[0])[0]
                earlier = [s for t in texts if mpd_period(t)[0] == first_pid
                           for s, _ in mpd_timeline(t, content)]
                self.assertGreater(last[0][0], max(earlier), content)
            self.assertEqual(len(starts), len(set(starts)))
        errors, pictures = dash_decode_errors(seen["path"], texts[-1])
        self.assertEqual(errors, "")
        self.assertGreater(pictures, 0)

    def test_rtsp_pushes_and_a_change_of_side_go_on_in_the_same_lists(self):
        rows = ["rtsp-tcp", "rtsp-udp", "rtmp then rtsp"]
        with concurrent.futures.ThreadPoolExecutor(len(rows)) as pool:
            futures = {row: pool.submit(self.run_row, 0, "1 s", SIDES[row]) for row in rows}
        for side, future in futures.items():
            with self.subTest(publisher=side):
                seen = future.result()
                self.check_names(seen["watch"])
                self.check_hls(seen, "1 s", 0)
                self.check_dash(seen, "1 s")

    def test_browser_players_play_through_a_return_within_the_hold(self):
        # The encoder leaves once hls.js and dash.js play: what they still hold of its first run
        # is what they buffer behind the live edge (a few segments), so the span they are asked
        # to play is reached only by a player that went on into the second run without a reload.
        server = self.start(0, LONG_HOLD)
        path = server.stream_dir(NAME)
        playlist = os.path.join(path, "live.m3u8")
        http = "http://127.0.0.1:%d/live/%s" % (server.http_port, NAME)
        first = Publisher(server.url(NAME), loops=-1)
        self.addCleanup(first.stop)
        wait_until(lambda: os.path.exists(playlist) and
                   os.path.exists(os.path.join(path, "live.mpd")), START_S, "the first segments")
        browsers = {kind: watch_in_browser(self, kind, http + ext, BROWSER_SPAN_S)
                    for kind, ext in (("hls", ".m3u8"), ("dash", ".mpd"))}
        if None in browsers.values():
            self.skipTest("node or playwright-core is missing")
        started = {kind: browser_started(b) for kind, b in browsers.items()}
        first.interrupt()
        left = time.monotonic()
        time.sleep(AWAY_S)  # the encoder is away
        second = Publisher(server.url(NAME), loops=2)
        self.addCleanup(second.stop)
        # While the second run is listed, the list has not ended in between.
        wait_until(lambda: "#EXT-X-DISCONTINUITY" in mvtest.read_text(playlist), START_S,
                   "the second run listed")
        listed_after = time.monotonic() - left
        self.assertNotIn("#EXT-X-ENDLIST", mvtest.read_text(playlist))
        for kind, browser in browsers.items():
            with self.subTest(player=kind):
                state = browser_state(self, browser)
                state["returnListedAfter"] = round(listed_after, 1)
                self.assertTrue(started[kind], state)
                self.assertTrue(state["reached"], state)
                # The video waits once, with nothing left ahead, where the encoder was away: the
                # return, which hls.js names. dash.js says where it steps over the pause the
                # timeline skipped, once per medium, and seeks there; the video waits again as
                # that seek begins. Any other wait or jump is a fault.
                gaps = [e for e in state["errors"] if "because of gap in the manifest" in e]
                steps = [float(m.group(1)) for m in
                         (re.search(r"Seeking by ([\d.]+)", e) for e in gaps) if m]
                if kind == "dash":
                    self.assertLessEqual(len([s for s in steps if s >= 0.5]), 2, state)
                else:
                    self.assertEqual(gaps, [], state)
                # The return finds the player out of media (the encoder was away longer than it
                # holds), so it goes on at the live edge: dash.js, waiting there again, jumps back
                # to its delay behind the edge once, and may step on from there to where its
                # media aligns.
                seeks = state["seekLog"]
                pulls = [s for s in seeks if s["to"] < s["from"] - 0.5]
                self.assertLessEqual(len(pulls), 1 if kind == "dash" else 0, state)
                # Every other jump is dash.js's step over the pause the timeline skipped: all from
                # where the first run's media ended (one per medium, and its small steps to where
                # the other medium's media begins, at the same moment), none longer than the
                # encoder was away. A jump from anywhere else is a hole in the media.
                ahead = [s for s in seeks if s not in pulls and
                         not any(abs(s["from"] - p["from"]) < 0.5 for p in pulls)]
                if ahead:
                    step = max(ahead, key=lambda s: s["to"] - s["from"])
                    self.assertLessEqual(step["to"] - step["from"], listed_after + 2, state)
                    strays = [s for s in ahead if abs(s["from"] - step["from"]) >= 0.5]
                    self.assertEqual(strays, [], state)
                    self.assertLessEqual(len(ahead), 6, state)
                    for p in pulls:
                        self.assertGreaterEqual(p["from"], step["from"] - 0.5, state)
                if kind != "dash":
                    self.assertEqual(seeks, [], state)
                late = [a for a in state["stallsAhead"] if a < STARVED_AHEAD]
                self.assertLessEqual(len(late), 1 + (1 if seeks else 0) + len(pulls), state)
                errors = [e for e in state["errors"] if e != "bufferStalledError" and e not in gaps]
                self.assertEqual(errors, [], state)

    def test_returns_by_gap(self):
        # Each (form, gap) row runs a server of its own, the rows side by side.
        rows = [(mode, gap) for mode in (0, 1) for gap in GAPS]
        with concurrent.futures.ThreadPoolExecutor(len(rows)) as pool:
            futures = {row: pool.submit(self.run_row, *row) for row in rows}
        run = mvtest.clip_frame_counts()[0]
        for (mode, gap), future in futures.items():
            with self.subTest(form="fMP4" if mode else "TS", gap=gap):
                seen = future.result()
                self.check_names(seen["watch"])
                self.check_hls(seen, gap, mode)
                if mode == 0:
                    self.check_dash(seen, gap)
                if seen["viewer"] is not None:
                    times, said = seen["viewer"]
                    self.assertGreater(len(times), run * 5 // 4, said[-600:])
                    self.assertTrue(all(b[0] > a[0] for a, b in zip(times, times[1:])), said)
                if seen["decode"] is not None:
                    self.assertEqual(seen["decode"], "")


if __name__ == "__main__":
    unittest.main()
