"""HLS under faults of the machine: the media path is a small tmpfs that fills up, goes read-only
or has a stream's directory removed under the server, or the server runs out of descriptors,
while ffmpeg publishes the 30 fps clip with B-frames and AAC to a live stream and to a "vod"
stream (whose recordings HLS keeps). Whatever happens, every segment every playlist names is on
disk and decodes, a file keeps its media sequence number in every playlist that names it, the
media missing are marked as a break, packaging resumes by itself once the fault is lifted, the
recordings name exactly what their boxes hold, and the server's closing line names the loss.

Each form (MPEG-TS, fMP4) runs one server whose rows take their turn on its disk, each row on
streams of its own; fMP4 only where its path differs (segments finished whole before they are
listed, the init segment made again with a removed directory)."""

import os
import re
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

import disk_faults
import mvtest
from mvtest import Publisher, Server, read_text, wait_until

KIND = "b30"
# Segments are cut at the first key frame past a second: one per key frame, every 2 s.
HTTP = "<hlspath>%s</hlspath><hlsduration>1</hlsduration><hlsmode>%d</hlsmode>"
# A few segments' worth of waiting, generous for a loaded machine.
SEGMENTS_S = 30
FAILING = r"http-hls\(0x[0-9a-f]+\) _default_/%s: cannot write .+: .+ \(not listed until writes succeed again\)"
LOST = r"http-hls\(0x[0-9a-f]+\) _default_/%s lost: (\d+) segments not written(?:, (\d+) backups incomplete)?"


def setUpModule():
    mvtest.need_binary(None)
    if os.geteuid() != 0 or not disk_faults.can_mount():
        raise unittest.SkipTest("mounting a small tmpfs needs root")
    mvtest.clip_path(KIND)


def entries(text):
    """(media sequence number, file name) of every entry of a playlist, and whether a break
    (#EXT-X-DISCONTINUITY) comes before it."""
    out = []
    seq = None
    brk = False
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


def file_number(name):
    return int(name.split(".", 1)[0])


class Watch(threading.Thread):
    """Reads a stream's playlists again and again while its row runs: every file a playlist names
    must be there, and a file must have one media sequence number in every playlist that ever
    names it. `pause` is held by the test while it removes the directory itself."""

    def __init__(self, stream_dir, names):
        super().__init__(daemon=True)
        self.dir = stream_dir
        self.names = names  # playlist file names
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
        text = read_text(os.path.join(self.dir, list_name))
        if not text.endswith("\n"):
            return  # not there (yet, or removed with its directory)
        for seq, name, brk in entries(text):
            if brk:
                self.marked.add(name)
            # A file gone right after the playlist was read may have gone with that playlist
            # (the running VOD list goes, and then its copies, when the final backup is made):
            # only a playlist still on disk naming it is at fault.
            if (not os.path.exists(os.path.join(self.dir, name)) and
                    read_text(os.path.join(self.dir, list_name)) == text and
                    not os.path.exists(os.path.join(self.dir, name))):
                self.faults.append("%s names %s, which is not on disk:\n%s" % (list_name, name, text))
            if self.numbers.setdefault(name, seq) != seq:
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
    # name: (what the fault does, what lifts it, whether the live and the vod stream lose media:
    # True, False, or None when that depends on timing). Each row runs on streams of its own.
    # - full: the segment being written cannot be finished;
    # - read-only: the segment being written is finished (its file was open before), the ones
    #   after it cannot be created, and no playlist can be written;
    # - removed: the segment being written goes with its directory, and the recording loses
    #   what it held; an fMP4 segment is written whole right behind a check of the directory,
    #   so the live stream loses one only when the removal falls between the two (a loaded
    #   machine widens that gap);
    # - descriptors: a playlist needs a descriptor of its own, a segment may take the one its
    #   predecessor just gave back.
    ROWS = {
        "full": (lambda t, disk: disk.fill(), lambda t, disk: disk.free(), (True, True)),
        "read-only": (lambda t, disk: disk.read_only(), lambda t, disk: disk.read_write(),
                      (True, True)),
        "removed": (lambda t, disk: t.remove_dirs(), lambda t, disk: None, (True, True)),
        "descriptors": (lambda t, disk: t.limit.exhaust(), lambda t, disk: t.limit.restore(),
                        (None, None)),
    }

    def run_form(self, mp4, rows):
        # Room for every row's streams and recordings however long a loaded machine makes the
        # rows: only the row that fills it on purpose may find it full.
        disk = disk_faults.SmallDisk(256)
        self.addCleanup(disk.close)
        server = Server(rtsp=False, extra_rtmp="<hasdash>false</hasdash>",
                        extra_http=HTTP % (disk.path, 1 if mp4 else 0))
        self.addCleanup(server.stop)
        self.server, self.disk, self.mp4 = server, disk, mp4
        self.limit = disk_faults.DescriptorLimit(server.proc.pid)
        self.addCleanup(self.limit.restore)
        self.ext = ".m4s" if mp4 else ".ts"
        expected_losses = []
        for row in rows:
            with self.subTest(form="fMP4" if mp4 else "TS", fault=row):
                expected_losses += self.run_row(row)
        # The closing line names every stream that lost media, with what it lost.
        server.proc.send_signal(15)
        server.proc.wait(30)
        log = server.log()
        stop = re.search(r"the server stopped in \d+ ms(.*)", log)
        self.assertIsNotNone(stop, log[-3000:])
        for what in expected_losses:
            self.assertIn(what, stop.group(1), stop.group(0))

    def stream_dir(self, name):
        return os.path.join(self.disk.path, mvtest.DEFAULT_VHOST, name)

    def remove_dirs(self):
        for watch in self.watches:
            with watch.pause:
                self.disk.remove(os.path.relpath(watch.dir, self.disk.path))

    def listed(self, name, list_name="live.m3u8"):
        text = read_text(os.path.join(self.stream_dir(name), list_name))
        return entries(text) if text.endswith("\n") else []

    def assert_listed_files_decode(self, name, some=True):
        """Every file the stream's playlists name now is there and decodes (an fMP4 segment
        behind the init segment); `some`: they name any."""
        d = self.stream_dir(name)
        keep = tempfile.mkdtemp(prefix="mv-listed-", dir=self.server.dir)
        init = b""
        if self.mp4 and os.path.exists(os.path.join(d, "init.mp4")):
            with open(os.path.join(d, "init.mp4"), "rb") as f:
                init = f.read()
        names = []
        for list_name in ("live.m3u8", "vod.m3u8"):
            for _, file_name, _ in self.listed(name, list_name):
                # Copied at once, as a player fetches it; checked afterwards.
                with open(os.path.join(d, file_name), "rb") as f:
                    data = f.read()
                with open(os.path.join(keep, file_name), "wb") as f:
                    f.write(init + data)
                names.append(file_name)
        if some:
            self.assertTrue(names, name)
        for file_name in set(names):
            streams = mvtest.probe(os.path.join(keep, file_name))
            self.assertEqual({"video", "audio"}, set(streams), file_name)
            self.assertGreater(int(streams["video"].get("nb_read_packets", 0)), 0, file_name)

    def run_row(self, row):
        server = self.server
        live, rec = "live-" + row, "rec-" + row
        apply, lift, loses = self.ROWS[row]
        if row == "removed" and self.mp4:
            loses = (None, True)
        # They send until the row ends them, however long a loaded machine makes it.
        pubs = [Publisher(server.url(live), loops=100, kind=KIND),
                Publisher(server.url(rec, app="vod"), loops=100, kind=KIND)]
        for pub in pubs:
            self.addCleanup(pub.stop)
        self.watches = [Watch(self.stream_dir(live), ["live.m3u8"]),
                        Watch(self.stream_dir(rec), ["live.m3u8", "vod.m3u8"])]
        for watch in self.watches:
            watch.start()
        for name in (live, rec):
            wait_until(lambda: len(self.listed(name)) >= 2, SEGMENTS_S, name + " listing")
        before = {name: max(file_number(n) for _, n, _ in self.listed(name)) for name in (live, rec)}

        # A viewer of the live stream over RTMP: the disk is nothing of its business.
        viewer = mvtest.Player(server.port, live, idle=5.0, limit=300.0)
        viewer.start()
        self.addCleanup(viewer.stop)
        wait_until(lambda: viewer.video_at, SEGMENTS_S, "the RTMP viewer's first picture")

        apply(self, self.disk)
        applied = self.media_until = time.monotonic()
        try:
            lost = self.fault_held(row, live, rec, pubs, before, lift, loses)
        finally:
            # Lifted however the row ends: a failing row leaves the next one a sound disk.
            lift(self, self.disk)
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

    def fault_held(self, row, live, rec, pubs, before, lift, loses):
        server = self.server
        if row == "removed" and self.mp4:
            # The next segment makes the directory again and is listed as a break.
            for name in (live, rec):
                wait_until(lambda: self.listed(name) and self.listed(name)[0][2], SEGMENTS_S,
                           name + " listing again after its directory went")
        else:
            # The fault is met at the next segment: each stream says so, with the reason.
            for name in (live, rec):
                server.wait_log(FAILING % re.escape(name), SEGMENTS_S)
            time.sleep(2.5)  # about one more segment under the fault
            for name in (live, rec):
                # A removed directory took its playlists along until the next segment.
                self.assert_listed_files_decode(name, some=row != "removed")
        lift(self, self.disk)

        # Packaging resumes by itself: a newer segment is listed.
        for name in (live, rec):
            wait_until(lambda: any(file_number(n) > before[name] + 2 for _, n, _ in
                                   self.listed(name)), SEGMENTS_S, name + " resuming")
        # The viewer is judged up to here, while the publishers surely still send.
        self.media_until = time.monotonic()
        for name in (live, rec):
            self.assert_listed_files_decode(name)

        # The streams end: the live playlist says so, the recording's final backup is made.
        for pub in pubs:
            pub.interrupt()
        wait_until(lambda: read_text(os.path.join(self.stream_dir(live), "live.m3u8")).endswith(
            "#EXT-X-ENDLIST\n"), SEGMENTS_S, live + " ending")
        wait_until(lambda: not os.path.exists(os.path.join(self.stream_dir(rec), "vod.m3u8")),
                   SEGMENTS_S, rec + " final backup")
        for watch in self.watches:
            self.assertEqual([], watch.stop()[:3])
        self.assert_recordings(rec)
        server.wait_log(r"rtmp-manager delete application\(0x[0-9a-f]+, \S+/%s\)!" % rec,
                        SEGMENTS_S)

        # Each stream that lost media says how much at its end, once, and the media missing
        # are marked where they are missing.
        losses = []
        for name, watch, expected in zip((live, rec), self.watches, loses):
            if expected:
                server.wait_log(LOST % re.escape(name), SEGMENTS_S)
            else:
                time.sleep(0.5)  # the store's last job, right behind its final playlist
            lines = re.findall(LOST % re.escape(name), server.log())
            if expected:
                self.assertEqual(1, len(lines), "%s: %s" % (name, lines))
            elif expected is False:
                self.assertEqual([], lines, name)
            self.assertLessEqual(len(lines), 1, lines)
            if not lines:
                continue
            lost, incomplete = lines[0]
            self.assertGreater(int(lost), 0)
            what = "_default_/%s hls: %s segments not written" % (name, lost)
            if incomplete:
                what += ", %s backups incomplete" % incomplete
            losses.append(what)
            self.assertTrue([n for n in watch.marked if file_number(n) > before[name]],
                            "%s: no break listed after the loss" % name)
            # Said when the writes began failing, not once per file (a disk that got room back
            # from segments that went may fail again).
            failing = re.findall(FAILING % re.escape(name), server.log())
            self.assertLessEqual(len(failing), int(lost), failing)
        return losses

    def assert_recordings(self, name):
        """Every recording names exactly what its box holds, its index covers the box, it plays,
        and no box or index is left without its playlist."""
        d = self.stream_dir(name)
        days = [n for n in os.listdir(d) if re.fullmatch(r"\d{4}-\d\d-\d\d", n)]
        self.assertTrue(days, os.listdir(d))
        recordings = 0
        for day in days:
            files = os.listdir(os.path.join(d, day))
            bases = set(os.path.splitext(n)[0] for n in files)
            for base in bases:
                path = os.path.join(d, day, base)
                for ext in (self.ext, ".info", ".m3u8"):
                    self.assertTrue(os.path.exists(path + ext), "%s: %s" % (path + ext, files))
                with open(path + ".info", newline="") as f:
                    index = [line.split("|") for line in f.read().split("\r\n") if line]
                offset = 0
                for entry_name, size, at in index:
                    self.assertEqual(offset, int(at), index)
                    offset += int(size)
                self.assertEqual(os.path.getsize(path + self.ext), offset)
                in_box = [n for n, _, _ in index if n != "init.mp4"]
                if self.mp4:
                    self.assertEqual("init.mp4", index[0][0], "a recording without its init")
                listed = [n for _, n, _ in entries(read_text(path + ".m3u8"))]
                self.assertEqual(in_box, listed)
                if listed:
                    streams = mvtest.probe(path + self.ext)
                    self.assertEqual({"video", "audio"}, set(streams), path)
                    recordings += 1
        self.assertGreater(recordings, 0, name)

    def test_mpeg_ts(self):
        self.run_form(False, ["full", "read-only", "removed", "descriptors"])

    def test_fmp4(self):
        self.run_form(True, ["full", "removed"])


if __name__ == "__main__":
    unittest.main()
