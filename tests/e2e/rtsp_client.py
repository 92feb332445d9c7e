"""A small scripted RTSP/1.0 client for the end-to-end tests: requests with their replies, the
interleaved frames that arrive in between, and RTP packets built by hand."""

import socket
import struct
import time


class Reply:
    def __init__(self, status, reason, headers, body):
        self.status = status
        self.reason = reason
        self.headers = headers  # list of (name, value) in order
        self.body = body

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def __repr__(self):
        return "Reply(%d %s, %r)" % (self.status, self.reason, self.headers)


class RtspClient:
    def __init__(self, port, host="127.0.0.1", timeout=5.0, source=None):
        """`source`: the local address to connect from (127.0.0.2 is another client)."""
        self.sock = socket.create_connection((host, port), timeout=timeout,
                                             source_address=(source, 0) if source else None)
        self.buf = b""
        self.cseq = 0
        self.frames = []  # (channel, packet) of interleaved frames, in arrival order
        self.keep_frames = True

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send_raw(self, data):
        self.sock.sendall(data)

    def request_bytes(self, method, url, headers=(), body=b"", cseq=True):
        self.cseq += 1
        lines = ["%s %s RTSP/1.0" % (method, url)]
        if cseq:
            lines.append("CSeq: %d" % self.cseq)
        for k, v in headers:
            lines.append("%s: %s" % (k, v))
        if body:
            lines.append("Content-Length: %d" % len(body))
        return ("\r\n".join(lines) + "\r\n\r\n").encode() + body

    def request(self, method, url, headers=(), body=b"", cseq=True, timeout=5.0):
        self.send_raw(self.request_bytes(method, url, headers, body, cseq))
        return self.read_reply(timeout)

    def _fill(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            raise socket.timeout("no reply")
        self.sock.settimeout(left)
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionError("closed by the server")
        self.buf += data

    def _take_frame(self):
        """One interleaved frame off the front of the buffer, or None when incomplete."""
        if len(self.buf) < 4:
            return None
        ch, n = self.buf[1], struct.unpack(">H", self.buf[2:4])[0]
        if len(self.buf) < 4 + n:
            return None
        pkt = self.buf[4:4 + n]
        self.buf = self.buf[4 + n:]
        if self.keep_frames:
            self.frames.append((ch, pkt))
        return (ch, pkt)

    def read_reply(self, timeout=5.0):
        deadline = time.monotonic() + timeout
        while True:
            while self.buf[:1] == b"$":
                if self._take_frame() is None:
                    self._fill(deadline)
            end = self.buf.find(b"\r\n\r\n")
            if end < 0 or (self.buf[:1] == b"$"):
                self._fill(deadline)
                continue
            head = self.buf[:end].decode("latin-1").split("\r\n")
            headers = []
            for line in head[1:]:
                k, _, v = line.partition(":")
                headers.append((k.strip(), v.strip()))
            length = 0
            for k, v in headers:
                if k.lower() == "content-length":
                    length = int(v)
            while len(self.buf) < end + 4 + length:
                self._fill(deadline)
            body = self.buf[end + 4:end + 4 + length]
            self.buf = self.buf[end + 4 + length:]
            version, status, reason = (head[0].split(" ", 2) + ["", ""])[:3]
            return Reply(int(status), reason, headers, body)

    def read_frames(self, seconds, until=None):
        """Collects interleaved frames for a while (or until `until(frames)` holds)."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            while self.buf[:1] == b"$" and self._take_frame() is not None:
                pass
            if until and until(self.frames):
                return True
            try:
                self._fill(min(deadline, time.monotonic() + 0.2))
            except socket.timeout:
                pass
        return until(self.frames) if until else True

    def closed_by_server(self, seconds):
        """True when the server closes the connection within `seconds` (frames are read on)."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.sock.settimeout(max(0.05, deadline - time.monotonic()))
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return True
            if not data:
                return True
        return False


def rtp_packet(pt, seq, ts, payload, ssrc=0x01020304, marker=True):
    return struct.pack(">BBHII", 0x80, (0x80 if marker else 0) | pt, seq & 0xFFFF, ts & 0xFFFFFFFF,
                       ssrc) + payload


def rtp_fields(pkt):
    """(payload type, marker, sequence number, timestamp, ssrc, payload) of an RTP packet."""
    b1, seq, ts, ssrc = pkt[1], *struct.unpack(">HII", pkt[2:12])
    return b1 & 0x7F, b1 >> 7, seq, ts, ssrc, pkt[12:]


def sdp(video=True, audio=True, audio_rtpmap="MPEG4-GENERIC/44100/2", video_rtpmap="H264/90000"):
    """A description like ffmpeg's, with small made-up parameter sets."""
    lines = ["v=0", "o=- 0 0 IN IP4 127.0.0.1", "s=No Name", "c=IN IP4 127.0.0.1", "t=0 0"]
    if video:
        lines += ["m=video 0 RTP/AVP 96", "a=rtpmap:96 " + video_rtpmap,
                  "a=fmtp:96 packetization-mode=1; sprop-parameter-sets=Z2QADazZ,aOvjyw==; "
                  "profile-level-id=64000D",
                  "a=control:streamid=0"]
    if audio:
        lines += ["m=audio 0 RTP/AVP 97", "a=rtpmap:97 " + audio_rtpmap,
                  "a=fmtp:97 profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;"
                  "indexdeltalength=3; config=1210",
                  "a=control:streamid=1"]
    return ("\r\n".join(lines) + "\r\n").encode()
