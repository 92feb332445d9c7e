"""Raw-socket attackers of the RTMP side and the figures they are judged by (server CPU time,
resident memory, how long a new client needs for handshake + connect, log lines). Used by
test_attacks.py; run by hand as

    python3 attack_clients.py BINARY

to print every figure for one build of the server (that is how the before/after numbers of a
change are taken)."""

import os
import socket
import ssl
import struct
import sys
import threading
import time

from http_util import request
from rtmp_client import (MSG_ACK, MSG_AUDIO, MSG_COMMAND, MSG_SET_CHUNK_SIZE, MSG_USER_CONTROL,
                         MSG_VIDEO, UC_PING_REQUEST, RtmpClient, amf_encode)


def cpu_seconds(pid):
    """User + system CPU time the process has used."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def bytes_read(pid):
    """Bytes the process has taken in with read calls (sockets and files alike)."""
    with open("/proc/%d/io" % pid) as f:
        for line in f:
            if line.startswith("rchar:"):
                return int(line.split()[1])
    return 0


def header0(csid, length, type_id, stream_id=0, ts=0):
    return (bytes([csid & 0x3F]) + struct.pack(">I", ts)[1:] + struct.pack(">I", length)[1:] +
            bytes([type_id]) + struct.pack("<I", stream_id))


def message(type_id, payload, csid=3, stream_id=0):
    """A whole message in one chunk (the server's incoming chunk size must allow it)."""
    return header0(csid, len(payload), type_id, stream_id) + payload


def connect_time(port, timeout=60.0):
    """Seconds a new client needs for the handshake and "connect"; None when it failed."""
    start = time.monotonic()
    try:
        with RtmpClient("127.0.0.1", port, timeout=timeout) as c:
            c.connect()
    except (OSError, ValueError, Exception):  # noqa: B014 - any failure is "no connect"
        return None
    return time.monotonic() - start


def new_client_time(port):
    """Seconds until a new HTTP client had the head of the stream "static"'s segment 1.ts (the
    listener tests put it there), or None without one."""
    start = time.monotonic()
    try:
        got = request(port, "GET /live/static/1.ts HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                      heads_only=True, timeout=10)
    except OSError:
        return None
    ok = got and got[0].status.startswith("HTTP/1.1 200")
    return time.monotonic() - start if ok else None


def raw_connection(port, timeout=10.0):
    """A handshaken socket with nothing else sent."""
    c = RtmpClient("127.0.0.1", port, timeout=timeout)
    return c


def closed(sock, timeout=5.0):
    """True when the server ends the connection within `timeout` (whatever it sends first); a
    TLS connection may end in a broken record."""
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        sock.settimeout(left)
        try:
            if not sock.recv(65536):
                return True
        except socket.timeout:
            return False
        except (ConnectionResetError, BrokenPipeError, ssl.SSLError):
            return True


class Flooder(threading.Thread):
    """Sends one block over and over on a handshaken connection until stopped or refused.
    Never reads."""

    def __init__(self, port, block, prelude=b""):
        super().__init__(daemon=True)
        self.client = raw_connection(port)
        if prelude:
            self.client.send_raw(prelude)
        self.block = block
        self.stop_flag = False
        self.sent = 0

    def run(self):
        sock = self.client.sock
        sock.settimeout(1.0)
        while not self.stop_flag:
            try:
                sock.sendall(self.block)
                self.sent += len(self.block)
            except socket.timeout:
                continue
            except OSError:
                return

    def stop(self):
        self.stop_flag = True
        self.join(10)
        self.client.close()


def ack_block(count=4096):
    """Acknowledgement messages back to back."""
    return message(MSG_ACK, struct.pack(">I", 1234), csid=2) * count


def huge_message_attack(port, size=0xFFFFFF):
    """Set Chunk Size 0x7FFFFFFF, then one message of `size` bytes at full speed. Returns
    (seconds the send took, whether the server closed the connection)."""
    c = raw_connection(port, timeout=30.0)
    try:
        c.send_raw(message(MSG_SET_CHUNK_SIZE, struct.pack(">I", 0x7FFFFFFF), csid=2))
        payload = b"\x17\x01" + b"\x00" * (size - 2)
        start = time.monotonic()
        try:
            c.send_raw(header0(6, size, MSG_VIDEO, 1))
            view = memoryview(payload)
            for pos in range(0, size, 65536):
                c.sock.sendall(view[pos:pos + 65536])
        except OSError:
            return time.monotonic() - start, True
        took = time.monotonic() - start
        return took, closed(c.sock, 5.0)
    finally:
        c.close()


def partial_hoarders(port, count=20, each=30 << 20, piece=1 << 20):
    """`count` connections that never send "connect", each starting messages it never finishes
    (16 MiB declared, `piece` bytes sent in 64 KiB chunks, one per chunk stream) until it holds
    about `each` bytes. Returns the connections and how many the server closed on the way."""
    conns = []
    refused = 0
    chunk = 65536
    for _ in range(count):
        c = raw_connection(port)
        c.send_raw(message(MSG_SET_CHUNK_SIZE, struct.pack(">I", chunk), csid=2))
        held = 0
        csid = 4
        body = b"\x00" * chunk
        try:
            while held < each:
                out = [header0(csid, 0xFFFFFF, MSG_VIDEO, 1), body]
                for _ in range(piece // chunk - 1):
                    out += [bytes([0xC0 | csid]), body]
                c.send_raw(b"".join(out))
                held += piece
                csid += 1
        except OSError:
            refused += 1
        conns.append(c)
    return conns, refused


def gop_audio_flood(port, name, count=2000, size=64 * 1024):
    """A publisher that sends one AVC sequence header, then `count` audio messages of `size`
    bytes and nothing else. Returns the client (still open)."""
    c = RtmpClient("127.0.0.1", port, timeout=30.0)
    c.connect()
    c.create_stream()
    c.publish(name)
    c.set_chunk_size(1 << 20)
    avc = bytes([0x17, 0, 0, 0, 0, 1, 0x64, 0, 0x1F, 0xFF, 0xE1, 0, 4, 0x67, 0x64, 0, 0x1F,
                 1, 0, 4, 0x68, 0xEE, 0x3C, 0x80])
    c.send_message(MSG_VIDEO, avc, stream_id=1, csid=7)
    aac = bytes([0xAF, 0]) + b"\x12\x10"
    c.send_message(MSG_AUDIO, aac, stream_id=1, csid=6)
    frame = bytes([0xAF, 1]) + b"\x00" * (size - 2)
    for i in range(count):
        c.send_message(MSG_AUDIO, frame, stream_id=1, csid=6, timestamp=i * 23)
    return c


def ping_block(count=1024):
    return message(MSG_USER_CONTROL, struct.pack(">HI", UC_PING_REQUEST, 7), csid=2) * count


def unhandled_block(count=1024):
    """Messages of a type nobody handles (Abort is handled; 0x0F is not)."""
    return message(0x0F, b"\x00\x00\x00\x00", csid=3) * count


def command_block(*values, csid=3, stream_id=0):
    return message(MSG_COMMAND, b"".join(amf_encode(v) for v in values), csid=csid,
                   stream_id=stream_id)


# ---------------------------------------------------------------------------------------------
# Measuring by hand


def _measure(binary):
    import mvtest
    mvtest.BIN = binary
    class Figures(dict):
        def __setitem__(self, k, v):
            print("%-45s %s" % (k, v), flush=True)
            super().__setitem__(k, v)

    fig = Figures()
    only = os.environ.get("ATTACK_ONLY", "")

    def server(**kw):
        return mvtest.Server(http=False, rtsp=False, **kw)

    # Huge message: CPU time and the delay a new client sees meanwhile.
    with server() as s:
        pid = s.proc.pid
        cpu0 = cpu_seconds(pid)
        result = {}
        t = threading.Thread(target=lambda: result.update(r=huge_message_attack(s.port)))
        t.start()
        time.sleep(0.5)
        fig["huge: new client connect s"] = connect_time(s.port, 120)
        t.join(300)
        time.sleep(0.5)
        fig["huge: send s, closed"] = result.get("r")
        fig["huge: server cpu s"] = round(cpu_seconds(pid) - cpu0, 2)

    # Partial hoarders: resident memory.
    with server() as s:
        pid = s.proc.pid
        rss0 = rss_kib(pid)
        conns, refused = partial_hoarders(s.port)
        time.sleep(1.0)
        fig["hoard: rss growth MiB"] = round((rss_kib(pid) - rss0) / 1024, 1)
        fig["hoard: refused conns"] = refused
        for c in conns:
            c.close()

    # Idle connection: closed after how long (capped at 15 s for the measurement).
    with server(extra_rtmp="<handshaketimeout>2000</handshaketimeout><roletimeout>3000</roletimeout>") as s:
        idle = socket.create_connection(("127.0.0.1", s.port))
        start = time.monotonic()
        fig["idle pre-handshake: closed"] = closed(idle, 15.0)
        fig["idle pre-handshake: after s"] = round(time.monotonic() - start, 1)
        idle.close()

    # Ack flooders: delay of a new client with one and two flooders.
    for n in (1, 2):
        with server() as s:
            floods = [Flooder(s.port, ack_block()) for _ in range(n)]
            for f in floods:
                f.start()
            time.sleep(1.0)
            fig["ack x%d: new client connect s" % n] = connect_time(s.port, 90)
            for f in floods:
                f.stop()

    # GOP cache with audio only after one video sequence header.
    with server(gop=True) as s:
        pid = s.proc.pid
        rss0 = rss_kib(pid)
        c = gop_audio_flood(s.port, "gop")
        time.sleep(1.0)
        fig["gop audio: rss growth MiB"] = round((rss_kib(pid) - rss0) / 1024, 1)
        c.close()

    # Log lines: unhandled message flood, tcUrl with CR/LF, commands before connect.
    with server() as s:
        c = raw_connection(s.port)
        c.send_raw(unhandled_block(2000))
        time.sleep(1.0)
        fig["unhandled x2000: log lines"] = s.log().count("unhandled message")
        c.close()
        c = raw_connection(s.port)
        c.send_raw(command_block("connect", 1, {"app": "live",
                                                "tcUrl": "rtmp://127.0.0.1/live\r\nFORGED line"}) +
                   command_block("createStream", 2, None) +
                   command_block("publish", 3, None, "crlf", "live", csid=8, stream_id=1))
        time.sleep(0.5)
        fig["tcurl crlf: forged line in log"] = any(l.startswith("FORGED") for l in s.lines())
        c.close()
        c = raw_connection(s.port)
        c.send_raw(command_block("connect", 1, {"app": "live",
                                                "tcUrl": "rtmp://127.0.0.1?key=SECRET"}))
        time.sleep(0.5)
        fig["tcurl query: key in log"] = "SECRET" in s.log()
        c.close()
        c = raw_connection(s.port)
        c.send_raw(command_block("createStream", 1, None) +
                   command_block("publish", 2, None, "nocon", "live", csid=8, stream_id=1))
        seen = []
        try:
            while True:
                m = c.read_message(2.0)
                if m.type_id == MSG_COMMAND:
                    seen.append(m.amf())
        except Exception:  # noqa: B014 - closed or silent: both end the look
            pass
        fig["no connect: replies"] = [v[3].get("code") if v[0] == "onStatus" else v[0]
                                      for v in seen]
        c.close()

    # Relay target flooding pings and never reading.
    from rtmp_script_server import ScriptedServer

    def vhost_entry(port, targets):
        return ('<vhosts><vhost name="127.0.0.1:%d">%s</vhost></vhosts>'
                % (port, "".join("<forward>%s</forward>" % t for t in targets)))
    with ScriptedServer(timeout=15) as target:
        port = mvtest.free_port()
        cfg = ("<config>%s<rtmp><port>%d</port></rtmp><http><enable>false</enable></http>"
               "<rtsp><enable>false</enable></rtsp></config>"
               % (vhost_entry(port, ["127.0.0.1:%d" % target.port]), port))
        s = mvtest.Server(config=cfg)
        s.port = port
        try:
            pid = s.proc.pid
            pub = mvtest.Publisher(s.url("cam"), loops=3)
            peer = target.accept(15)
            peer.accept_handshake()
            peer.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            rss0 = rss_kib(pid)
            block = ping_block()
            end = time.monotonic() + 10
            peer.sock.settimeout(1.0)
            dead = False
            while time.monotonic() < end:
                try:
                    peer.sock.sendall(block)
                except socket.timeout:
                    continue
                except OSError:
                    dead = True
                    break
            fig["relay ping flood 10 s: rss growth MiB"] = round((rss_kib(pid) - rss0) / 1024, 1)
            fig["relay ping flood: target closed"] = dead
            pub.stop()
        finally:
            s.stop()


if __name__ == "__main__":
    _measure(os.path.abspath(sys.argv[1]))
