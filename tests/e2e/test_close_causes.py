"""Every close of a publisher or a player says why in its one close line: the peer left, a time-out
and which, a protocol error and the parser's reason, a budget, a refusal. Each row provokes one
cause over RTMP, HTTP-FLV / WebSocket-FLV or RTSP on the real server and looks for the close line
that names it. The rows run side by side (the budget rows wait out a pause allowance of ten
seconds), each told apart by its cause."""

import os
import re
import signal
import socket
import subprocess
import threading
import unittest

import mvtest
from attack_clients import Flooder, command_block, ping_block
from http_util import Conn, request
from mvtest import CLIP_SECONDS, START_S, Player, Publisher, Server
from rtmp_client import RtmpClient
from rtsp_client import RtspClient

# Short time-outs on the server the time-out rows use; the other rows use one with the defaults,
# so that no time-out cuts their own cause short on a loaded machine.
QUICK_RTMP = "<handshaketimeout>1500</handshaketimeout>"
QUICK_RTSP = "<roletimeout>2</roletimeout>"
HELD = "held"  # the stream the players join, published by a client that sends no media

RTMP = r"rtmp-(none|publisher|player)\(obj: 0x[0-9a-f]+, ip: [\d.:]+\) close: "
FLV = r"http-flv\(obj: 0x[0-9a-f]+, ip: [\d.:]+\) had been closed: "
WS_FLV = r"websock-flv\(obj: 0x[0-9a-f]+, ip: [\d.:]+\) had been closed: "
RTSP = r"rtsp-live\(obj: 0x[0-9a-f]+, ip: [\d.:]+\) close: "


def ws_upgrade(name):
    return ("GET /live/%s HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Sec-WebSocket-Version: 13\r\n\r\n" % name)


def flv_get(name):
    return "GET /live/%s.flv HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % name


# ---- what each row does; each returns what must stay open until its line is seen

def rtmp_leaves(s):
    c = RtmpClient("127.0.0.1", s.port)
    c.connect()
    c.close()


def rtmp_silent(s):
    return socket.create_connection(("127.0.0.1", s.port))


def rtmp_bad_c0(s):
    sock = socket.create_connection(("127.0.0.1", s.port))
    sock.sendall(b"\x06" + b"\x00" * 1536)
    return sock


def rtmp_second_publisher(s):
    c = RtmpClient("127.0.0.1", s.port)
    c.connect()
    c.create_stream()
    c.send_command("publish", c.tid(), None, HELD, "live", stream_id=1, csid=8)
    return c


def rtmp_pings_never_read(s):
    f = Flooder(s.port, ping_block(256), prelude=command_block("connect", 1, {
        "app": "live", "tcUrl": "rtmp://127.0.0.1/live"}))
    f.start()
    return f


def flv_player_leaves(s):
    c = Conn(s.http_port)
    c.send(flv_get(HELD))
    c.answers(1, heads_only=True)
    c.close()


def flv_player_refused(s):
    c = Conn(s.http_port)
    c.send(flv_get("nobody"))
    c.wait_closed()
    return c


def ws_player_unmasked_frame(s):
    c = Conn(s.http_port)
    c.send(ws_upgrade(HELD))
    c.answers(1, heads_only=True)
    c.send(b"\x89\x00")  # a ping a client must mask
    return c


def ws_player_pings_never_read(s):
    c = Conn(s.http_port)
    c.send(ws_upgrade(HELD))
    c.answers(1, heads_only=True)
    pings = (b"\x89\x80\x01\x02\x03\x04") * 4096

    def flood():
        try:
            while True:
                c.sock.sendall(pings)
        except OSError:
            pass
    threading.Thread(target=flood, daemon=True).start()
    return c


def rtsp_leaves(s):
    c = RtspClient(s.rtsp_port)
    c.request("OPTIONS", s.rtsp_url("cam"))
    c.close()


def rtsp_silent(s):
    return RtspClient(s.rtsp_port)


def rtsp_stray_frame(s):
    c = RtspClient(s.rtsp_port)
    c.send_raw(b"$\x05\x00\x04abcd")  # an interleaved frame on a channel no SETUP opened
    return c


def rtsp_refused_then_leaves(s):
    c = RtspClient(s.rtsp_port)
    c.request("DESCRIBE", s.rtsp_url("nobody"), [("Accept", "application/sdp")])
    c.close()


def rtsp_refused_request(framing):
    """A request whose framing the server refuses (400, 413): it answers with the status and
    closes, and the close line says that refusal, not a code of its own."""
    def provoke(s):
        c = RtspClient(s.rtsp_port)
        c.send_raw(("GET_PARAMETER %s RTSP/1.0\r\nCSeq: 7\r\n%s\r\n\r\n"
                    % (s.rtsp_url("cam"), framing)).encode())
        return c
    return provoke


def rtsp_requests_never_read(s):
    c = RtspClient(s.rtsp_port)
    one = b"OPTIONS %s RTSP/1.0\r\nCSeq: 1\r\n\r\n" % s.rtsp_url("cam").encode()

    def flood():
        try:
            while True:
                c.sock.sendall(one * 64)
        except OSError:
            pass
    threading.Thread(target=flood, daemon=True).start()
    return c


# (row, server: "quick" or "main", what it does, the close line it must print)
ROWS = [
    ("rtmp: the peer left", "main", rtmp_leaves, RTMP + r"peer (left|reset)\n"),
    ("rtmp: handshake time-out", "quick", rtmp_silent,
     RTMP + r"handshake not done within 1500 ms\n"),
    ("rtmp: protocol error", "quick", rtmp_bad_c0,
     RTMP + r"protocol error\(only plaintext handshake supported\)\n"),
    ("rtmp: another publisher holds the stream", "main", rtmp_second_publisher,
     RTMP + r"refused\(NetStream\.Publish\.BadName\)"),
    ("rtmp: replies never read", "main", rtmp_pings_never_read,
     RTMP + r"(peer sends faster than it reads|send queue overflow\(\d+\))\n"),
    ("http-flv: the peer left", "main", flv_player_leaves, FLV + r"peer (left|reset)\.\n"),
    ("http-flv: no such stream", "main", flv_player_refused, FLV + r"refused\(404 Not Found\)\.\n"),
    ("websocket-flv: protocol error", "main", ws_player_unmasked_frame,
     WS_FLV + r"protocol error\(websocket: unmasked client frame\)\.\n"),
    ("websocket-flv: pongs never read", "main", ws_player_pings_never_read,
     WS_FLV + r"peer sends faster than it reads\.\n"),
    ("rtsp: the peer left", "main", rtsp_leaves, RTSP + r"peer (left|reset)\n"),
    ("rtsp: no publish or play in time", "quick", rtsp_silent,
     RTSP + r"no publish or play within 2000 ms\n"),
    ("rtsp: protocol error", "main", rtsp_stray_frame,
     RTSP + r"interleaved frame on channel 5, which no SETUP opened\n"),
    ("rtsp: refused, then the peer left", "main", rtsp_refused_then_leaves,
     RTSP + r"peer (left|reset), after refused\(404 Not Found\)\n"),
    ("rtsp: replies never read", "main", rtsp_requests_never_read,
     RTSP + r"peer sends faster than it reads\n"),
    ("rtsp: a request refused 400", "main", rtsp_refused_request("Content-Length: -5"),
     RTSP + r"refused\(400 Bad Request\)\n"),
    ("rtsp: a request refused 413", "main", rtsp_refused_request("Content-Length: 70000"),
     RTSP + r"refused\(413 Request Entity Too Large\)\n"),
]


class CloseCauseTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        mvtest.need_binary(cls)

    def test_every_close_line_names_its_cause(self):
        servers = {"main": Server(), "quick": Server(extra_rtmp=QUICK_RTMP, extra_rtsp=QUICK_RTSP)}
        for s in servers.values():
            self.addCleanup(s.stop)
        main = servers["main"]
        holder = RtmpClient("127.0.0.1", main.port)
        self.addCleanup(holder.close)
        holder.connect()
        holder.create_stream()
        holder.publish(HELD)
        kept = []
        for row, where, provoke, _ in ROWS:
            with self.subTest(row):
                kept.append(provoke(servers[where]))
        try:
            for row, where, _, line in ROWS:
                with self.subTest(row):
                    # The budget rows wait out the pause allowance (10 s) on a loaded machine.
                    servers[where].wait_log(line, timeout=60)
        finally:
            for k in kept:
                if isinstance(k, Flooder):
                    k.stop()
                elif k is not None:
                    k.close()
        # Nothing ended the way no cause explains, and no refusal is told as a code of our own
        # or in a line of its own.
        for s in servers.values():
            self.assertNotIn("close: ended", s.log())
            self.assertNotIn("had been closed: ended", s.log())
            self.assertNotRegex(s.log(), r"protocol error\(110\)|handleInput")
            self.assertTrue(s.alive())

    def test_a_stop_is_the_cause_of_every_close_it_makes(self):
        """SIGTERM with a publisher and a player on every side, each a client that closes as soon
        as it is told the stream ended (curl at the end of the body, a WebSocket player at the
        closing frame): every close line says "server stop", none that the peer left."""
        s = Server()
        self.addCleanup(s.stop)
        publishers = [Publisher(s.url("cam"), loops=5), Publisher(s.rtsp_url("push"), loops=5)]
        for p in publishers:
            self.addCleanup(p.stop)
        s.wait_log(r"rtmp-manager add publisher\(0x[0-9a-f]+, rtmp://\S+/live/cam\)!")
        s.wait_log(r"rtsp-manager add publisher\(0x[0-9a-f]+, rtsp://\S+/live/push\)")

        def spawn(cmd):
            proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            self.addCleanup(proc.wait, 10)
            self.addCleanup(proc.kill)
            return proc
        spawn(["ffmpeg", "-v", "error", "-i", s.url("cam"), "-f", "null", "-"])
        spawn(["ffmpeg", "-v", "error", "-rtsp_transport", "tcp", "-i", s.rtsp_url("push"),
               "-f", "null", "-"])
        spawn(["curl", "-s", "-o", os.devnull, "http://127.0.0.1:%d/live/cam.flv" % s.http_port])
        ws = Conn(s.http_port)
        self.addCleanup(ws.close)
        ws.send(ws_upgrade("cam"))

        def leave_at_the_closing_frame():
            seen = b""
            try:
                while b"\x88\x02\x03\xe9" not in seen[-64:]:
                    more = ws.sock.recv(65536)
                    if not more:
                        return
                    seen = seen[-64:] + more
                ws.sock.close()
            except OSError:
                pass
        threading.Thread(target=leave_at_the_closing_frame, daemon=True).start()
        # Every player is in once the RTMP stream has its three viewers and the push its one.
        mvtest.wait_until(lambda: self.viewers(s) >= 4, 60, "four players")
        s.proc.send_signal(signal.SIGTERM)
        self.assertEqual(0, s.proc.wait(15), s.log())
        log = s.log()
        closes = [l for l in log.splitlines() if re.match("|".join((RTMP, FLV, WS_FLV, RTSP)), l)]
        kinds = sorted(re.match(r"[a-z-]+", l).group(0) for l in closes)
        self.assertEqual(["http-flv", "rtmp-player", "rtmp-publisher", "rtsp-live", "rtsp-live",
                          "websock-flv"], kinds, log)
        self.assertEqual([], [l for l in closes if not re.search(r": server stop\.?$", l)], log)

    @staticmethod
    def viewers(s):
        """Players on the stream "cam" (RTMP, HTTP-FLV, WebSocket-FLV) and on the push, from the
        statistics API's counts."""
        total = 0
        for name in ("cam", "push"):
            a = request(s.http_port, "GET /api/application?stream=%s&cmd=count HTTP/1.1\r\n"
                        "Host: 127.0.0.1\r\n\r\n" % name)[0]
            total += sum(int(n) for n in re.findall(rb":(\d+)", a.body))
        return total

    def test_a_starved_server_keeps_its_publishers_to_their_end(self):
        """ffmpeg publishers of a server that shares its one CPU with busy loops: each is closed
        only when its ffmpeg ends (the peer left), never between its sequence headers and its
        first frames, and every player gets the stream's video."""
        s = Server(http=False, rtsp=False)
        self.addCleanup(s.stop)
        cpu = str(max(os.sched_getaffinity(0)))
        subprocess.run(["taskset", "-a", "-p", "-c", cpu, str(s.proc.pid)],
                       stdout=subprocess.DEVNULL, check=True)
        for _ in range(3):
            busy = subprocess.Popen(["taskset", "-c", cpu, "sh", "-c", "while :; do :; done"])
            self.addCleanup(busy.wait)
            self.addCleanup(busy.kill)
        names = ["starved%d" % i for i in range(6)]
        # The players first, each playing before any publisher starts: on a loaded machine a
        # publisher could otherwise send its whole clip before a player's connection is taken.
        # Their time limit counts from their play, so it covers every publisher's start as well
        # (ffmpeg takes seconds to start on such a machine); each ends once its stream went quiet.
        players = [Player(s.port, n, idle=3.0, limit=len(names) * (CLIP_SECONDS * 4 + 60))
                   for n in names * 2]
        for p in players:
            self.addCleanup(p.stop)
            p.start()
        for p in players:
            self.assertTrue(p.playing.wait(START_S), "%s: not playing (%s)" % (p.name, p.error))
        publishers = [Publisher(s.url(n)) for n in names]
        for p in publishers:
            self.addCleanup(p.stop)
        for p in publishers:
            rc, err = p.wait(CLIP_SECONDS * 4 + 60)
            self.assertEqual(0, rc, err)
        s.wait_log(r"rtmp-publisher\(obj[^)]*\) close: ", count=len(names))
        closes = re.findall(r"rtmp-publisher\(obj[^)]*\) close: (.*)", s.log())
        # ffmpeg closes with a reset when our last acknowledgement is still unread.
        self.assertEqual([], [c for c in closes if not re.fullmatch(r"peer (left|reset)", c)])
        self.assertEqual(len(names), len(closes))
        for p in players:
            p.join(CLIP_SECONDS * 4 + 30)
            self.assertGreater(len(p.video), 0, "%s: no video (%s)" % (p.name, p.error))


if __name__ == "__main__":
    unittest.main()
