"""A small scripted RTMP server for end-to-end tests of the server's outbound publish client.

The test drives it step by step: accept one connection, run the server side of the simple
handshake, then read the client's messages and send replies in whatever order the test wants.
The chunk reader/writer and the AMF0 codec are rtmp_client.RtmpClient's, run on the accepted
socket.
"""

import os
import socket
import struct
import time

from rtmp_client import MSG_COMMAND, RtmpClient


class ScriptedPeer(RtmpClient):
    """The server end of one accepted connection."""

    def __init__(self, sock, timeout):
        # RtmpClient's state, without its connect: the socket is already there.
        self.sock = sock
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.timeout = timeout
        self.host, self.port = sock.getpeername()[:2]
        self.rbuf = b""
        self.in_chunk_size = 128
        self.out_chunk_size = 128
        self.states = {}
        self.next_tid = 1

    def accept_handshake(self):
        """Server side of the simple handshake. Returns (c0, c1, c2, s1)."""
        deadline = time.monotonic() + self.timeout
        c0 = self._read_exact(1, deadline)
        c1 = self._read_exact(1536, deadline)
        s1 = b"\x00" * 8 + os.urandom(1528)
        self.send_raw(b"\x03" + s1 + c1)
        c2 = self._read_exact(1536, deadline)
        return c0, c1, c2, s1

    def read_command(self, timeout=None):
        """The next AMF0 command, skipping protocol control messages; its Message."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while True:
            msg = self.read_message(max(deadline - time.monotonic(), 0.001))
            if msg.type_id == MSG_COMMAND:
                return msg

    def send_result(self, tid, *values, stream_id=0):
        self.send_command("_result", tid, *values, stream_id=stream_id)

    def send_status(self, code, stream_id, level="status"):
        self.send_command("onStatus", 0, None,
                          {"level": level, "code": code, "description": code},
                          stream_id=stream_id, csid=5)

    def closed_within(self, timeout):
        """True when the client ends the connection within the time (messages are skipped)."""
        try:
            self.wait_closed(timeout)
            return True
        except socket.timeout:
            return False


class ScriptedServer:
    """A listening socket on a free loopback port; accept() hands out ScriptedPeers."""

    def __init__(self, timeout=10.0):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.timeout = timeout
        self.peers = []

    def accept(self, timeout=None):
        self.listener.settimeout(self.timeout if timeout is None else timeout)
        sock, _ = self.listener.accept()
        peer = ScriptedPeer(sock, self.timeout)
        self.peers.append(peer)
        return peer

    def close(self):
        for p in self.peers:
            p.close()
        self.listener.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def be32(data):
    return struct.unpack(">I", data[:4])[0]
