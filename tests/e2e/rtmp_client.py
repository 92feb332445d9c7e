"""A small scripted RTMP client for end-to-end tests.

It speaks just enough RTMP to drive the server command by command and to look at every reply as
it arrives: the simple handshake, a complete chunk-stream reader (formats 0-3, extended timestamps,
the peer's Set Chunk Size) and writer, and AMF0 values. Nothing here hides a reply: tests read the
messages in the order the server sent them.
"""

import os
import socket
import struct
import time


class Undefined:
    """The AMF0 undefined value (None stands for null)."""

    def __eq__(self, other):
        return isinstance(other, Undefined)

    def __hash__(self):
        return 6

    def __repr__(self):
        return "undefined"


UNDEFINED = Undefined()


class EcmaArray(dict):
    """A dict written as an AMF0 ECMA array instead of an object."""


# ---------------------------------------------------------------------------------------------
# AMF0

def amf_encode(value):
    if value is None:
        return b"\x05"
    if isinstance(value, Undefined):
        return b"\x06"
    if isinstance(value, bool):
        return b"\x01" + (b"\x01" if value else b"\x00")
    if isinstance(value, (int, float)):
        return b"\x00" + struct.pack(">d", float(value))
    if isinstance(value, str):
        value = value.encode("utf-8")
    if isinstance(value, bytes):
        return b"\x02" + struct.pack(">H", len(value)) + value
    if isinstance(value, dict):
        body = b"".join(_amf_key(k) + amf_encode(v) for k, v in value.items()) + b"\x00\x00\x09"
        if isinstance(value, EcmaArray):
            return b"\x08" + struct.pack(">I", len(value)) + body
        return b"\x03" + body
    raise TypeError("cannot AMF0-encode %r" % (value,))


def _amf_key(key):
    key = key.encode("utf-8") if isinstance(key, str) else key
    return struct.pack(">H", len(key)) + key


class AmfReader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def at_end(self):
        return self.pos >= len(self.data)

    def _take(self, n):
        if self.pos + n > len(self.data):
            raise ValueError("AMF0 value runs past the message end")
        chunk = self.data[self.pos:self.pos + n]
        self.pos += n
        return chunk

    def _key(self):
        (n,) = struct.unpack(">H", self._take(2))
        return self._take(n).decode("utf-8", "replace")

    def _pairs(self):
        out = {}
        while True:
            key = self._key()
            if key == "":
                if self._take(1) != b"\x09":
                    raise ValueError("AMF0 object without end marker")
                return out
            out[key] = self.read()

    def read(self):
        marker = self._take(1)[0]
        if marker == 0x00:
            return struct.unpack(">d", self._take(8))[0]
        if marker == 0x01:
            return self._take(1) != b"\x00"
        if marker == 0x02:
            (n,) = struct.unpack(">H", self._take(2))
            return self._take(n).decode("utf-8", "replace")
        if marker == 0x03:
            return self._pairs()
        if marker == 0x05:
            return None
        if marker == 0x06:
            return UNDEFINED
        if marker == 0x08:
            self._take(4)
            return EcmaArray(self._pairs())
        if marker == 0x0A:
            (n,) = struct.unpack(">I", self._take(4))
            return [self.read() for _ in range(n)]
        if marker == 0x0C:
            (n,) = struct.unpack(">I", self._take(4))
            return self._take(n).decode("utf-8", "replace")
        raise ValueError("unsupported AMF0 marker %02x" % marker)


def amf_decode_all(data):
    reader = AmfReader(data)
    values = []
    while not reader.at_end():
        values.append(reader.read())
    return values


# ---------------------------------------------------------------------------------------------
# Messages

MSG_SET_CHUNK_SIZE = 1
MSG_ABORT = 2
MSG_ACK = 3
MSG_USER_CONTROL = 4
MSG_WINDOW_ACK = 5
MSG_PEER_BANDWIDTH = 6
MSG_AUDIO = 8
MSG_VIDEO = 9
MSG_AMF3_COMMAND = 17
MSG_DATA = 18
MSG_COMMAND = 20

UC_STREAM_BEGIN = 0
UC_STREAM_EOF = 1
UC_PING_REQUEST = 6
UC_PING_RESPONSE = 7


class Message:
    def __init__(self, type_id, stream_id, timestamp, payload, csid, chunks):
        self.type_id = type_id
        self.stream_id = stream_id
        self.timestamp = timestamp
        self.payload = payload
        self.csid = csid
        self.chunks = chunks  # how many chunks the message arrived in

    def amf(self):
        """The AMF0 values of a command or data message."""
        return amf_decode_all(self.payload)

    def user_control(self):
        """(event, data bytes) of a User Control message."""
        (event,) = struct.unpack(">H", self.payload[:2])
        return event, self.payload[2:]

    def describe(self):
        """A compact form for comparing whole reply sequences in tests."""
        if self.type_id in (MSG_COMMAND, MSG_DATA):
            values = self.amf()
            name = values[0] if values else None
            if name == "onStatus" and len(values) >= 4 and isinstance(values[3], dict):
                return ("onStatus", self.stream_id, values[3].get("code"))
            return (name, self.stream_id)
        if self.type_id == MSG_USER_CONTROL:
            event, data = self.user_control()
            return ("user-control", event, data)
        return ("type", self.type_id, self.payload)

    def __repr__(self):
        return "Message(type=%d, stream=%d, ts=%d, csid=%d, %r)" % (
            self.type_id, self.stream_id, self.timestamp, self.csid, self.payload[:64])


class ConnectionClosed(Exception):
    pass


# Raw chunks for the tests of what a peer may send, whatever this client would send itself.

def basic_header(fmt, csid):
    """The basic header of a chunk of stream `csid`, in the shortest form that holds it."""
    if csid < 64:
        return bytes([fmt << 6 | csid])
    if csid < 320:
        return bytes([fmt << 6, csid - 64])
    return bytes([fmt << 6 | 1, (csid - 64) & 0xFF, (csid - 64) >> 8])


def chunk(fmt, csid, ts=0, length=0, type_id=0, stream_id=0, ext=None, body=b""):
    """One chunk with whatever header we like: `ts` is the 24-bit field as sent, `ext` the
    extended timestamp field when there is one."""
    out = basic_header(fmt, csid)
    if fmt <= 2:
        out += struct.pack(">I", ts)[1:]
    if fmt <= 1:
        out += struct.pack(">I", length)[1:] + bytes([type_id])
    if fmt == 0:
        out += struct.pack("<I", stream_id)
    if ext is not None:
        out += struct.pack(">I", ext)
    return out + body


class _ChunkState:
    def __init__(self):
        self.timestamp = 0
        self.delta = 0
        self.length = 0
        self.type_id = 0
        self.stream_id = 0
        self.extended = False
        self.body = b""
        self.chunks = 0


class RtmpClient:
    """One RTMP connection to the server under test."""

    def __init__(self, host, port, timeout=5.0, handshake=True, rcvbuf=None):
        if rcvbuf:
            # Before the connection is made: a buffer shrunk afterwards stalls the transfer.
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            self.sock.settimeout(timeout)
            self.sock.connect((host, port))
        else:
            self.sock = socket.create_connection((host, port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.timeout = timeout
        self.host = host
        self.port = port
        self.rbuf = b""
        self.in_chunk_size = 128
        self.out_chunk_size = 128
        self.states = {}
        self.next_tid = 1
        if handshake:
            self.handshake()

    # -- transport ---------------------------------------------------------------------------

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _fill(self, deadline):
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise socket.timeout("no complete message before the deadline")
        self.sock.settimeout(remaining)
        try:
            data = self.sock.recv(65536)
        except ConnectionResetError:
            data = b""
        if not data:
            raise ConnectionClosed("server closed the connection")
        self.rbuf += data

    def _read_exact(self, n, deadline):
        while len(self.rbuf) < n:
            self._fill(deadline)
        out, self.rbuf = self.rbuf[:n], self.rbuf[n:]
        return out

    def send_raw(self, data):
        self.sock.sendall(data)

    def handshake(self):
        c1 = struct.pack(">I", int(time.time()) & 0xFFFFFFFF) + b"\x00" * 4 + os.urandom(1528)
        self.send_raw(b"\x03" + c1)
        deadline = time.monotonic() + self.timeout
        s0 = self._read_exact(1, deadline)
        if s0 != b"\x03":
            raise ValueError("unexpected S0 %r" % s0)
        s1 = self._read_exact(1536, deadline)
        s2 = self._read_exact(1536, deadline)
        if s2 != c1:
            raise ValueError("S2 does not echo C1")
        self.send_raw(s1)

    # -- chunk writer ------------------------------------------------------------------------

    def send_message(self, type_id, payload, stream_id=0, csid=3, timestamp=0):
        extended = timestamp >= 0xFFFFFF
        ts_field = 0xFFFFFF if extended else timestamp
        header = bytes([csid & 0x3F]) + struct.pack(">I", ts_field)[1:] + \
            struct.pack(">I", len(payload))[1:] + bytes([type_id]) + struct.pack("<I", stream_id)
        if extended:
            header += struct.pack(">I", timestamp)
        out = [header]
        for pos in range(0, max(len(payload), 1), self.out_chunk_size):
            if pos:
                out.append(bytes([0xC0 | (csid & 0x3F)]))
                if extended:
                    out.append(struct.pack(">I", timestamp))
            out.append(payload[pos:pos + self.out_chunk_size])
        self.send_raw(b"".join(out))

    def set_chunk_size(self, size):
        self.send_message(MSG_SET_CHUNK_SIZE, struct.pack(">I", size), csid=2)
        self.out_chunk_size = size

    def send_command(self, name, tid, *args, stream_id=0, csid=3):
        payload = amf_encode(name) + amf_encode(tid) + b"".join(amf_encode(a) for a in args)
        self.send_message(MSG_COMMAND, payload, stream_id=stream_id, csid=csid)

    def send_data(self, *values, stream_id=1, csid=4):
        self.send_message(MSG_DATA, b"".join(amf_encode(v) for v in values),
                          stream_id=stream_id, csid=csid)

    def send_user_control(self, event, data):
        self.send_message(MSG_USER_CONTROL, struct.pack(">H", event) + data, csid=2)

    def tid(self):
        t = self.next_tid
        self.next_tid += 1
        return t

    # -- chunk reader ------------------------------------------------------------------------

    def read_message(self, timeout=None):
        """The next complete message; ConnectionClosed when the server hangs up."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while True:
            msg = self._read_chunk(deadline)
            if msg is not None:
                if msg.type_id == MSG_SET_CHUNK_SIZE and len(msg.payload) >= 4:
                    self.in_chunk_size = struct.unpack(">I", msg.payload[:4])[0] & 0x7FFFFFFF
                return msg

    def _read_chunk(self, deadline):
        b0 = self._read_exact(1, deadline)[0]
        fmt, csid = b0 >> 6, b0 & 0x3F
        if csid == 0:
            csid = 64 + self._read_exact(1, deadline)[0]
        elif csid == 1:
            lo, hi = self._read_exact(2, deadline)
            csid = 64 + lo + hi * 256
        st = self.states.setdefault(csid, _ChunkState())
        starting = st.body == b"" and st.chunks == 0
        if fmt <= 2:
            hdr = self._read_exact((11, 7, 3)[fmt], deadline)
            ts = int.from_bytes(hdr[0:3], "big")
            if fmt <= 1:
                st.length = int.from_bytes(hdr[3:6], "big")
                st.type_id = hdr[6]
            if fmt == 0:
                st.stream_id = struct.unpack("<I", hdr[7:11])[0]
            st.extended = ts == 0xFFFFFF
            if st.extended:
                ts = struct.unpack(">I", self._read_exact(4, deadline))[0]
            if fmt == 0:
                st.timestamp = ts
                st.delta = 0
            else:
                st.delta = ts
                st.timestamp += ts
        else:
            if st.extended:
                self._read_exact(4, deadline)
            if starting:
                st.timestamp += st.delta
        take = min(self.in_chunk_size, st.length - len(st.body))
        st.body += self._read_exact(take, deadline)
        st.chunks += 1
        if len(st.body) < st.length:
            return None
        msg = Message(st.type_id, st.stream_id, st.timestamp, st.body, csid, st.chunks)
        st.body = b""
        st.chunks = 0
        return msg

    def read_messages(self, count, timeout=None):
        return [self.read_message(timeout) for _ in range(count)]

    def read_until(self, predicate, timeout=None):
        """Messages up to and including the first one that satisfies predicate."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        seen = []
        while True:
            msg = self.read_message(max(deadline - time.monotonic(), 0.001))
            seen.append(msg)
            if predicate(msg):
                return seen

    def expect_silence(self, seconds):
        """True when nothing arrives for the given time (the connection stays open)."""
        try:
            msg = self.read_message(seconds)
        except socket.timeout:
            return True
        raise AssertionError("unexpected message %r" % (msg,))

    def wait_closed(self, timeout=None):
        """Reads until the server closes the connection; returns the messages seen on the way."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        seen = []
        try:
            while True:
                seen.append(self.read_message(max(deadline - time.monotonic(), 0.001)))
        except ConnectionClosed:
            return seen

    # -- command helpers ---------------------------------------------------------------------

    def connect(self, app="live", tcurl=None, **props):
        """Sends "connect" and returns every message up to and including onBWDone."""
        obj = {"app": app, "tcUrl": tcurl if tcurl is not None else
               "rtmp://%s:%d/%s" % (self.host, self.port, app)}
        obj.update(props)
        if app is None:
            del obj["app"]
        self.send_command("connect", self.tid(), obj)
        return self.read_until(lambda m: m.type_id == MSG_COMMAND and m.amf()[0] == "onBWDone")

    def create_stream(self):
        tid = self.tid()
        self.send_command("createStream", tid, None)
        reply = self.read_until(lambda m: m.type_id == MSG_COMMAND and m.amf()[:2] == ["_result", tid])
        return int(reply[-1].amf()[3])

    def publish(self, name, stream_id=1):
        """FCPublish-less publish as many encoders send it; returns the replies up to _result."""
        tid = self.tid()
        self.send_command("publish", tid, None, name, "live", stream_id=stream_id, csid=8)
        return self.read_until(lambda m: m.type_id == MSG_COMMAND and m.amf()[0] == "_result")

    def play(self, name, stream_id=1):
        self.send_command("play", self.tid(), None, name, -2, stream_id=stream_id, csid=8)
        return self.read_until(lambda m: m.type_id == MSG_DATA and m.amf()[0] == "|RtmpSampleAccess")


def status_codes(messages):
    """The onStatus codes among the given messages, in order."""
    out = []
    for m in messages:
        if m.type_id == MSG_COMMAND:
            v = m.amf()
            if v and v[0] == "onStatus":
                out.append(v[3].get("code"))
    return out
