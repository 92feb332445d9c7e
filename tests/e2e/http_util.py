"""Helpers of the HTTP end-to-end tests: raw requests over a socket, answers cut by their
Content-Length, curl, and small scripted HTTP services (authorisation, gateway) that record the raw
requests they receive."""

import os
import re
import socket
import socketserver
import subprocess
import threading
import time

DATE = re.compile(r"^[A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT$")
CORS_ANY = [("Access-Control-Allow-Origin", "*")]


def cors_for(origin):
    return [("Access-Control-Allow-Origin", origin),
            ("Access-Control-Allow-Credentials", "true"),
            ("Access-Control-Allow-Methods", "GET, POST, HEAD, PUT, DELETE"),
            ("Access-Control-Allow-Headers",
             "Cache-Control,X-Proxy-Authorization,X-Requested-With,Content-Type")]


class Answer:
    def __init__(self, status, headers, body):
        self.status = status        # the status line
        self.headers = headers      # [(name, value)] in order
        self.body = body

    def header(self, name):
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return None

    def names(self):
        return [n for n, _ in self.headers]

    def __repr__(self):
        return "Answer(%r, %r, %d body bytes)" % (self.status, self.headers, len(self.body))


def parse_answers(data, heads_only=False):
    """Every whole answer in data, in order, and the bytes left over."""
    out = []
    while True:
        end = data.find(b"\r\n\r\n")
        if end < 0:
            return out, data
        lines = data[:end].decode("latin-1").split("\r\n")
        headers = [tuple(l.split(": ", 1)) for l in lines[1:]]
        length = 0
        for n, v in headers:
            if n.lower() == "content-length":
                length = int(v)
        if heads_only:
            length = 0
        if len(data) < end + 4 + length:
            return out, data
        out.append(Answer(lines[0], headers, data[end + 4:end + 4 + length]))
        data = data[end + 4 + length:]


class Conn:
    """One raw connection to the server."""

    def __init__(self, port, host="127.0.0.1", timeout=10.0):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.buf = b""
        self.closed = False

    def send(self, data):
        self.sock.sendall(data if isinstance(data, bytes) else data.encode("latin-1"))

    def answers(self, n, heads_only=False, timeout=10.0):
        """Reads until n whole answers arrived; returns them (fewer when the server closed)."""
        deadline = time.monotonic() + timeout
        while True:
            got, _ = parse_answers(self.buf, heads_only)
            if len(got) >= n or self.closed or time.monotonic() > deadline:
                break
            self._read(deadline)
        got, rest = parse_answers(self.buf, heads_only)
        return got[:n] if len(got) >= n else got

    def wait_closed(self, timeout=10.0):
        """True when the server closed the connection within the time (everything read is kept)."""
        deadline = time.monotonic() + timeout
        while not self.closed and time.monotonic() < deadline:
            self._read(deadline)
        return self.closed

    def _read(self, deadline):
        self.sock.settimeout(max(0.05, deadline - time.monotonic()))
        try:
            chunk = self.sock.recv(65536)
        except socket.timeout:
            return
        except (ConnectionResetError, BrokenPipeError):
            chunk = b""
        if not chunk:
            self.closed = True
        self.buf += chunk

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def request(port, text, heads_only=False, n=1, timeout=10.0):
    with Conn(port) as c:
        c.send(text)
        return c.answers(n, heads_only, timeout)


def get_and_head(port, host, path):
    """The answer to a GET of path, the answer to a HEAD of it, and whether the connection the HEAD
    came on still answered a request sent behind it."""
    ask = lambda method: "%s %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (method, path, host)
    got = request(port, ask("GET"))[0]
    with Conn(port) as c:
        c.send(ask("HEAD") + "GET /no-such-page HTTP/1.1\r\nHost: %s\r\n\r\n" % host)
        answers = c.answers(2, heads_only=True, timeout=5)
        # A HEAD answer carries no body: nothing may stand between it and the next answer.
        first = c.buf[:c.buf.find(b"\r\n\r\n") + 4]
        rest = c.buf[len(first):]
        assert rest == b"" or rest.startswith(b"HTTP/1."), (path, rest[:60])
    return got, answers[0], len(answers) == 2


def curl(*args, timeout=30):
    """curl's exit code, stdout (bytes) and stderr (text)."""
    p = subprocess.run(["curl", "-sS", "--max-time", "20"] + list(args), capture_output=True,
                       timeout=timeout)
    return p.returncode, p.stdout, p.stderr.decode("utf-8", "replace")


def write_file(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


class ScriptedHttp(socketserver.ThreadingTCPServer):
    """Answers every request with what `reply(raw_request)` returns (bytes) and records the raw
    requests, each read to its blank line. Listens on `address` (a free loopback port by
    default)."""

    allow_reuse_address = True
    daemon_threads = True

    def __init__(self, reply, address=("127.0.0.1", 0)):
        self.reply = reply
        self.requests = []
        super().__init__(address, _ScriptedHandler)
        self.port = self.server_address[1]
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.shutdown()
        self.server_close()


class _ScriptedHandler(socketserver.BaseRequestHandler):
    def handle(self):
        data = b""
        self.request.settimeout(5)
        try:
            while b"\r\n\r\n" not in data:
                chunk = self.request.recv(4096)
                if not chunk:
                    break
                data += chunk
        except socket.timeout:
            pass
        self.server.requests.append(data)
        self.request.sendall(self.server.reply(data))


class AuthService(ScriptedHttp):
    """An authorisation service: answers 200 when `admit(path)` says so, else 403, and records
    the paths asked about."""

    def __init__(self, admit, address=("127.0.0.1", 0)):
        self.admit = admit
        self.paths = []
        super().__init__(self._answer, address)

    def _answer(self, raw):
        line = raw.split(b"\n", 1)[0].decode("latin-1").split()
        path = line[1] if len(line) > 1 else ""
        self.paths.append(path)
        code = "200 OK" if self.admit(path) else "403 Forbidden"
        return ("HTTP/1.0 %s\r\nContent-Length: 0\r\n\r\n" % code).encode()
