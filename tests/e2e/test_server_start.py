"""Program start: command line, banner, start-up lines in order, config.xml from the working
directory winning over the command line, and relay targets that point back at this server. A start
that cannot give what the settings ask for (a listener that cannot start, a value that is not
valid, a malformed file) exits non-zero before serving anything and says why."""

import os
import re
import shutil
import socket
import subprocess
import tempfile
import unittest

import mvtest
from mvtest import Server
from rtmp_client import MSG_SET_CHUNK_SIZE, RtmpClient

BANNER = re.compile(r"^morvalentix the most efficient live server --- Ver 1\.0 "
                    r"\( Build \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \)$")


SIDE_SETUP = re.compile(r"^\d\. (http|rtsp) server ")


def setUpModule():
    mvtest.need_binary(None)


class ServerStartTest(unittest.TestCase):
    def test_banner_and_start_up_lines_in_order(self):
        for http, rtsp in ((True, True), (False, False)):
            with self.subTest(http=http, rtsp=rtsp):
                other = mvtest.free_port()
                # The file's port wins over the command line's.
                with Server(http=http, rtsp=rtsp, args=["-p", str(other)]) as server:
                    # The RTSP listener's numbered set-up lines come between its start line and
                    # the RTMP side's; they are checked on their own.
                    all_lines = server.lines()
                    rtsp_setup = [l for l in all_lines if re.match(r"^\d\. rtsp server ", l)]
                    if rtsp:
                        self.assertRegex(rtsp_setup[0], r"^1\. rtsp server create linux socket success")
                        self.assertRegex(rtsp_setup[-1], r"^5\. rtsp server st open socket success")
                    else:
                        self.assertEqual([], rtsp_setup)
                    # The HTTP listener numbers its own set-up lines too.
                    lines = [l for l in all_lines if l not in rtsp_setup and not SIDE_SETUP.match(l)]
                    # The descriptor limit is said only when it would hold the server back, which
                    # no test machine's does.
                    self.assertFalse([l for l in lines if l.startswith("descriptor limit ")])
                    self.assertRegex(lines[0], BANNER)
                    self.assertEqual("event sys epoll", lines[1])
                    want = ([
                        "the http server ip: 0.0.0.0, port is: %d" % server.http_port,
                        "http listening on 0.0.0.0:%d" % server.http_port,
                    ] if http else ["the http server disable"]) + ([
                        "the rtsp server ip: 0.0.0.0, port is: %d" % server.rtsp_port,
                        "rtsp listening on 0.0.0.0:%d" % server.rtsp_port,
                    ] if rtsp else ["the rtsp server disable"]) + [
                        "the rtmp server ip: 0.0.0.0, port is: %d" % server.port,
                    ]
                    n = 2 + len(want)
                    self.assertEqual(want, lines[2:n])
                    self.assertRegex(lines[n], r"^1\. rtmp server create linux socket success")
                    # One line per listener, then one that says the server is ready and where.
                    rtmp_setup = [l for l in lines[n:] if re.match(r"^\d\. rtmp server ", l)]
                    self.assertEqual(5, len(rtmp_setup))
                    rest = lines[n + 5:]
                    self.assertEqual("rtmp listening on 0.0.0.0:%d" % server.port, rest[0])
                    self.assertRegex(rest[1], r"^ready: publish to rtmp://[0-9.]+:%d/live/<stream>"
                                     % server.port)
                    self.assertEqual(1, len([l for l in all_lines if l.startswith("ready: ")]))
                    for side, port in (("rtsp://", server.rtsp_port),
                                       ("http://", server.http_port)):
                        on = rtsp if side == "rtsp://" else http
                        self.assertEqual(on, ("%s" % side) in rest[1] and (":%d/" % port) in rest[1],
                                         rest[1])

    def test_ps_sets_port_and_chunk_size_from_one_word(self):
        port = mvtest.free_port()
        with Server(write_port=False, args=["-ps", str(port)]) as server:
            self.assertIn("the rtmp server ip: 0.0.0.0, port is: %d" % port, server.lines())
            with RtmpClient("127.0.0.1", port) as client:
                replies = client.connect()
            sizes = [int.from_bytes(m.payload[:4], "big") for m in replies
                     if m.type_id == MSG_SET_CHUNK_SIZE]
            self.assertEqual([port], sizes)

    def test_relay_targets_back_at_this_server_are_dropped(self):
        port = mvtest.free_port()
        config = ("<config><rtmp><port>%d</port></rtmp><http><enable>false</enable></http>"
                  "<rtsp><enable>false</enable></rtsp><vhosts>"
                  "<vhost name=\"127.0.0.1\"><forward>127.0.0.1:%d</forward>"
                  "<forward>127.0.0.1:%d</forward></vhost>"
                  "<url name=\"rtmp://h/live/a\"><forward>127.0.0.1:%d</forward></url>"
                  "</vhosts></config>" % (port, port, port + 1, port))
        with Server(config=config) as server:
            server.port = port
            self.assertEqual(2, server.lines().count("127.0.0.1:%d is loopback & filter it!" % port))
            self.assertNotIn("127.0.0.1:%d is loopback & filter it!" % (port + 1), server.log())


def run_to_exit(config, timeout=10):
    """Runs the server with `config` until it exits by itself: (exit status, log)."""
    d = tempfile.mkdtemp(prefix="mv-e2e-start-")
    try:
        with open(os.path.join(d, "config.xml"), "w") as f:
            f.write(config)
        r = subprocess.run([mvtest.BIN], cwd=d, stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=timeout)
        return r.returncode, r.stderr.decode("utf-8", "replace")
    finally:
        shutil.rmtree(d, ignore_errors=True)


def config_on(rtmp, http, rtsp, rtmp_extra="", rest=""):
    return ("<config><rtmp><port>%d</port>%s</rtmp><http><port>%d</port></http>"
            "<rtsp><port>%d</port></rtsp>%s</config>" % (rtmp, rtmp_extra, http, rtsp, rest))


class StartFailureTest(unittest.TestCase):
    def test_a_listener_that_cannot_start_ends_the_start(self):
        for taken in ("rtmp", "http", "rtsp", "all"):
            with self.subTest(taken=taken):
                ports = {k: mvtest.free_port() for k in ("rtmp", "http", "rtsp")}
                held = []
                for kind in (("rtmp", "http", "rtsp") if taken == "all" else (taken,)):
                    s = socket.socket()
                    self.addCleanup(s.close)
                    s.bind(("0.0.0.0", ports[kind]))
                    s.listen(1)
                    held.append(kind)
                rc, log = run_to_exit(config_on(ports["rtmp"], ports["http"], ports["rtsp"]))
                self.assertNotEqual(0, rc, log)
                first = "http" if taken == "all" else taken
                self.assertIn("the server cannot start: %s server cannot listen on 0.0.0.0:%d: "
                              "address already in use\n" % (first, ports[first]), log)
                self.assertNotIn("ready:", log)
                # Nothing listens once it has gone.
                for kind in ("rtmp", "http", "rtsp"):
                    if kind in held:
                        continue
                    with socket.socket() as probe:
                        self.assertNotEqual(0, probe.connect_ex(("127.0.0.1", ports[kind])), kind)

    def test_an_address_that_is_not_ours_is_named_with_the_reason(self):
        # Only the RTMP side starts: a port of another side, free when picked, may be taken by
        # another test before this server binds it.
        port = mvtest.free_port()
        rc, log = run_to_exit("<config><rtmp><ip>192.0.2.123</ip><port>%d</port></rtmp>"
                              "<http><enable>false</enable></http>"
                              "<rtsp><enable>false</enable></rtsp></config>" % port)
        self.assertNotEqual(0, rc, log)
        self.assertIn("the server cannot start: rtmp server cannot listen on 192.0.2.123:%d: "
                      "cannot assign requested address\n" % port, log)

    def test_a_start_without_settings_is_quiet(self):
        """The README's start: no config.xml, default ports. In a network namespace of its own, so
        the default ports are free whatever else runs on this machine."""
        if shutil.which("unshare") is None or subprocess.run(
                ["unshare", "-n", "true"], capture_output=True).returncode != 0:
            self.skipTest("no network namespace can be made here")
        d = tempfile.mkdtemp(prefix="mv-e2e-bare-")
        self.addCleanup(shutil.rmtree, d, True)
        log_path = os.path.join(d, "stderr.log")
        with open(log_path, "wb") as log:
            proc = subprocess.Popen(["unshare", "-n", mvtest.BIN], cwd=d, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=log)
        try:
            def read():
                with open(log_path, encoding="utf-8", errors="replace") as f:
                    return f.read()
            mvtest.wait_until(lambda: "ready: " in read() or proc.poll() is not None,
                              mvtest.START_S, "the ready line")
        finally:
            proc.terminate()
            proc.wait(10)
        text = read()
        self.assertIn("ready: ", text)
        self.assertEqual([], [l for l in text.splitlines() if re.search(r"(?i)fail|error", l)],
                         text)

    def test_tls_without_key_and_certificate_ends_the_start(self):
        ports = [mvtest.free_port() for _ in range(3)]
        for section, name in (("rtmp", "rtmps"), ("http", "https"), ("rtsp", "rtsps")):
            with self.subTest(side=name):
                config = config_on(*ports).replace("<%s>" % section, "<%s><ssl>true</ssl>" % section)
                rc, log = run_to_exit(config)
                self.assertEqual(1, rc, log)
                self.assertIn("the server cannot start: the %s server must config key & cert. "
                              "(<ssl><serverkey> and <ssl><servercert> are not set)\n" % name, log)
                self.assertNotIn("ready:", log)

    def test_invalid_settings_are_named_and_refused(self):
        ports = [mvtest.free_port() for _ in range(3)]
        cases = [
            (config_on(*ports).replace("<port>%d</port>" % ports[0], "<port>99999</port>"),
             "settings: /config/rtmp/port = \"99999\" is not a port (1-65535)\n"),
            (config_on(*ports).replace("<port>%d</port>" % ports[1], "<port>abc</port>"),
             "settings: /config/http/port = \"abc\" is not a port (1-65535)\n"),
            (config_on(*ports, rtmp_extra="<gopenable>yes</gopenable>"),
             "settings: /config/rtmp/gopenable = \"yes\" is not true or false\n"),
            ("<config>\n<rtmp><port>1935</port>\n</config>\n",
             "config.xml is not well-formed: Start-end tags mismatch at line 3, column "),
            # A port range that holds no RTP/RTCP pair: UDP players would get ports outside it.
            (config_on(*ports, rest='<rtp min="34700" max="34600"/>'),
             'settings: /config/rtp = "min=34700 max=34600" is not a port range holding an '
             'RTP/RTCP pair (min from 1, an even port and the next up to max)\n'),
            (config_on(*ports, rest='<rtp min="34700" max="34700"/>'),
             'settings: /config/rtp = "min=34700 max=34700" is not a port range '),
            # Values and files past their bounds are named, not printed, and not held.
            (config_on(*ports, rest="<authurl>%s</authurl>" % ("a" * 5000)),
             "settings: /config/authurl holds 5000 bytes, more than 4096\n"),
            (config_on(*ports, rest="<authurl>%s</authurl>" % ("a" * (1 << 20))),
             "config.xml is longer than 1048576 bytes: not read\n"),
        ]
        for config, line in cases:
            with self.subTest(line=line):
                rc, log = run_to_exit(config)
                self.assertEqual(1, rc, log)
                self.assertIn(line, log)
                self.assertIn("the server cannot start: the settings are not usable\n", log)
                self.assertNotRegex(log, r"listening on|ready:")
                self.assertNotIn("aaaa", log)

    def test_a_media_root_that_cannot_take_files_ends_the_start(self):
        """<http><hlspath> is where every HLS and DASH output writes: one that cannot take files
        ends the start with the element, the path and the system's reason. A read-only mount
        stops root as well (its rows need a mount, so they run only where one can be made)."""
        d = tempfile.mkdtemp(prefix="mv-e2e-root-")
        self.addCleanup(shutil.rmtree, d, True)
        a_file = os.path.join(d, "file")
        with open(a_file, "w") as f:
            f.write("x")
        cases = [(a_file, "Not a directory"), (a_file + "/sub", "Not a directory")]
        ro = os.path.join(d, "ro")
        os.mkdir(ro)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "ro,size=1m", "tmpfs", ro],
                          capture_output=True).returncode == 0:
            self.addCleanup(subprocess.run, ["umount", ro], capture_output=True)
            cases += [(ro, "Read-only file system"), (ro + "/media", "Read-only file system")]
        ports = [mvtest.free_port() for _ in range(3)]
        for root, reason in cases:
            with self.subTest(root=root):
                rc, log = run_to_exit(config_on(*ports).replace(
                    "</http>", "<hlspath>%s</hlspath></http>" % root))
                self.assertEqual(1, rc, log)
                self.assertIn("the server cannot start: /config/http/hlspath = \"%s\" cannot hold "
                              "the HLS and DASH files: %s\n" % (root, reason), log)
                self.assertNotRegex(log, r"listening on|ready:")

    def test_a_missing_media_root_is_made(self):
        d = tempfile.mkdtemp(prefix="mv-e2e-root-")
        self.addCleanup(shutil.rmtree, d, True)
        root = os.path.join(d, "media", "hls")
        with Server(extra_http="<hlspath>%s</hlspath>" % root) as server:
            self.assertTrue(os.path.isdir(root), server.log())
        # Without the HTTP side nothing writes there, and nothing is asked of it.
        a_file = os.path.join(d, "file")
        with open(a_file, "w") as f:
            f.write("x")
        with Server(http=False, extra_http="<hlspath>%s</hlspath>" % a_file) as server:
            self.assertNotIn("hlspath", server.log())

    def test_an_unknown_element_is_named_and_the_server_starts(self):
        config = ("<config><rtmp><prot>1936</prot></rtmp><htttp><port>1</port></htttp>"
                  "<rtsp><enable>false</enable></rtsp><http><enable>false</enable></http></config>")
        port = mvtest.free_port()
        with Server(config=config.replace("<rtmp>", "<rtmp><port>%d</port>" % port)) as server:
            server.port = port
            # The port answers as soon as it listens, a moment before the line saying so.
            server.wait_log(r"rtmp listening on 0\.0\.0\.0:%d" % port)
            lines = server.lines()
            self.assertIn("settings: unknown element /config/rtmp/prot, ignored", lines)
            self.assertIn("settings: unknown element /config/htttp, ignored", lines)
            self.assertIn("rtmp listening on 0.0.0.0:%d" % port, lines)
            # A disabled side is not started at all.
            self.assertNotRegex(server.log(), r"(http|rtsp) (listening|server create)")


class CommandLineTest(unittest.TestCase):
    def test_help_prints_the_flags_and_exits(self):
        for word in ("--help", "-h", "-?"):
            with self.subTest(word=word):
                d = tempfile.mkdtemp(prefix="mv-e2e-help-")
                self.addCleanup(shutil.rmtree, d, True)
                r = subprocess.run([mvtest.BIN, word], cwd=d, stdin=subprocess.DEVNULL,
                                   capture_output=True, timeout=10)
                self.assertEqual(0, r.returncode)
                out = r.stdout.decode()
                self.assertTrue(out.startswith("usage: morvalentix "), out)
                for flag in ("-p PORT", "-r N", "-s N", "--help"):
                    self.assertIn(flag, out)
                self.assertEqual(b"", r.stderr, "nothing started, nothing said")

    def test_readme_lists_every_setting_as_help_does(self):
        # One list, made from the loader's rows: README.md carries the lines --help prints.
        r = subprocess.run([mvtest.BIN, "--help"], stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=10)
        table = [l for l in r.stdout.decode().split("\n") if l.startswith("| ")]
        self.assertGreater(len(table), 60)
        readme = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
        with open(readme) as f:
            lines = f.read().split("\n")
        at = lines.index(table[0]) if table[0] in lines else -1
        self.assertEqual(table, lines[at:at + len(table)],
                         "README.md's settings table differs from `morvalentix --help`: paste the "
                         "table lines it prints")

    def test_unknown_flags_are_named_and_the_server_starts(self):
        with Server(http=False, rtsp=False, args=["--port", "1936", "-x", "-p"]) as server:
            lines = server.lines()
            self.assertRegex(lines[0], BANNER)
            self.assertEqual(['command line: "%s" ignored: %s (--help lists the flags)' % w for w in (
                ("--port", "unknown flag"), ("1936", "neither a flag nor the value of one"),
                ("-x", "unknown flag"), ("-p", "no value follows it"))], lines[1:5])
            self.assertIn("rtmp listening on 0.0.0.0:%d" % server.port, lines)


class TlsLinesTest(unittest.TestCase):
    """What the start says about TLS: nothing while no listener speaks it, whatever paths the
    file names; with one on, a certificate or key that cannot be used (missing, swapped, of
    another certificate) ends the start with its path and OpenSSL's reason; RTSPS by its name."""

    def test_tls_lines_follow_the_listeners(self):
        key, cert = mvtest.tls_files(self)
        missing = os.path.join(os.path.dirname(key), "missing.pem")
        cases = [
            # (rtmp ssl, rtsp ssl, key, cert, lines that must be there, texts that must not)
            (False, False, missing, missing, ["rtmp listening on", "rtsp listening on"],
             ["error:", "use server", "missing.pem"]),
            (False, True, key, cert, ["rtsps listening on", "rtsps://"],
             ["rtsp listening on", "error:"]),
        ]
        for rtmp_tls, rtsp_tls, k, c, present, absent in cases:
            with self.subTest(rtmp_tls=rtmp_tls, rtsp_tls=rtsp_tls, key=k, cert=c):
                with Server(http=False,
                            extra_top="<ssl><serverkey>%s</serverkey><servercert>%s</servercert>"
                                      "</ssl>" % (k, c),
                            extra_rtmp="<ssl>%s</ssl>" % str(rtmp_tls).lower(),
                            extra_rtsp="<ssl>%s</ssl>" % str(rtsp_tls).lower()) as server:
                    log = server.log()
                    for text in present:
                        self.assertIn(text, log)
                    for text in absent:
                        self.assertNotIn(text, log)

    def test_a_tls_file_that_cannot_be_used_ends_the_start(self):
        key, cert = mvtest.tls_files(self)
        other_key, _ = mvtest.tls_files(self)
        missing = os.path.join(os.path.dirname(key), "missing.pem")
        ports = [mvtest.free_port() for _ in range(3)]
        cases = [
            # (listener section, key, cert, the reason the start ends)
            ("rtmp", key, missing, "<ssl><servercert> %s cannot be used: No such file or directory"
             % missing),
            ("http", missing, cert, "<ssl><serverkey> %s cannot be used: No such file or directory"
             % missing),
            ("rtsp", cert, key, "<ssl><servercert> %s cannot be used: no start line" % key),
            ("rtmp", other_key, cert, "<ssl><serverkey> %s cannot be used: key values mismatch"
             % other_key),
        ]
        for section, k, c, reason in cases:
            with self.subTest(section=section, reason=reason):
                config = config_on(*ports, rest="<ssl><serverkey>%s</serverkey><servercert>%s"
                                   "</servercert></ssl>" % (k, c))
                config = config.replace("<%s>" % section, "<%s><ssl>true</ssl>" % section)
                rc, log = run_to_exit(config)
                self.assertEqual(1, rc, log)
                # Said once, as the reason the start ends.
                self.assertEqual(1, log.count(reason), log)
                self.assertIn("the server cannot start: %s\n" % reason, log)
                self.assertNotRegex(log, r"ready:|error:")


if __name__ == "__main__":
    unittest.main()
