"""HLS and DASH under faults of the machine, one table over the packager kinds (MPEG-TS HLS, fMP4
HLS, DASH) and the faults: the media path is a small tmpfs that fills up, goes read-only or has a
stream's directory removed under the server, or the server runs out of descriptors, while ffmpeg
publishes the 30 fps clip with B-frames and AAC to a live stream and to a "vod" stream (whose
recordings the packager keeps). Whatever happens, every file every playlist or manifest names is
on disk and decodes, a file keeps its media sequence number in every playlist that names it, the
media missing are marked as a break, an RTMP viewer does not notice, packaging resumes by itself
once the fault is lifted, the recordings name exactly what their boxes hold and play, each stream
says once that its writes fail and at its end what it lost, and the server's closing line names
the loss.

Each kind runs one server whose rows take their turn on its disk, each row on streams of its own;
fMP4 HLS only where its path differs (segments finished whole before they are listed, the init
segment made again with a removed directory)."""

import html
import os
import re
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

import disk_faults
import mvtest
from mvtest import Publisher, Server, read_bytes as read, read_text, wait_until

# A few segments' worth of waiting, generous for a loaded machine.
SEGMENTS_S = 30
FAILING = r"http-%s\(0x[0-9a-f]+\) _default_/%s: cannot write .+: .+ \(not listed until writes succeed again\)"
LOST = r"http-%s\(0x[0-9a-f]+\) _default_/%s lost: (\d+) segments not written(?:, (\d+) backups incomplete)?"

# The shared 30 fps clip with B-frames and AAC, cut every half second: a DASH row lasts seconds.
KEY05 = "b30-key05"
mvtest.CLIP_KINDS.setdefault(KEY05, ("clip-b30-key05.flv", [
    "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30",
    "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
    "-t", str(mvtest.CLIP_SECONDS), "-c:v", "libx264", "-preset", "veryfast", "-profile:v", "main",
    "-bf", "2", "-g", "15", "-keyint_min", "15", "-sc_threshold", "0", "-b:v", "400k",
    "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "64k", "-ac", "2", "-f", "flv"]))


def setUpModule():
    mvtest.need_binary(None)
    if os.geteuid() != 0 or not disk_faults.can_mount():
        raise unittest.SkipTest("mounting a small tmpfs needs root")
    for kind in ("b30", KEY05):
        mvtest.clip_path(kind)


def http_get(url):
    """(status, body) of a GET."""
    try:
        with urllib.request.urlopen(url, timeout=20) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, b""


def decode_errors(data):
    """What ffprobe says of an initialisation segment followed by media segments ("" when they
    decode to at least one frame and nothing else is said)."""
    r = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-show_entries",
                        "stream=nb_read_frames", "-of", "csv=p=0", "-"],
                       input=data, capture_output=True, timeout=60)
    frames = r.stdout.decode().strip()
    err = r.stderr.decode("utf-8", "replace").strip()
    if r.returncode != 0 or err or not frames.replace("\n", "").isdigit() or \
            not any(int(n) for n in frames.split()):
        return "exit %d, %s frames: %s" % (r.returncode, frames or "no", err)
    return ""


# ---------------------------------------------------------------------------------------------
# The packager kinds: what differs between them is data and these few readers.

class Hls:
    """HLS, MPEG-TS or fMP4 segments: m3u8 playlists, recordings of a box, an index and a
    playlist."""

    tag = "hls"
    clip = "b30"  # segments are cut at the first key frame past a second: every 2 s
    marks_breaks = True  # the media missing are marked (#EXT-X-DISCONTINUITY)

    def __init__(self, mp4):
        self.mp4 = mp4
        self.ext = ".m4s" if mp4 else ".ts"

    def config(self, path):
        return dict(extra_rtmp="<hasdash>false</hasdash>",
                    extra_http="<hlspath>%s</hlspath><hlsduration>1</hlsduration>"
                               "<hlsmode>%d</hlsmode>" % (path, 1 if self.mp4 else 0))

    def lists(self, vod):
        return ["live.m3u8", "vod.m3u8"] if vod else ["live.m3u8"]

    @staticmethod
    def entries(text):
        """(media sequence number, file name, whether a break comes before it) of every entry of
        a playlist."""
        out, seq, brk = [], None, False
        for line in text.split("\n"):
            if line.startswith("#EXT-X-MEDIA-SEQUENCE:"):
                seq = int(line.split(":", 1)[1])
            elif line == "#EXT-X-DISCONTINUITY":
                brk = True
            elif line and not line.startswith("#"):
                out.append((seq, line.rsplit("/", 1)[1], brk))
                seq += 1
                brk = False
        return out

    def parse(self, data):
        """(number, file, break) of every file a list names ([] for one not there, or not yet
        whole)."""
        text = data.decode("utf-8", "replace") if data else ""
        return self.entries(text) if text.endswith("\n") else []

    def named(self, d, list_name):
        return self.parse(read(os.path.join(d, list_name)))

    @staticmethod
    def order(name):
        """Where a segment file comes in its stream (its number)."""
        return int(name.split(".", 1)[0])

    def media(self, d, list_name):
        return [n for _, n, _ in self.named(d, list_name)]

    def listed_faults(self, t, d, vod):
        """What is wrong with what the stream's playlists name now (a file not there, or one that
        does not decode, an fMP4 segment behind the init segment), and how many files they
        name."""
        keep = tempfile.mkdtemp(prefix="mv-listed-", dir=t.server.dir)
        init = read(os.path.join(d, "init.mp4")) or b"" if self.mp4 else b""
        names, faults = [], []
        for list_name in self.lists(vod):
            for _, file_name, _ in self.named(d, list_name):
                # Copied at once, as a player fetches it; checked afterwards.
                data = read(os.path.join(d, file_name))
                if data is None:
                    faults.append("%s names %s, which is not on disk" % (list_name, file_name))
                    continue
                with open(os.path.join(keep, file_name), "wb") as f:
                    f.write(init + data)
                names.append(file_name)
        for file_name in set(names):
            streams = mvtest.probe(os.path.join(keep, file_name))
            if set(streams) != {"video", "audio"} or \
                    int(streams["video"].get("nb_read_packets", 0)) == 0:
                faults.append("%s: %s" % (file_name, streams))
        return faults, len(names)

    def ended(self, d, vod):
        """Whether the stream's end is on disk: the live playlist says so; a recording's running
        playlist went with the final backup."""
        if vod:
            return not os.path.exists(os.path.join(d, "vod.m3u8"))
        return read_text(os.path.join(d, "live.m3u8")).endswith("#EXT-X-ENDLIST\n")

    def recording_faults(self, t, d):
        """Every recording names exactly what its box holds, its index covers the box, it plays,
        and no box or index is left without its playlist. The faults and the recordings that
        hold media."""
        faults, recordings = [], 0
        days = [n for n in os.listdir(d) if re.fullmatch(r"\d{4}-\d\d-\d\d", n)]
        for day in days:
            files = os.listdir(os.path.join(d, day))
            for base in set(os.path.splitext(n)[0] for n in files):
                path = os.path.join(d, day, base)
                missing = [e for e in (self.ext, ".info", ".m3u8") if not os.path.exists(path + e)]
                if missing:
                    faults.append("%s: %s missing: %s" % (path, missing, files))
                    continue
                with open(path + ".info", newline="") as f:
                    index = [line.split("|") for line in f.read().split("\r\n") if line]
                offset = 0
                for entry_name, size, at in index:
                    if offset != int(at):
                        faults.append("%s: index %s" % (path, index))
                    offset += int(size)
                if os.path.getsize(path + self.ext) != offset:
                    faults.append("%s: the box is not what its index covers" % path)
                if self.mp4 and (not index or index[0][0] != "init.mp4"):
                    faults.append("%s: a recording without its init" % path)
                in_box = [n for n, _, _ in index if n != "init.mp4"]
                listed = [n for _, n, _ in self.entries(read_text(path + ".m3u8"))]
                if in_box != listed:
                    faults.append("%s: box %s, playlist %s" % (path, in_box, listed))
                if listed:
                    if set(mvtest.probe(path + self.ext)) != {"video", "audio"}:
                        faults.append("%s does not play" % path)
                    recordings += 1
        return faults, recordings


S_RE = re.compile(r'<S t="(-?\d+)" d="(\d+)"(?: r="(\d+)")?/>')
TEMPLATE_RE = re.compile(r'<SegmentTemplate[^>]*?media="([^"]+)"[^>]*?initialization="([^"]+)"'
                         r'[^>]*>(.*?)</SegmentTemplate>', re.S)
DAY_RE = re.compile(r"\d{4}-\d\d-\d\d")


def mpd_sets(mpd):
    """(initialisation segment, [media segments]) per set a manifest names, as paths relative to
    the manifest's URL: the SegmentTimeline expanded into the SegmentTemplate."""
    sets = []
    for media, init, body in TEMPLATE_RE.findall(mpd):
        times = []
        for t, d, r in S_RE.findall(body):
            times += [int(t) + k * int(d) for k in range(int(r or 0) + 1)]
        media, init = html.unescape(media), html.unescape(init)
        sets.append((init, [media.replace("$Time$", str(t)) for t in times]))
    return sets


class Dash:
    """DASH: fMP4 initialisation and media segments, MPD manifests, recordings of a box, an index,
    copies of the initialisation segments and a manifest."""

    tag = "dash"
    clip = KEY05
    marks_breaks = False  # a timeline shows a hole; there is no mark to look for

    def config(self, path):
        # (HLS off: the closing line names the first eight losses, one per stream and kind.)
        return dict(extra_rtmp="<hashls>false</hashls>",
                    extra_http="<hlspath>%s</hlspath><hlsduration>1</hlsduration>"
                               "<vodduration>0</vodduration><dashduration>2</dashduration>" % path)

    def lists(self, vod):
        return ["live.mpd", "vod.mpd"]

    def parse(self, data):
        """(None, file, False) of every file a manifest names, initialisation segments first
        (the manifest is relative to the media root: "<stream>/<file>")."""
        out = []
        for init, segments in mpd_sets(data.decode("utf-8", "replace")) if data else []:
            out += [(None, p.split("/", 1)[1], False) for p in [init] + segments]
        return out

    def named(self, d, list_name):
        return self.parse(read(os.path.join(d, list_name)))

    @staticmethod
    def order(name):
        """Where a segment file comes in its stream (its start, milliseconds); initialisation
        segments first."""
        head = name.split(".", 1)[0]
        return int(head) if head.isdigit() else -1

    def media(self, d, list_name):
        return [n for _, n, _ in self.named(d, list_name) if n.endswith(".m4v") and
                self.order(n) >= 0]

    def listed_faults(self, t, d, vod):
        """What is wrong with the live and on-demand manifests: a file one names that is not
        there, or segments of a set that do not decode behind their initialisation segment."""
        faults, count = [], 0
        for manifest in self.lists(vod):
            text = read(os.path.join(d, manifest))
            for init, segments in mpd_sets(text.decode()) if text else []:
                paths = [os.path.join(d, p.split("/", 1)[1]) for p in [init] + segments]
                datas = [read(p) for p in paths]
                missing = [p for p, b in zip(paths, datas) if b is None]
                count += len(segments)
                if missing:
                    faults.append("%s names %s" % (manifest, missing))
                elif segments:
                    err = decode_errors(b"".join(datas))
                    if err:
                        faults.append("%s: %s: %s" % (manifest, init, err))
        return faults, count

    def ended(self, d, vod):
        """Whether the stream's end is on disk: a recording's manifests went with its final
        backup (they named the segments it moved into the box). A live stream's manifest stays
        as it was."""
        if vod:
            return not any(os.path.exists(os.path.join(d, m)) for m in self.lists(vod))
        return True

    def recording_faults(self, t, d):
        """Every recording as a player finds it: its manifest by day and time over HTTP, every
        initialisation and media segment it names served and decoding; and on disk, each backup
        whole and alone."""
        faults, recordings = [], 0
        base_url = "http://127.0.0.1:%d/live/" % t.server.http_port
        stream = os.path.basename(d)
        for day in sorted(os.listdir(d)):
            if not DAY_RE.fullmatch(day):
                continue
            files = os.listdir(os.path.join(d, day))
            for name in sorted(set(f.split(".", 1)[0] for f in files)):
                mine = sorted(f[len(name):] for f in files if f.split(".", 1)[0] == name)
                if mine != [".dash", ".info", ".m4a", ".m4v", ".mpd"]:
                    faults.append("%s/%s: %s" % (day, name, mine))
                    continue
                status, mpd = http_get("%s%s.mpd?day=%s&time=%s" % (base_url, stream, day, name))
                if status != 200:
                    faults.append("%s/%s: manifest %d" % (day, name, status))
                    continue
                for init, segments in mpd_sets(mpd.decode()):
                    datas = []
                    for path in [init] + segments:
                        status, body = http_get(base_url + path)
                        if status != 200:
                            faults.append("%s/%s: %s %d" % (day, name, path, status))
                        datas.append(body)
                    if segments and not faults:
                        err = decode_errors(b"".join(datas))
                        if err:
                            faults.append("%s/%s: %s: %s" % (day, name, init, err))
                recordings += 1
        return faults, recordings


class Watch(threading.Thread):
    """Reads a stream's lists again and again while its row runs: every file a list names must be
    there, and a file must have one media sequence number in every list that ever names it.
    `pause` is held by the test while it removes the directory itself."""

    def __init__(self, kind, stream_dir, names):
        super().__init__(daemon=True)
        self.kind = kind
        self.dir = stream_dir
        self.names = names  # list file names
        self.numbers = {}
        self.marked = set()  # files listed behind a break
        self.faults = []
        self.pause = threading.Lock()
        self._halt = threading.Event()

    def run(self):
        while not self._halt.is_set():
            with self.pause:
                for list_name in self.names:
                    self.look(list_name)
            time.sleep(0.05)

    def look(self, list_name):
        path = os.path.join(self.dir, list_name)
        text = read(path)
        for seq, name, brk in self.kind.parse(text):
            if brk:
                self.marked.add(name)
            # A file gone right after the list was read may have gone with that list (the
            # running VOD list goes, and then its copies, when the final backup is made): only a
            # list still on disk naming it is at fault.
            if (not os.path.exists(os.path.join(self.dir, name)) and read(path) == text and
                    not os.path.exists(os.path.join(self.dir, name))):
                self.faults.append("%s names %s, which is not on disk:\n%s" % (list_name, name,
                                                                                text))
            if seq is not None and self.numbers.setdefault(name, seq) != seq:
                self.faults.append("%s is number %d in %s, was %d" % (name, seq, list_name,
                                                                       self.numbers[name]))

    def stop(self):
        self._halt.set()
        self.join(10)
        return self.faults


# The longest pause an RTMP viewer of the stream may see while its files cannot be written: the
# file work is off the serving thread, so a disk fault costs a viewer nothing; the bound leaves
# room for a machine loaded by the rest of the suite.
VIEWER_GAP_S = 2.0


class DiskFaultsTest(unittest.TestCase):
    # fault: (make it, hold it while it lasts (None: it holds by itself), lift it, the most lines
    # a stream may say for it). A full disk gets room whenever a live window lets an old segment
    # go, taken again at once as other writers would; a server out of descriptors gets one
    # whenever it closes a file. Writes then come and go: a stream whose writes all succeeded for
    # a live window's worth of segments in between says it again. Never once per file.
    # - full: the segment being written cannot be finished;
    # - read-only: the segment being written is finished (its file was open before), the ones
    #   after it cannot be created, and no list can be written;
    # - removed: the segment being written goes with its directory, and the recording loses
    #   what it held;
    # - descriptors: a list needs a descriptor of its own, a segment may take the one its
    #   predecessor just gave back.
    FAULTS = {
        "full": (lambda t: t.disk.fill(), lambda t: t.disk.fill(), lambda t: t.disk.free(), 3),
        "read-only": (lambda t: t.disk.read_only(), None, lambda t: t.disk.read_write(), 1),
        "removed": (lambda t: t.remove_dirs(), None, lambda t: None, 1),
        "descriptors": (lambda t: t.limit.exhaust(), None, lambda t: t.limit.restore(), 3),
    }
    # (packager kind, fault): whether the live and the vod stream lose media (True, False, or
    # None when that depends on timing). An fMP4 segment is written whole right behind a check of
    # the directory, so a live stream loses one to a removal only when it falls between the two
    # (a loaded machine widens that gap), as a DASH segment does between its spool and its
    # rename.
    LOSES = {
        ("hls-ts", "full"): (True, True),
        ("hls-ts", "read-only"): (True, True),
        ("hls-ts", "removed"): (True, True),
        ("hls-ts", "descriptors"): (None, None),
        ("hls-fmp4", "full"): (True, True),
        ("hls-fmp4", "removed"): (None, True),
        ("dash", "full"): (True, True),
        ("dash", "read-only"): (True, True),
        ("dash", "removed"): (None, True),
        ("dash", "descriptors"): (None, None),
    }
    KINDS = {"hls-ts": Hls(False), "hls-fmp4": Hls(True), "dash": Dash()}

    def run_kind(self, kind_name):
        self.kind_name, self.kind = kind_name, self.KINDS[kind_name]
        # Room for every row's streams and recordings however long a loaded machine makes the
        # rows: only the row that fills it on purpose may find it full.
        disk = disk_faults.SmallDisk(256)
        self.addCleanup(disk.close)
        server = Server(rtsp=False, **self.kind.config(disk.path))
        self.addCleanup(server.stop)
        self.server, self.disk = server, disk
        self.limit = disk_faults.DescriptorLimit(server.proc.pid)
        self.addCleanup(self.limit.restore)
        expected_losses = []
        for (kind, fault), loses in self.LOSES.items():
            if kind != kind_name:
                continue
            with self.subTest(kind=kind, fault=fault):
                expected_losses += self.run_row(fault, loses)
        # The closing line names every stream that lost media, with what it lost.
        server.proc.send_signal(15)
        self.assertEqual(0, server.proc.wait(30), server.log()[-3000:])
        log = server.log()
        stop = re.search(r"the server stopped in \d+ ms(.*)", log)
        self.assertIsNotNone(stop, log[-3000:])
        self.assertEqual(1, log.count("the server stopped in"), log[-3000:])
        for what in expected_losses:
            self.assertIn(what, stop.group(1), stop.group(0))

    def stream_dir(self, name):
        return os.path.join(self.disk.path, mvtest.DEFAULT_VHOST, name)

    def remove_dirs(self):
        for watch in self.watches:
            with watch.pause:
                self.disk.remove(os.path.relpath(watch.dir, self.disk.path))

    def newest(self, name, vod):
        """The newest media segment the stream's live list names (-1: none)."""
        return max((self.kind.order(n) for n in self.kind.media(self.stream_dir(name),
                                                                 self.kind.lists(vod)[0])),
                   default=-1)

    def assert_listed(self, name, vod, some=True):
        """Every file the stream's lists name now is there and decodes; `some`: they name any."""
        faults, count = self.kind.listed_faults(self, self.stream_dir(name), vod)
        self.assertEqual(faults, [], name)
        if some:
            self.assertGreater(count, 0, name)

    def lines(self, pattern, name):
        return re.findall(pattern % (self.kind.tag, re.escape(name)), self.server.log())

    def run_row(self, fault, loses):
        server = self.server
        live, rec = "live-" + fault, "rec-" + fault
        streams = ((live, False), (rec, True))
        # They send until the row ends them, however long a loaded machine makes it.
        pubs = [Publisher(server.url(live), loops=100, kind=self.kind.clip),
                Publisher(server.url(rec, app="vod"), loops=100, kind=self.kind.clip)]
        for pub in pubs:
            self.addCleanup(pub.stop)
        self.watches = [Watch(self.kind, self.stream_dir(name), self.kind.lists(vod))
                        for name, vod in streams]
        for watch in self.watches:
            watch.start()
        for name, vod in streams:
            wait_until(lambda: len(self.kind.media(self.stream_dir(name),
                                                   self.kind.lists(vod)[0])) >= 2,
                       SEGMENTS_S, name + " listing")
        before = {name: self.newest(name, vod) for name, vod in streams}
        said = {name: len(self.lines(FAILING, name)) for name, _ in streams}

        # A viewer of the live stream over RTMP: the disk is nothing of its business.
        viewer = mvtest.Player(server.port, live, idle=5.0, limit=300.0)
        viewer.start()
        self.addCleanup(viewer.stop)
        wait_until(lambda: viewer.video_at, SEGMENTS_S, "the RTMP viewer's first picture")

        make, hold, lift, most = self.FAULTS[fault]
        make(self)
        applied = self.media_until = time.monotonic()
        try:
            lost = self.fault_held(fault, streams, pubs, before, said, hold, lift, most, loses)
        finally:
            # Lifted however the row ends: a failing row leaves the next one a sound disk.
            lift(self)
            for watch in self.watches:
                watch.stop()
            viewer.stop()
            for pub in pubs:
                pub.stop()
        # From the fault to the publishers' end, through the fault and the recovery.
        seen = [t for t in viewer.video_at if applied <= t <= self.media_until]
        self.assertTrue(seen, "the RTMP viewer got no picture while the disk failed")
        gaps = [b - a for a, b in zip([applied] + seen, seen + [self.media_until])]
        self.assertLess(max(gaps), VIEWER_GAP_S, "the RTMP viewer stalled while the disk failed")
        return lost

    def fault_held(self, fault, streams, pubs, before, said, hold, lift, most, loses):
        server = self.server
        names = [name for name, _ in streams]
        if loses[0] is None and fault == "removed":
            # The next segment makes the directory again and is listed (behind a break, where
            # the kind marks one).
            def again(name, vod):
                live = self.kind.named(self.stream_dir(name), self.kind.lists(vod)[0])
                return self.newest(name, vod) > before[name] and (
                    not self.kind.marks_breaks or (live and live[0][2]))
            for name, vod in streams:
                wait_until(lambda: again(name, vod), SEGMENTS_S,
                           name + " listing again after its directory went")
        else:
            # The fault is met at the next segment: each stream says so, with the reason; it is
            # held for about one more segment after that.
            deadline, until = time.monotonic() + SEGMENTS_S, None
            while time.monotonic() < (until or deadline):
                if hold:
                    hold(self)
                if until is None and all(len(self.lines(FAILING, name)) > said[name]
                                         for name in names):
                    until = time.monotonic() + 2.5
                time.sleep(0.1)
            for name in names:
                self.assertGreater(len(self.lines(FAILING, name)), said[name],
                                   name + " saying its writes fail")
            for name, vod in streams:
                # A removed directory took its lists along until the next segment.
                self.assert_listed(name, vod, some=fault != "removed")
        lift(self)

        # Packaging resumes by itself: newer segments are listed, whole.
        at_lift = {name: self.newest(name, vod) for name, vod in streams}
        for name, vod in streams:
            wait_until(lambda: len([n for n in self.kind.media(self.stream_dir(name),
                                                               self.kind.lists(vod)[0])
                                    if self.kind.order(n) > max(at_lift[name], before[name])])
                       >= 2, SEGMENTS_S, name + " resuming")
        # The viewer is judged up to here, while the publishers surely still send.
        self.media_until = time.monotonic()
        for name, vod in streams:
            self.assert_listed(name, vod)

        # The streams end: the live list says so, the recording's final backup is made.
        for pub in pubs:
            pub.interrupt()
        for name, vod in streams:
            server.wait_log(r"rtmp-manager delete application\(0x[0-9a-f]+, \S+/%s\)!" %
                            re.escape(name), SEGMENTS_S)
            wait_until(lambda: self.kind.ended(self.stream_dir(name), vod), SEGMENTS_S,
                       name + " ending")
        for watch in self.watches:
            self.assertEqual([], watch.stop()[:3])
        rec = streams[1][0]
        faults, recordings = self.kind.recording_faults(self, self.stream_dir(rec))
        self.assertEqual(faults, [], rec)
        self.assertGreater(recordings, 0, rec)

        # Each stream that lost media says how much at its end, once, and the media missing
        # are marked where they are missing.
        losses = []
        for (name, _), watch, expected in zip(streams, self.watches, loses):
            if expected:
                server.wait_log(LOST % (self.kind.tag, re.escape(name)), SEGMENTS_S)
            else:
                time.sleep(0.5)  # the packager's last job, right behind its final list
            lines = self.lines(LOST, name)
            if expected:
                self.assertEqual(1, len(lines), "%s: %s" % (name, lines))
            elif expected is False:
                self.assertEqual([], lines, name)
            self.assertLessEqual(len(lines), 1, lines)
            failing = self.lines(FAILING, name)[said[name]:]
            # Said when the writes began failing, not once per file (a disk that got room back
            # from segments that went may fail again).
            self.assertLessEqual(len(failing), most, failing)
            if not lines:
                continue
            lost, incomplete = lines[0]
            self.assertGreater(int(lost), 0)
            self.assertLessEqual(len(failing), int(lost) + int(incomplete or 0), failing)
            what = "_default_/%s %s: %s segments not written" % (name, self.kind.tag, lost)
            if incomplete:
                what += ", %s backups incomplete" % incomplete
            losses.append(what)
            if self.kind.marks_breaks:
                self.assertTrue([n for n in watch.marked if self.kind.order(n) > before[name]],
                                "%s: no break listed after the loss" % name)
        return losses

    def test_mpeg_ts_hls(self):
        self.run_kind("hls-ts")

    def test_fmp4_hls(self):
        self.run_kind("hls-fmp4")

    def test_dash(self):
        self.run_kind("dash")

    def test_an_ended_vod_stream_names_no_moved_segment(self):
        # Its segments move into the recording at its end: a manifest left naming them would be
        # served and fail at every segment. Both go; a later publisher of the name starts afresh.
        kind = self.KINDS["dash"]
        with disk_faults.SmallDisk(24) as disk:
            server = Server(rtsp=False, **kind.config(disk.path))
            self.server = server
            d = os.path.join(disk.path, mvtest.DEFAULT_VHOST, "rec")
            pub = Publisher(server.url("rec", "vod"), kind=kind.clip)
            self.addCleanup(pub.stop)
            self.addCleanup(server.stop)  # before the disk goes
            wait_until(lambda: read(os.path.join(d, "vod.mpd")), 30, "the on-demand manifest")
            code, err = pub.wait(60)
            self.assertEqual(code, 0, err)
            server.wait_log(r"rtmp-manager delete application\(0x[0-9a-f]+, rtmp://\S+/rec\)!")
            wait_until(lambda: kind.ended(d, True), 15, "the manifests to go")
            for app in ("live", "vod"):
                status, _ = http_get("http://127.0.0.1:%d/%s/rec.mpd" % (server.http_port, app))
                self.assertEqual(status, 404, app)
            # The copies go last, behind the manifests that named them.
            wait_until(lambda: not [f for f in os.listdir(d) if re.fullmatch(r"\d+\.m4[av]", f)],
                       15, "the copied segments to go")
            self.assertEqual(kind.recording_faults(self, d), ([], 1))
            # A later publisher of the name: its own manifests, its own segments. It keeps
            # publishing while they are checked: a loaded machine may take longer over the
            # check than one pass of the clip lasts, and at its end the segments move away.
            again = Publisher(server.url("rec", "vod"), loops=100, kind=kind.clip)
            self.addCleanup(again.stop)
            wait_until(lambda: read(os.path.join(d, "vod.mpd")), 30, "the next manifest")
            self.assertEqual(kind.listed_faults(self, d, True)[0], [])
            again.stop()
            server.stop()


if __name__ == "__main__":
    unittest.main()
