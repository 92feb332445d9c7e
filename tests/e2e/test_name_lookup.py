"""Host names of the authorisation service, of relay targets and of the gateway link.

Looked up while the resolver never answers: the lookups wait off the server's thread, so new
clients of every side are answered and a playing viewer goes on meanwhile; a check whose lookup is
given up is refused; and the server stops at once although a lookup is still stuck in the C
library. The server runs in a mount namespace of its own whose /etc/resolv.conf names a local UDP
socket that reads every query and answers none (root only: port 53).

A name with several addresses, the first down: the connect goes on to the next and the client is
admitted. A service that moved: the client that meets the old address refused makes the name be
looked up again, and the next one is admitted. The server reads a hosts file of the test's own,
bound over /etc/hosts in a mount namespace (a user namespace of its own where the test is not
root), with loopback addresses of their own for the nodes."""

import os
import random
import re
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import mvtest
from http_util import AuthService, Conn
from mvtest import START_S, Publisher, Server, wait_until
from rtmp_client import RtmpClient, status_codes
from rtsp_client import RtspClient

# What a new client may wait for its answer, and the longest pause between two frames a playing
# viewer may see, while lookups hang. A lookup held on the server's thread costs seconds (the
# C library waits 5 s for a name server by default, 30 s here). The server answers within a few
# milliseconds when nothing holds its thread; the bound leaves room for a machine loaded by the
# rest of the suite while staying far below any lookup's cost.
ANSWER_WITHIN = 2.0
GAP_WITHIN = 2.0
# How long the C library waits for the silent name server: longer than each test, so a lookup is
# still stuck when the server is stopped.
RESOLVER_WAIT_S = 30


def setUpModule():
    mvtest.need_binary(None)
    if namespace() is None:
        raise unittest.SkipTest("cannot make a mount namespace")
    mvtest.clip_path()


def namespace():
    """The words that start a command in a mount namespace of its own where a file may be bound
    over another (as root, or as a user namespace's root), or None."""
    if shutil.which("unshare") is None:
        return None
    for words in (["unshare", "-m"], ["unshare", "-Urm"]):
        if subprocess.run(words + ["true"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0:
            return words
    return None


def bound_over(path, system_path):
    """The command that starts the server in a mount namespace that sees `path` at
    `system_path`."""
    return namespace() + ["sh", "-c", 'mount --bind "$0" "$1" && shift && exec "$@"', path,
                          system_path]


def query_name(packet):
    """The name a DNS query asks about (lower case, no trailing dot)."""
    labels, at = [], 12
    while at < len(packet) and packet[at]:
        n = packet[at]
        labels.append(packet[at + 1:at + 1 + n].decode("ascii", "replace"))
        at += 1 + n
    return ".".join(labels).lower()


class SilentResolver:
    """A name server that reads every query and answers none, on port 53 (the only port the C
    library asks) of a loopback address of its own, and a resolv.conf that names it."""

    def __init__(self, directory):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for _ in range(100):
            self.ip = "127.53.%d.%d" % (random.randrange(256), random.randrange(1, 255))
            try:
                self.sock.bind((self.ip, 53))
                break
            except OSError:
                continue
        else:
            raise AssertionError("no loopback address with port 53 free")
        self.sock.settimeout(0.1)
        self.queries = []  # (name, time.monotonic()) of every query, in order
        self.conf = os.path.join(directory, "resolv.conf")
        with open(self.conf, "w") as f:
            f.write("nameserver %s\noptions timeout:%d attempts:1\n" % (self.ip, RESOLVER_WAIT_S))
        self._halt = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._halt.is_set():
            try:
                data, _ = self.sock.recvfrom(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            self.queries.append((query_name(data), time.monotonic()))

    def asked(self, name):
        """When `name` was first asked about, or None."""
        return next((t for n, t in self.queries if n == name), None)

    def count(self, name):
        return sum(1 for n, _ in self.queries if n == name)

    def wrap(self):
        """The command that starts the server in a mount namespace that sees this resolver."""
        return bound_over(self.conf, "/etc/resolv.conf")

    def close(self):
        self._halt.set()
        self._thread.join(5)
        self.sock.close()


class FlvViewer(threading.Thread):
    """An HTTP-FLV player (HTTP/1.0, so the body is bare FLV) that notes when each video frame
    arrives."""

    def __init__(self, port, name):
        super().__init__(daemon=True)
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=START_S)
        self.sock.sendall(("GET /live/%s.flv HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n" % name).encode())
        self.sock.settimeout(0.2)  # the loop looks at its halt flag in between
        self.frames_at = []
        self.error = None
        self._halt = threading.Event()

    def run(self):
        buf = b""
        head_done = False
        at = 0
        try:
            while not self._halt.is_set():
                try:
                    got = self.sock.recv(1 << 16)
                except socket.timeout:
                    continue
                if not got:
                    break
                now = time.monotonic()
                buf += got
                if not head_done:
                    end = buf.find(b"\r\n\r\n")
                    if end < 0:
                        continue
                    buf, head_done, at = buf[end + 4:], True, 13  # FLV header + first size
                while len(buf) >= at + 11:
                    size = int.from_bytes(buf[at + 1:at + 4], "big")
                    if len(buf) < at + 11 + size + 4:
                        break
                    if buf[at] == 9 and size >= 2 and buf[at + 12] == 1:
                        self.frames_at.append(now)
                    at += 11 + size + 4
                buf, at = buf[at:], 0
        except OSError as e:
            self.error = e

    def longest_gap(self):
        return max((b - a for a, b in zip(self.frames_at, self.frames_at[1:])), default=0.0)

    def stop(self):
        if self._halt.is_set():
            return
        self._halt.set()
        self.join(5)
        self.sock.close()


class NameLookupTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root: port 53")

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="mv-names-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.dns = SilentResolver(self.tmp)
        self.addCleanup(self.dns.close)

    def start_server(self, **kw):
        server = Server(wrap=self.dns.wrap(), **kw)
        self.addCleanup(server.stop)
        return server

    def assert_new_clients_answered(self, server):
        """A new RTMP client's connect, an HTTP request and an RTSP OPTIONS are answered at once."""
        wait = ANSWER_WITHIN + 5  # past it, a client stops waiting and says so

        def rtmp():
            with RtmpClient("127.0.0.1", server.port, timeout=wait) as c:
                c.connect()

        def http():
            with Conn(server.http_port, timeout=wait) as c:
                c.send("GET /api/statistics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                answers = c.answers(1, timeout=wait)
            self.assertTrue(answers and " 200 " in answers[0].status, answers)

        def rtsp():
            with RtspClient(server.rtsp_port, timeout=wait) as c:
                self.assertEqual(200, c.request("OPTIONS", server.rtsp_url("any"), timeout=wait).status)

        for what, ask in (("rtmp connect", rtmp), ("http request", http), ("rtsp options", rtsp)):
            began = time.monotonic()
            try:
                ask()
            except OSError as e:
                self.fail("%s not answered within %.0f s: %r" % (what, wait, e))
            took = time.monotonic() - began
            self.assertLess(took, ANSWER_WITHIN, "%s answered after %.2f s" % (what, took))

    def assert_stops_while_a_lookup_hangs(self, server, asked_at):
        """SIGTERM ends the server in order (status 0) while the C library still waits for the
        silent name server on one of its threads."""
        server.proc.send_signal(signal.SIGTERM)
        try:
            code = server.proc.wait(RESOLVER_WAIT_S)
        except subprocess.TimeoutExpired:
            self.fail("the server did not end after SIGTERM:\n" + server.log()[-3000:])
        self.assertEqual(0, code, server.log()[-3000:])
        self.assertLess(time.monotonic(), asked_at + RESOLVER_WAIT_S,
                        "the lookup could have ended before the server did")

    def test_checks_waiting_for_the_resolver_hold_up_no_one_else(self):
        service = "auth.mv-e2e.test"
        server = self.start_server(extra_top="<authurl>%s:9</authurl>" % service)
        # Five players, connected first, then all asking at once to play (so each is checked):
        # two over RTMP, two over HTTP-FLV, one over RTSP.
        rtmp = []
        for i in range(2):
            c = RtmpClient("127.0.0.1", server.port, timeout=START_S)
            self.addCleanup(c.close)
            c.connect()
            rtmp.append((c, c.create_stream()))
        http = [Conn(server.http_port, timeout=START_S) for _ in range(2)]
        rtsp = RtspClient(server.rtsp_port, timeout=START_S)
        for c in http + [rtsp]:
            self.addCleanup(c.close)
        for i, (c, sid) in enumerate(rtmp):
            c.send_command("play", c.tid(), None, "cam%d" % i, -2, stream_id=sid, csid=8)
        for i, c in enumerate(http):
            c.send("GET /live/cam%d.flv HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % (i + 2))
        rtsp.send_raw(rtsp.request_bytes("DESCRIBE", server.rtsp_url("cam4")))
        asked_at = wait_until(lambda: self.dns.asked(service), START_S,
                              "the service's name asked of the resolver")

        # While the checks wait (the lookup has not been given up), every side answers newcomers.
        given_up = re.compile(r"cannot resolve %s: " % re.escape(service))
        rounds = 0
        while rounds < 3 and not given_up.search(server.log()):
            self.assert_new_clients_answered(server)
            rounds += 1
            time.sleep(0.3)
        self.assertGreater(rounds, 0, "the lookup was given up before a newcomer came")

        # Given up, each check is refused as one whose service cannot be reached.
        for c, _ in rtmp:
            self.assertIn("NetStream.Play.Failed", status_codes(c.wait_closed(START_S)))
        for c in http:
            answers = c.answers(1, timeout=START_S)
            self.assertTrue(answers and " 401 " in answers[0].status, answers)
        self.assertEqual(403, rtsp.read_reply(START_S).status)
        server.wait_log(r"st-client\(\S+\) cannot resolve %s: no answer within 5000 ms\."
                        % re.escape(service))
        server.wait_log(r"auth-service connect %s:9 failed\." % re.escape(service), count=5)
        self.assertLess(self.dns.count(service), 5, "the five checks shared one lookup")
        self.assert_stops_while_a_lookup_hangs(server, asked_at)

    def test_a_viewer_plays_on_while_relay_and_gateway_names_go_unanswered(self):
        relay, gateway = "relay.mv-e2e.test", "gateway.mv-e2e.test"
        server = self.start_server(extra_top=(
            '<vhosts><vhost name="127.0.0.1"><forward>%s:1935</forward></vhost></vhosts>'
            '<webrtc><host rtmp="%s:1936" http="%s:8090"/></webrtc>' % (relay, gateway, gateway)))
        pub = Publisher(server.url("cam"), loops=1)
        self.addCleanup(pub.stop)
        asked_at = wait_until(lambda: self.dns.asked(relay), START_S,
                              "the relay target's name asked of the resolver")
        viewer = FlvViewer(server.http_port, "cam")
        viewer.start()
        self.addCleanup(viewer.stop)
        wait_until(lambda: viewer.frames_at, START_S, "the viewer's first frame")
        # The gateway link is tried after the stream's first seconds, while the viewer plays.
        while not self.dns.asked(gateway) or not re.search(
                r"cannot resolve %s: " % re.escape(gateway), server.log()):
            self.assertTrue(pub.proc.poll() is None, "the publish ended first")
            self.assert_new_clients_answered(server)
            time.sleep(0.3)
        server.wait_log(r"cannot resolve %s: no answer within 5000 ms\." % re.escape(relay))
        server.wait_log(r"rtmp-app\(\S+\) connect tessaravolke\(%s:1936\) failed!"
                        % re.escape(gateway))
        viewer.stop()
        self.assertIsNone(viewer.error)
        self.assertGreater(len(viewer.frames_at), mvtest.CLIP_FPS, "the viewer played on")
        self.assertLess(viewer.longest_gap(), GAP_WITHIN,
                        "the viewer waited %.2f s for a frame" % viewer.longest_gap())
        self.assert_stops_while_a_lookup_hangs(server, asked_at)


# The nodes behind a name: loopback addresses of their own, so that one refuses while the other
# answers on the same port.
DOWN_NODE, UP_NODE = "127.0.0.2", "127.0.0.3"
# The outbound connect's time-out (what a client may wait for a node that drops every packet).
CONNECT_TIMEOUT_S = 5.0
# The lifetime of a kept answer: a moved service must be found well within it.
ANSWER_LIFE_S = 60.0


class HostsFile:
    """A hosts file the server reads in place of /etc/hosts, rewritten in place (the bind follows
    the file, not its name) as the test goes."""

    def __init__(self, directory):
        self.path = os.path.join(directory, "hosts")
        self.set({})

    def set(self, names):
        """names: {name: [address, ...]}, each name's addresses in order."""
        text = "127.0.0.1 localhost\n" + "".join(
            "%s %s\n" % (a, n) for n, addrs in names.items() for a in addrs)
        with open(self.path, "w") as f:
            f.write(text)

    def wrap(self):
        return bound_over(self.path, "/etc/hosts")


class SilentNode:
    """A listener on ip:port that never accepts, its queue full: a connect to it is neither
    accepted nor refused, as with a host that drops every packet."""

    def __init__(self, ip, port):
        self.socks = [socket.socket(socket.AF_INET, socket.SOCK_STREAM)]
        self.socks[0].bind((ip, port))
        self.socks[0].listen(0)
        for _ in range(8):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            self.socks.append(s)
            s.connect_ex((ip, port))
            if not select.select([], [s], [], 0.2)[1]:
                return  # this one waits: the queue is full
        self.close()
        raise AssertionError("the queue of %s:%d did not fill" % (ip, port))

    def close(self):
        for s in self.socks:
            s.close()


class RelayTarget:
    """A listener that counts the connections it is offered (a relay link's first step)."""

    def __init__(self, ip, port):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind((ip, port))
        self.sock.listen(8)
        self.sock.settimeout(0.1)
        self.links = 0
        self._halt = threading.Event()
        self._kept = []
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._halt.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self._kept.append(conn)
            self.links += 1

    def close(self):
        self._halt.set()
        self._thread.join(5)
        for c in self._kept:
            c.close()
        self.sock.close()


class AddressesTest(unittest.TestCase):
    """Names whose first address is down, and a service that moves."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="mv-hosts-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.hosts = HostsFile(self.tmp)

    def start_server(self, **kw):
        server = Server(wrap=self.hosts.wrap(), **kw)
        self.addCleanup(server.stop)
        return server

    def auth_service(self, ip, port):
        service = AuthService(lambda path: True, address=(ip, port))
        self.addCleanup(service.close)
        return service

    def ask(self, server):
        """A playlist request, which the server checks with the service first: whether it was
        admitted (a refused check answers 401), and how long the answer took."""
        began = time.monotonic()
        with Conn(server.http_port, timeout=START_S) as c:
            c.send("GET /live/cam.m3u8 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            answers = c.answers(1, timeout=START_S)
        self.assertTrue(answers, "no answer")
        return " 401 " not in answers[0].status, time.monotonic() - began

    def node_failed_lines(self, server, target, why=""):
        return re.findall(r"st-client\(\S+\) connect %s at %s:%d failed: %s" % (
            re.escape(target), re.escape(DOWN_NODE), int(target.rsplit(":", 1)[1]), why),
            server.log())

    def test_a_name_whose_first_address_is_down_admits_through_the_next(self):
        # A refusal costs nothing; a node that drops every packet costs at most one connect
        # time-out. Then the node that failed goes last: the next client waits for nothing.
        cases = [("auth, first refuses", "auth", False),
                 ("auth, first drops every packet", "auth", True),
                 ("relay target, first refuses", "relay", False)]
        for what, kind, drops in cases:
            with self.subTest(what):
                name = "%s.mv-e2e.test" % kind
                port = mvtest.free_port()
                target = "%s:%d" % (name, port)
                self.hosts.set({name: [DOWN_NODE, UP_NODE]})
                if drops:
                    silent = SilentNode(DOWN_NODE, port)
                    self.addCleanup(silent.close)
                if kind == "auth":
                    self.auth_service(UP_NODE, port)
                    server = self.start_server(rtsp=False,
                                               extra_top="<authurl>%s</authurl>" % target)
                    admitted, took = self.ask(server)
                    self.assertTrue(admitted, server.log()[-3000:])
                    self.assertLess(took, CONNECT_TIMEOUT_S if drops else ANSWER_WITHIN)
                    self.assertEqual(1, len(self.node_failed_lines(
                        server, target, "no answer within" if drops else "Connection refused")))
                    admitted, took = self.ask(server)
                    self.assertTrue(admitted)
                    self.assertLess(took, ANSWER_WITHIN)
                else:
                    relay = RelayTarget(UP_NODE, port)
                    self.addCleanup(relay.close)
                    server = self.start_server(rtsp=False, http=False, extra_top=(
                        '<vhosts><vhost name="127.0.0.1"><forward>%s</forward></vhost></vhosts>'
                        % target))
                    pub = Publisher(server.url("cam"), loops=1)
                    self.addCleanup(pub.stop)
                    wait_until(lambda: relay.links, START_S, "the relay link at %s" % UP_NODE)
                    self.assertEqual(1, len(self.node_failed_lines(server, target,
                                                                   "Connection refused")))
                self.assertNotRegex(server.log(), r"connect %s failed\." % re.escape(target))
                server.stop()

    def test_a_service_that_moved_is_found_by_the_next_client(self):
        name = "auth.mv-e2e.test"
        port = mvtest.free_port()
        target = "%s:%d" % (name, port)
        self.hosts.set({name: [DOWN_NODE]})
        old_home = self.auth_service(DOWN_NODE, port)
        server = self.start_server(rtsp=False, extra_top="<authurl>%s</authurl>" % target)
        self.assertTrue(self.ask(server)[0], server.log()[-3000:])

        # The service moves: its name says so, the old address refuses.
        old_home.close()
        self.auth_service(UP_NODE, port)
        self.hosts.set({name: [UP_NODE]})
        moved_at = time.monotonic()
        # The kept answer still names the old address: that client is refused, and the refusal
        # makes the name be looked up again.
        self.assertFalse(self.ask(server)[0])
        server.wait_log(r"connect %s failed\." % re.escape(target))
        self.assertEqual(1, len(self.node_failed_lines(server, target, "Connection refused")))
        self.assertTrue(self.ask(server)[0], server.log()[-3000:])
        self.assertLess(time.monotonic() - moved_at, ANSWER_LIFE_S / 4,
                        "found only after the kept answer's lifetime")
        self.assertEqual(1, len(re.findall(r"st-client\(\S+\) connect %s failed\."
                                           % re.escape(target), server.log())))

if __name__ == "__main__":
    unittest.main()
