"""The stall probe of the benchmarks: an RTMP handshake sent every 20 ms from its own connection.
The server's event thread must run to answer it, so its round trip is how long the thread was
held by something else (a flush to thousands of viewers, file work, a flood)."""

import socket
import threading
import time


def handshake_rtt(port, timeout=5.0):
    """Seconds from sending C0+C1 to having S0+S1+S2: the server's event thread must run to answer."""
    t0 = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout) as s:
        s.sendall(b"\x03" + bytes(1536))
        got = 0
        while got < 3073:
            b = s.recv(65536)
            if not b:
                break
            got += len(b)
    return time.monotonic() - t0


class Probe(threading.Thread):
    def __init__(self, port, every=0.02):
        super().__init__(daemon=True)
        self.port, self.every = port, every
        self.rtts, self.failures = [], 0
        self.running = True

    def run(self):
        while self.running:
            try:
                self.rtts.append(handshake_rtt(self.port))
            except OSError:
                self.failures += 1
            time.sleep(self.every)

    def summary(self):
        r = sorted(self.rtts) or [0.0]
        return "probe RTT med %.1f / p99 %.1f / max %.1f ms, %d of %d over 20 ms%s" % (
            r[len(r) // 2] * 1e3, r[min(len(r) - 1, int(len(r) * 0.99))] * 1e3, r[-1] * 1e3,
            sum(1 for x in r if x > 0.020), len(self.rtts),
            ", %d failed" % self.failures if self.failures else "")
