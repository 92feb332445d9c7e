"""DASH under faults of the machine: the media path is a small tmpfs that is filled, made
read-only, has a stream's directory removed under the server, and the server is left without
descriptors. Through every fault, every segment and initialisation segment every manifest names
(the live and on-demand manifests on disk; the dated recordings as a player asks for them over
HTTP) is there and decodes; once the fault is lifted, packaging resumes by itself; each stream says
once that its writes fail, and the stop's closing line names what was lost. After a "vod" stream
ends, no manifest of it names the segments that moved into its recording."""

import html
import os
import re
import shutil
import subprocess
import time
import unittest
import urllib.request

import mvtest
from disk_faults import DescriptorLimit, SmallDisk, can_mount
from mvtest import Publisher, Server, wait_until

# The shared 30 fps clip with B-frames and AAC, cut every half second: a row lasts seconds.
KIND = "b30-key05"
mvtest.CLIP_KINDS.setdefault(KIND, ("clip-b30-key05.flv", [
    "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30",
    "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
    "-t", str(mvtest.CLIP_SECONDS), "-c:v", "libx264", "-preset", "veryfast", "-profile:v", "main",
    "-bf", "2", "-g", "15", "-keyint_min", "15", "-sc_threshold", "0", "-b:v", "400k",
    "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "64k", "-ac", "2", "-f", "flv"]))

S_RE = re.compile(r'<S t="(-?\d+)" d="(\d+)"(?: r="(\d+)")?/>')
TEMPLATE_RE = re.compile(r'<SegmentTemplate[^>]*?media="([^"]+)"[^>]*?initialization="([^"]+)"'
                         r'[^>]*>(.*?)</SegmentTemplate>', re.S)
DAY_RE = re.compile(r"\d{4}-\d\d-\d\d")


def setUpModule():
    mvtest.need_binary(None)
    if os.geteuid() != 0 or not can_mount():
        raise unittest.SkipTest("needs root to mount a tmpfs")
    mvtest.clip_path(KIND)


def named(mpd):
    """(initialisation segment, [media segments]) per set the manifest names, as paths relative
    to the manifest's URL: the SegmentTimeline expanded into the SegmentTemplate."""
    sets = []
    for media, init, body in TEMPLATE_RE.findall(mpd):
        times = []
        for t, d, r in S_RE.findall(body):
            times += [int(t) + k * int(d) for k in range(int(r or 0) + 1)]
        media, init = html.unescape(media), html.unescape(init)
        sets.append((init, [media.replace("$Time$", str(t)) for t in times]))
    return sets


def decode_errors(data):
    """What ffprobe says of an initialisation segment followed by media segments ("" when they
    decode to at least one frame and nothing else is said)."""
    r = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-show_entries",
                        "stream=nb_read_frames", "-of", "csv=p=0", "-"],
                       input=data, capture_output=True, timeout=60)
    frames = r.stdout.decode().strip()
    err = r.stderr.decode("utf-8", "replace").strip()
    if r.returncode != 0 or err or not frames.isdigit() or int(frames) == 0:
        return "exit %d, %s frames: %s" % (r.returncode, frames or "no", err)
    return ""


def newest(d):
    """The newest start the live manifest of a stream directory lists (-1: none)."""
    text = read(os.path.join(d, "live.mpd"))
    starts = [int(t) for t, _, _ in S_RE.findall(text.decode())] if text else []
    return max(starts, default=-1)


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def http_get(url):
    """(status, body) of a GET."""
    try:
        with urllib.request.urlopen(url, timeout=20) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, b""


class DashDiskFaultsTest(unittest.TestCase):
    def server(self, disk):
        server = Server(rtsp=False, extra_http=(
            "<hlspath>%s</hlspath><hlsduration>1</hlsduration><vodduration>0</vodduration>"
            "<dashduration>2</dashduration>" % disk.path))
        self.addCleanup(server.stop)
        return server

    def publish(self, server, name, app):
        pub = Publisher(server.url(name, app), loops=100, kind=KIND)
        self.addCleanup(pub.stop)
        return pub

    def dash_lines(self, server, name):
        """The stream's lines that say its DASH writes fail."""
        return re.findall(r"http-dash\(0x[0-9a-f]+\) %s/%s: cannot write .*" %
                          (mvtest.DEFAULT_VHOST, re.escape(name)), server.log())

    # ---- what the manifests name

    def live_faults(self, d, decode):
        """What is wrong with the live and on-demand manifests of a stream directory: a file one
        names that is not there, or (with `decode`) segments of a set that do not decode."""
        faults = []
        for manifest in ("live.mpd", "vod.mpd"):
            text = read(os.path.join(d, manifest))
            if not text:
                continue
            for init, segments in named(text.decode()):
                # Relative to the manifest: "<stream>/<file>".
                paths = [os.path.join(d, p.split("/", 1)[1]) for p in [init] + segments]
                datas = [read(p) for p in paths]
                missing = [p for p, b in zip(paths, datas) if b is None]
                if missing:
                    faults.append("%s names %s" % (manifest, missing))
                elif decode and segments:
                    err = decode_errors(b"".join(datas))
                    if err:
                        faults.append("%s: %s: %s" % (manifest, init, err))
        return faults

    def recordings(self, server, d, seen):
        """Checks every recording of the stream not checked yet (`seen`), as a player finds it:
        its manifest by day and time over HTTP, every initialisation and media segment it names
        served and decoding; and on disk, each backup whole and alone. Gives the faults."""
        faults = []
        base_url = "http://127.0.0.1:%d/live/" % server.http_port
        for day in sorted(os.listdir(d)) if os.path.isdir(d) else ():
            if not DAY_RE.fullmatch(day):
                continue
            files = os.listdir(os.path.join(d, day))
            for name in sorted(set(f.split(".", 1)[0] for f in files)):
                mine = sorted(f[len(name):] for f in files if f.split(".", 1)[0] == name)
                if ".mpd" not in mine or (day, name) in seen:
                    continue  # not written yet (a recording is listed by its manifest, last)
                seen.add((day, name))
                if mine != [".dash", ".info", ".m4a", ".m4v", ".mpd"]:
                    faults.append("%s/%s: %s" % (day, name, mine))
                stream = os.path.basename(d)
                status, mpd = http_get("%s%s.mpd?day=%s&time=%s" % (base_url, stream, day, name))
                if status != 200:
                    faults.append("%s/%s: manifest %d" % (day, name, status))
                    continue
                for init, segments in named(mpd.decode()):
                    datas = []
                    for path in [init] + segments:
                        status, body = http_get(base_url + path)
                        if status != 200:
                            faults.append("%s/%s: %s %d" % (day, name, path, status))
                        datas.append(body)
                    if segments and len(faults) == 0:
                        err = decode_errors(b"".join(datas))
                        if err:
                            faults.append("%s/%s: %s: %s" % (day, name, init, err))
        return faults

    # ---- the table

    def test_live_and_recorded_dash_through_every_fault(self):
        with SmallDisk(24) as disk:
            server = self.server(disk)
            # A live stream for the whole table; a "vod" stream per row, whose recording is made
            # at its end (periodic backups come minutes apart).
            dirs = {name: os.path.join(disk.path, mvtest.DEFAULT_VHOST, name)
                    for name in ("cam", "rec")}
            self.publish(server, "cam", "live")
            seen = set()  # the recordings checked

            # Each fault is made, and gives what lifts it.
            def fill():
                disk.fill()
                return disk.free

            def remove():
                for d in dirs.values():
                    shutil.rmtree(d, ignore_errors=True)
                return lambda: None

            def no_descriptors():
                limit = DescriptorLimit(server.proc.pid)
                limit.exhaust()
                return limit.restore

            # (fault, make it, hold it: what keeps it up while it lasts, the most lines a stream
            # may say for it). A full disk gets room whenever a live window lets an old segment
            # go, taken again at once as other writers would; a server out of descriptors gets one
            # whenever it closes a file. Writes then come and go: a stream whose writes all
            # succeeded for a live window's worth of segments in between says it again. Never
            # once per file.
            rows = [
                ("full", fill, disk.fill, 3),
                ("read-only", lambda: disk.read_only() or disk.read_write, None, 1),
                ("removed", remove, None, 1),
                ("descriptors", no_descriptors, None, 3),
            ]
            for n, (fault, make, hold, most) in enumerate(rows):
                with self.subTest(fault=fault):
                    pub = self.publish(server, "rec", "vod")
                    try:
                        self.row(server, dirs, fault, make, hold, most)
                    finally:
                        pub.interrupt()
                    # The recording of the "vod" stream, made at its end, is whole and plays; the
                    # stream's manifests, which named the segments it took, are gone.
                    rec = dirs["rec"]
                    server.wait_log(r"rtmp-manager delete application\(0x[0-9a-f]+, "
                                    r"rtmp://\S+/rec\)!", count=n + 1)
                    wait_until(lambda: not os.path.exists(os.path.join(rec, "live.mpd")), 15,
                               "the recording's end")
                    self.assertFalse(os.path.exists(os.path.join(rec, "vod.mpd")))
                    checked, found = len(seen), []

                    def recorded():
                        found.extend(self.recordings(server, rec, seen))
                        return len(seen) > checked
                    wait_until(recorded, 15, "the recording after %s" % fault)
                    self.assertEqual(found, [])
            server.proc.send_signal(15)
            self.assertEqual(0, server.proc.wait(30), server.log()[-3000:])
            log = server.log()
            closing = [l for l in log.splitlines() if "the server stopped in" in l]
            self.assertEqual(len(closing), 1, log[-3000:])
            self.assertNotIn("nothing lost", closing[0])
            for name in dirs:
                self.assertRegex(log, r"http-dash\(0x[0-9a-f]+\) %s/%s lost: \d+ segments not "
                                 r"written" % (mvtest.DEFAULT_VHOST, name))
                self.assertIn("%s/%s dash: " % (mvtest.DEFAULT_VHOST, name), closing[0])
            self.assertEqual(self.live_faults(dirs["cam"], decode=True), [])

    def row(self, server, dirs, fault, make, hold, most):
        """One fault under both streams: made once both list segments, held until each has said
        its writes fail and a little longer, lifted; then both list new segments by themselves."""
        wait_until(lambda: newest(dirs["rec"]) >= 1000 and newest(dirs["cam"]) >= 0, 30,
                   "both streams listing segments")
        lines = {name: len(self.dash_lines(server, name)) for name in dirs}
        lift = make()
        try:
            # The manifests meanwhile name only what is on disk.
            faults = []
            deadline, until = time.monotonic() + 20, None
            while time.monotonic() < (until or deadline):
                if hold:
                    hold()
                for d in dirs.values():
                    faults += self.live_faults(d, decode=False)
                if until is None and all(len(self.dash_lines(server, name)) > lines[name]
                                         for name in dirs):
                    until = time.monotonic() + 1.5
                time.sleep(0.1)
            for d in dirs.values():
                faults += self.live_faults(d, decode=True)
        finally:
            lift()
        self.assertEqual(faults, [])
        # Packaging resumes by itself: new segments are listed, whole. (The live stream goes on
        # to the next row once its window holds only segments written since: its run of failures
        # is over then.)
        after = {name: newest(d) for name, d in dirs.items()}
        for name, d in dirs.items():
            wait_until(lambda: newest(d) > after[name] + 4000, 30,
                       "%s listing again after %s" % (name, fault))
            self.assertEqual(self.live_faults(d, decode=True), [], name)
            said = self.dash_lines(server, name)[lines[name]:]
            self.assertTrue(1 <= len(said) <= most, (name, said))

    def test_an_ended_vod_stream_names_no_moved_segment(self):
        # Its segments move into the recording at its end: a manifest left naming them would be
        # served and fail at every segment. Both go; a later publisher of the name starts afresh.
        with SmallDisk(24) as disk:
            server = self.server(disk)
            d = os.path.join(disk.path, mvtest.DEFAULT_VHOST, "rec")
            pub = Publisher(server.url("rec", "vod"), kind=KIND)
            self.addCleanup(pub.stop)
            self.addCleanup(server.stop)  # before the disk goes
            wait_until(lambda: read(os.path.join(d, "vod.mpd")), 30, "the on-demand manifest")
            code, err = pub.wait(60)
            self.assertEqual(code, 0, err)
            server.wait_log(r"rtmp-manager delete application\(0x[0-9a-f]+, rtmp://\S+/rec\)!")
            wait_until(lambda: not os.path.exists(os.path.join(d, "vod.mpd")), 15,
                       "the manifests to go")
            self.assertFalse(os.path.exists(os.path.join(d, "live.mpd")))
            for app in ("live", "vod"):
                status, _ = http_get("http://127.0.0.1:%d/%s/rec.mpd" % (server.http_port, app))
                self.assertEqual(status, 404, app)
            self.assertEqual([f for f in os.listdir(d) if re.fullmatch(r"\d+\.m4[av]", f)], [])
            seen = set()
            self.assertEqual(self.recordings(server, d, seen), [])
            self.assertEqual(len(seen), 1)
            # A later publisher of the name: its own manifests, its own segments. It keeps
            # publishing while they are checked: a loaded machine may take longer over the
            # check than one pass of the clip lasts, and at its end the segments move away.
            again = Publisher(server.url("rec", "vod"), loops=100, kind=KIND)
            self.addCleanup(again.stop)
            wait_until(lambda: read(os.path.join(d, "vod.mpd")), 30, "the next manifest")
            self.assertEqual(self.live_faults(d, decode=True), [])
            again.stop()
            server.stop()


if __name__ == "__main__":
    unittest.main()
